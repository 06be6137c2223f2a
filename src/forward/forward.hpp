// The step both front ends share once a query has decoded: forward its bytes
// upstream unchanged, or, when the upstream gives no answer, answer with the
// query's SERVFAIL. It logs nothing but the WARN below: each front end logs
// its own events, under its own target, from what comes back. Safe from any
// thread, as the client is.
//
// With an answer cache, a query it may answer is answered from it when it
// can; otherwise it waits for an identical query already upstream (or, past
// the bound of those waiting, is answered SERVFAIL at once, logged at WARN
// at most once a minute per name), or goes itself and keeps the answer;
// when no resolver answers, an expired entry still kept answers in place of
// the SERVFAIL.
#pragma once

#include "cache/cache.hpp"
#include "core/bytes.hpp"
#include "dns/wire.hpp"
#include "forward/router.hpp"
#include "metrics/metrics.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zelvane::forward {

namespace asio = boost::asio;

struct Forwarded {
    // The upstream's answer as it came, or the SERVFAIL of the query; an
    // error only when that SERVFAIL would not fit a message.
    dns::DnsResult<Bytes> reply;
    // Why the upstream gave no answer; unset when `reply` is its answer.
    std::optional<Failure> failure;
    enum class Source {
        Upstream,  // the upstream's answer, or the SERVFAIL
        Cache,     // a fresh kept answer, `age` seconds old
        Stale,     // an expired one, `expired_for` seconds past its expiry (`failure` says why)
        Refused,   // the SERVFAIL of a query past the bound of those waiting for an identical one
        Route,     // a route's own answer (NXDOMAIN or REFUSED), nothing forwarded
        Local,     // answered from the local data (a CNAME chain's target forwarded)
    };
    Source source = Source::Upstream;
    std::uint32_t age = 0;
    std::uint32_t expired_for = 0;
    // The route it took, as the metrics count it (RouteTarget::metric_index).
    std::size_t route = metrics::k_route_default;
};

// Who asked: the address routes by client network go by, and the tag the
// cache's per-client shares go by.
struct Asker {
    boost::asio::ip::address address{};
    cache::ClientTag tag = 0;
};

// What the metrics count a forwarded query as.
inline metrics::Outcome outcome_of(const Forwarded& f) {
    switch (f.source) {
        case Forwarded::Source::Cache: return metrics::Outcome::Cache;
        case Forwarded::Source::Stale: return metrics::Outcome::Stale;
        case Forwarded::Source::Refused: return metrics::Outcome::Servfail;
        case Forwarded::Source::Route: return metrics::Outcome::Answered;
        case Forwarded::Source::Local: return f.failure ? metrics::Outcome::Servfail : metrics::Outcome::Answered;
        case Forwarded::Source::Upstream: break;
    }
    return f.failure ? metrics::Outcome::Servfail : metrics::Outcome::Answered;
}

// `parsed` is `query` decoded (it borrows it); both must stay alive until this
// completes.
asio::awaitable<Forwarded> forward_or_servfail(const upstream::UpstreamClient& client, ByteView query,
                                               const dns::MessageView& parsed);
// The fresh answer `cache` holds for the query, without waiting: what
// forward_or_servfail would give for a hit, or nullopt (a miss, a query the
// cache does not answer, or no cache). A hit that asks for a prefetch starts
// it on `executor`.
std::optional<Forwarded> cached_answer(const upstream::UpstreamClient& client, ByteView query,
                                       const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                       const asio::any_io_executor& executor);
// The same through `cache`; without one (null), exactly the above. `from`:
// the client, for its share of the queries that may wait for one exchange.
asio::awaitable<Forwarded> forward_or_servfail(const upstream::UpstreamClient& client, ByteView query,
                                               const dns::MessageView& parsed,
                                               const std::shared_ptr<cache::Cache>& cache, cache::ClientTag from = 0);

// The query routed first (`router` null: no routes): a route's own answer,
// or forwarded through the route's resolvers, or through `client` (the
// default resolvers), each through `cache` as above. A route's answers are
// kept apart from the default's.
asio::awaitable<Forwarded> route_and_forward(const upstream::UpstreamClient& client, const Router* router,
                                             ByteView query, const dns::MessageView& parsed,
                                             const std::shared_ptr<cache::Cache>& cache, const Asker& from);
// cached_answer for the route the query takes, or the local data's answer
// (which needs no cache); nullopt also for a route's own answer and a local
// CNAME chain, which route_and_forward gives.
std::optional<Forwarded> routed_cached_answer(const upstream::UpstreamClient& client, const Router* router,
                                              ByteView query, const dns::MessageView& parsed,
                                              const std::shared_ptr<cache::Cache>& cache,
                                              const asio::any_io_executor& executor,
                                              const boost::asio::ip::address& from);

}  // namespace zelvane::forward
