// The service's metrics: counters and histograms kept per worker thread and
// summed when scraped, and the figures other modules own (connections open,
// UDP queries in flight, resolver state, the cache), read through the
// sources they register. scrape() writes it all in the Prometheus text format.
//
// Resolvers and routes are counted by name: each distinct name gets an index
// the first time it is seen and keeps it for the life of the process, so a
// resolver kept across a reload keeps its counters (and a rate over them
// stays continuous), and one that comes back finds its counts where it left
// them. Only the names set_current() names are written.
//
// Thread safety: the record calls (query, upstream, hedge_*) may be made from
// any thread; each is a few relaxed atomic adds on the calling worker's own
// slot (threads that are not workers share slot 0), never a lock. Names are
// registered, and sources registered, under a mutex that only scrape() also
// takes; a source must be safe to call from any thread for as long as it is
// registered.
#pragma once

#include "core/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::metrics {

using Clock = std::chrono::steady_clock;

enum class Front : std::uint8_t { Udp, Tcp, Dot, Doh };
inline constexpr std::size_t k_fronts = 4;

// What became of a query a front end received.
enum class Outcome : std::uint8_t {
    Answered,     // the upstream's answer
    Cache,        // answered from the cache
    Stale,        // answered from the cache past its TTL
    Servfail,     // our SERVFAIL: no upstream answered
    Invalid,      // did not decode (SERVFAIL over DNS, 400 over DoH)
    Dropped,      // not answered: a DNS response sent to us
    Refused,      // not answered: the client is outside the allowed networks
    Ratelimited,  // over its client's query rate: dropped (UDP), REFUSED or 429
};
inline constexpr std::size_t k_outcomes = 8;

// How one exchange with a resolver ended.
enum class Exchange : std::uint8_t {
    Answered,       // a 2xx answer
    Connect,        // no connection (refused, unreachable, proxy)
    Timeout,        // connect or exchange deadline passed before an answer
    Tls,            // the TLS handshake failed
    Status,         // a non-2xx status
    Body,           // the answer's body could not be read
    RefusedStream,  // HTTP/2 REFUSED_STREAM on every try
    Cancelled,      // cut by us: a hedge the other leg won
    Other,          // anything else (connection lost, our own connection cap)
};
inline constexpr std::size_t k_exchanges = 9;

std::string_view name_of(Front front);
std::string_view name_of(Outcome outcome);
std::string_view name_of(Exchange exchange);

// Latency bucket bounds, in seconds: from a loopback resolver's tenth of a
// millisecond to the query budget of a few seconds.
inline constexpr std::array<double, 15> k_latency_bounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                         0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0};

struct ConnectionFigures {
    std::size_t open = 0;
    std::uint64_t cap_reached = 0;  // times accepting paused at the cap
    // A client at its share of connections: its oldest idle one closed for
    // the new one, or the new one refused.
    std::uint64_t client_closed_oldest = 0;
    std::uint64_t client_refused = 0;
    // TLS handshakes dropped at the cap on handshakes in progress.
    std::uint64_t handshakes_dropped = 0;
};

enum class ResolverState : std::uint8_t { Up, Down, Degraded };

// The answer cache's figures, as totals since start (entries: now).
struct CacheFigures {
    std::uint64_t entries = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
    std::uint64_t stale_answers = 0;
    std::uint64_t coalesced = 0;
    std::uint64_t prefetches = 0;
    std::uint64_t bytes = 0;  // what the entries take, now
    // Identical queries past the waiter bound, answered SERVFAIL at once.
    std::uint64_t coalesce_refused = 0;
};

// The `route` a query is counted under: the default resolvers (and every
// query that ends before it is routed: invalid, dropped, refused, over its
// rate), the local answers, then each route by the index its name was given
// (Metrics::route_index).
inline constexpr std::size_t k_route_default = 0;
inline constexpr std::size_t k_route_local = 1;

// Distinct names a process keeps counters for ("default" and "local" among
// the routes'); registering one more is an error, cleared by a restart.
inline constexpr std::size_t k_max_resolvers = 1024;
inline constexpr std::size_t k_max_routes = 1024;
// A resolver with no index: its exchanges are not counted.
inline constexpr std::size_t k_no_index = SIZE_MAX;

class Metrics;

