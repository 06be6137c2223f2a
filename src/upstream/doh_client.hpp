// The upstream DoH client: DohClient holds the resolver list and the one HTTP
// client of the process; UpstreamClient adds the rotation counter and is what
// the front ends call. Copies are cheap: a DohClient is one pointer to state
// that never changes after construction (the resolvers, their prepared URLs
// and the HTTP client), shared by every copy; an UpstreamClient adds one to
// its counter, shared by its copies, so the copies a front end hands its
// tasks rotate as one.
//
// With `health` on, the state also holds the resolvers' health (health.hpp),
// shared by every copy and so by every worker: the walk skips resolvers that
// are down and takes slow ones last, down ones are probed back in the
// background, a query is answered with an error at once when every resolver
// is down, and no query's walk lasts longer than k_query_budget.
//
// Call `forward`, `forward_from` and `query_resolver` from coroutines on
// single-threaded io_contexts, like HttpClient::post
// (http_client/http_client.hpp).
#pragma once

#include "core/bytes.hpp"
#include "metrics/metrics.hpp"
#include "upstream/resolver.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::http_client {
class HttpClient;
}  // namespace zelvane::http_client

namespace zelvane::upstream {

namespace asio = boost::asio;

class DohClient;
class ResolverHealth;
struct DohState;

struct DohOptions {
    // Learn which resolvers are down or slow (see above). Off: every query
    // walks the whole ring, whatever happened before.
    bool health = false;
    // When the first resolver of a query has not answered within its hedge
    // delay (health.hpp), send the query to the next one of the walk too; the
    // first 2xx answer wins and the other exchange is cancelled. Needs
    // `health`, whose answer times give the delay: without it, ignored (with
    // a WARN at construction).
    bool hedge = false;
    // The cap on upstream connections open at once (HttpClientOptions::
    // max_connections) of the HTTP client the DohClient builds; 0: none.
    std::size_t max_connections = 0;
    // Where exchanges and hedges are counted; null: nowhere. Outlives the
    // client. The resolvers' state is watched by it while the client (any
    // copy) lives, when health is on.
    metrics::Metrics* metrics = nullptr;
    // Each resolver's index in `metrics` (Metrics::resolver_index), in
    // resolver order; a resolver past the end of the list is not counted.
    std::vector<std::size_t> metric_indices{};
    // The client this one replaces (a list built anew from a changed
    // configuration); read during construction only. With health on in
    // both, each resolver whose entry (name, URL, TLS name) is in the old
    // list keeps what its health learnt there (ResolverHealth::carry_from):
    // one that was down stays down, with its probe time; the others start
    // afresh. Pass its http() as well to keep its pooled connections.
    const DohClient* previous = nullptr;
};

class DohClient {
public:
    // With health on, a walk ends once this long has passed since the query
    // began (the try under way is cut at that point), so that the error
    // comes before a stub resolver gives up (5 s for glibc and dig).
    static constexpr std::chrono::milliseconds k_query_budget{4000};

    // Builds the process's HTTP client (its pool kept per io_context, see
    // http_client.hpp).
    explicit DohClient(std::vector<ResolverEntry> resolvers, const DohOptions& options = {});
    DohClient(std::vector<ResolverEntry> resolvers, std::shared_ptr<http_client::HttpClient> http,
              DohOptions options = {});

    const std::vector<ResolverEntry>& resolvers() const;
    const std::shared_ptr<http_client::HttpClient>& http() const;
    // The resolvers' health; null with health off.
    ResolverHealth* health() const;

    // Our own DoH listen endpoints, once bound: the HTTP client (shared by
    // every copy) then refuses every request that would reach them, and each
    // configured resolver whose URL (or proxy) names one of them is reported
    // with a WARN. Call from one thread at a time.
    void set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints);

    // Tries the resolvers in ring order from `start`, each at most once
    // (with health on: the order of ResolverHealth::walk, down ones left out).
    asio::awaitable<ForwardResult> forward_from(ByteView query, std::uint64_t start) const;
    // One exchange with one resolver: POST the query, return the 2xx body.
    asio::awaitable<ForwardResult> query_resolver(const ResolverEntry& resolver, ByteView query) const;

private:
    static std::shared_ptr<const Resolver> kept_kind(const DohClient* previous, const ResolverEntry& entry,
                                                     std::optional<std::size_t> index);

    std::shared_ptr<const DohState> state_;
};

// How an UpstreamClient picks resolvers, as configured. Both values select
// the same way: each forward starts one resolver further along the ring.
enum class UpstreamStrategy { RoundRobin, Failover };

class UpstreamClient {
public:
    // A new rotation counter at 0. The strategy is kept for what it says of
    // the configuration; it does not change the walk.
    explicit UpstreamClient(DohClient client, UpstreamStrategy strategy = UpstreamStrategy::RoundRobin);

    // Takes the start index with one fetch-and-add, then forward_from.
    asio::awaitable<ForwardResult> forward(ByteView query) const;

    const DohClient& doh() const { return client_; }
    std::uint64_t counter() const { return counter_->load(std::memory_order_relaxed); }
    UpstreamStrategy strategy() const { return strategy_; }

private:
    DohClient client_;
    UpstreamStrategy strategy_;
    // Shared by this client's copies (not by other UpstreamClients).
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace zelvane::upstream
