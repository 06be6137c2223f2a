// Host names of resolvers and proxies looked up through the bootstrap
// resolvers of the configuration (by IP literal, so asking them needs no
// lookup), never through the system's resolver, which may be this very
// service. /etc/hosts comes first, as glibc would have it.
//
// Addresses are kept for their TTL, clamped to [min_ttl, k_max_ttl], and
// refreshed in the background before they expire; a refresh that fails
// keeps the addresses there were (one WARN per run of failures, with the
// cause). Lookups of one name at once share one exchange. IPv6 and IPv4
// addresses come interleaved, IPv6 first (RFC 8305 section 4), so that a
// connect that fails on one family goes on to the other at once.
//
// Thread-safe: lookup() may be called from every worker at once; it takes a
// short lock on the table of names (lookups happen when a connection is
// dialled, not per query).
#pragma once

#include "core/bytes.hpp"
#include "net/host_lookup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvane::bootstrap {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One exchange with a bootstrap resolver: the answer's bytes, or why none
// came, by `deadline`.
using Exchange =
    std::function<asio::awaitable<boost::system::result<Bytes, std::string>>(Bytes query, Clock::time_point deadline)>;

struct BootstrapResolver {
    std::string name;  // as logged: the URL
    Exchange exchange;
};

// A name's addresses from a hosts file; empty when it has none.
using HostsLookup = std::function<std::vector<asio::ip::address>(std::string_view name)>;

struct BootstrapOptions {
    std::vector<BootstrapResolver> resolvers{};  // asked in turn
    HostsLookup hosts{};                         // may be empty
    // One lookup (A and AAAA, every resolver in turn) ends by then.
    std::chrono::milliseconds timeout{2500};
    // The shortest time addresses are kept (tests shorten it).
    std::chrono::seconds min_ttl = std::chrono::seconds{60};
};

class Bootstrap final : public net::HostLookup {
public:
    static constexpr std::chrono::seconds k_max_ttl{86400};

    explicit Bootstrap(BootstrapOptions options);

    asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> lookup(
        std::string host, asio::cancellation_slot cancel) override;

    // Refreshes kept names as they near their expiry, on `executor`, until
    // the executor's context stops. Start once.
    void start_refreshing(const asio::any_io_executor& executor);

    struct Waiter;

private:
    struct Entry {
        std::vector<asio::ip::address> addresses;  // empty until a lookup succeeded
        Clock::time_point refresh_at{};
        bool in_flight = false;
        bool failing = false;  // the last lookup failed (WARN written)
        std::vector<std::shared_ptr<Waiter>> waiters;
    };
    struct Outcome {
        boost::system::error_code error;
        std::string cause;
        std::vector<asio::ip::address> addresses;
        std::chrono::seconds ttl{0};
    };
    static Outcome failed(boost::system::error_code error, std::string cause);

    // What a lookup found: kept addresses (a refresh due or not), a lookup
    // to lead or one under way to wait for, or no room to keep the name.
    enum class Joined { Kept, KeptRefreshing, Leading, Waiting, Unkept };
    Joined join(const std::string& host, const std::shared_ptr<Waiter>& waiter);
    asio::awaitable<Outcome> ask(const std::string& host) const;
    asio::awaitable<void> refresh(std::string host);
    void settle(const std::string& host, const Outcome& outcome);
    asio::awaitable<void> refresh_loop();

    BootstrapOptions options_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> names_;  // under mutex_
    asio::any_io_executor refresher_;
};

// Addresses in the order to connect: IPv6 and IPv4 alternating, IPv6 first,
// each family's own order kept.
std::vector<asio::ip::address> interleaved(const std::vector<asio::ip::address>& addresses);

}  // namespace zelvane::bootstrap