// A registered source; destroying it unregisters the source, waiting for a
// scrape that is reading it, so that what the source reads may be destroyed
// right after. Move-only; empty when default-constructed. Must not be
// destroyed from inside a source.
class Watch {
public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

private:
    friend class Metrics;
    Watch(Metrics* metrics, std::uint64_t id) : metrics_{metrics}, id_{id} {}
    Metrics* metrics_ = nullptr;
    std::uint64_t id_ = 0;
};

class Metrics {
public:
    // `workers`: the runtime's worker count (a slot each). No resolver and
    // only the routes "default" and "local" until names are registered.
    explicit Metrics(std::size_t workers);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The index of a resolver's or route's name, registered on first sight
    // (its counters allocated then); the error past k_max_resolvers or
    // k_max_routes distinct names.
    Result<std::size_t> resolver_index(std::string_view name);
    Result<std::size_t> route_index(std::string_view name);
    // The resolvers and routes configured now, registered as above where
    // new: the only ones written at scrape, in this order (a name given twice
    // written once), "default" and "local" always first among the routes.
    // The counters of a name left out are kept, for when it comes back. On
    // error (a name past the cap) the names written are unchanged.
    Result<void> set_current(const std::vector<std::string>& resolvers, const std::vector<std::string>& routes);

    // A configuration reload attempted at `at`: taken (`ok`) or refused, the
    // running configuration kept.
    void config_reloaded(bool ok, std::chrono::system_clock::time_point at);

    // A query answered after `took` (its latency observed), or, for Dropped
    // and Refused, counted without an answer time; under `route` (above; an
    // index never given: the default's).
    void query(Front front, Outcome outcome, Clock::duration took = {}, std::size_t route = k_route_default) noexcept;
    // An exchange with the resolver of index `resolver` ended; an answer's
    // time observed. An index never given is not counted.
    void upstream(std::size_t resolver, Exchange outcome, Clock::duration took) noexcept;
    // A query hedged to `resolver`, and one that resolver's answer won.
    void hedge_sent(std::size_t resolver) noexcept;
    void hedge_won(std::size_t resolver) noexcept;

    // Sources read at each scrape; several of one kind are summed.
    void watch_connections(Front front, std::function<ConnectionFigures()> source);
    void watch_udp_in_flight(std::function<std::size_t()> source);
    // The state of the resolvers of indices `indices`, asked by position in
    // that list, until the Watch is destroyed. Where several watches cover a
    // resolver, the newest is read; a resolver no watch covers is up. The
    // family is written while any watch is registered.
    [[nodiscard]] Watch watch_resolvers(std::vector<std::size_t> indices,
                                        std::function<ResolverState(std::size_t)> source);
    void watch_cache(std::function<CacheFigures()> source);
    // Queries refused by the access check, per front end, as totals kept by
    // the check itself (it counts them anyway); added to the Refused outcome.
    void watch_refused(std::function<std::uint64_t(Front)> source);

    // The whole exposition, process figures included.
    std::string scrape() const;

    struct Slot;

private:
    friend class Watch;
    Slot& slot() noexcept;
    Result<std::size_t> index_locked(bool route, std::string_view name);
    void unwatch(std::uint64_t id) noexcept;

    std::size_t slot_count_;
    std::unique_ptr<Slot[]> slots_;

    // Everything below is read and written under the mutex.
    mutable std::mutex sources_mutex_;
    std::vector<std::string> resolver_names_;  // by index
    std::vector<std::string> route_names_;     // by index
    std::vector<std::size_t> current_resolvers_;
    std::vector<std::size_t> current_routes_;

    std::array<std::vector<std::function<ConnectionFigures()>>, k_fronts> connections_;
    std::vector<std::function<std::size_t()>> udp_in_flight_;
    struct StateSource {
        std::uint64_t id;
        std::vector<std::size_t> indices;
        std::function<ResolverState(std::size_t)> source;
    };
    std::vector<StateSource> resolver_state_;  // oldest first
    std::uint64_t next_watch_ = 1;
    std::vector<std::function<CacheFigures()>> cache_;
    std::function<std::uint64_t(Front)> refused_;

    std::array<std::uint64_t, 2> reloads_{};  // failed, ok
    bool last_reload_ok_ = true;
    // When the running configuration was loaded: at start, then at each
    // reload that took.
    std::chrono::system_clock::time_point loaded_at_;
};

}  // namespace zelvane::metrics
