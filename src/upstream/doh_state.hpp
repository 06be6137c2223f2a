// Inside the DoH client: the state every copy of a DohClient shares
// (DohState), and one exchange with one resolver as the walks see it.
// doh_client.cpp builds the state and walks the plain ring; health_walk.cpp
// walks with health, hedges and probes. Below doh_client.hpp: what the walks
// return is in resolver.hpp.
#pragma once

#include "http_client/http_client.hpp"
#include "metrics/metrics.hpp"
#include "upstream/health.hpp"
#include "upstream/resolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::upstream {

namespace asio = boost::asio;

inline constexpr std::string_view k_doh_target = "zelvane::upstream::doh_client";

// A resolver URL, parsed once when the client is built.
struct PreparedResolver {
    std::optional<http_client::RequestUrl> url;
    Failure unusable;     // why `url` is empty (a builder error)
    std::string display;  // the URL as logged: without user information
};

struct DohState {
    std::vector<ResolverEntry> resolvers;
    std::vector<PreparedResolver> prepared;  // in resolver order
    std::shared_ptr<http_client::HttpClient> http;
    std::unique_ptr<ResolverHealth> health;  // null with health off
    bool hedge = false;                      // only with health
    metrics::Metrics* metrics = nullptr;
};

// One exchange with one resolver: the answer or the failure the walk
// returns (which holds what health needs to know of it), and the answer's
// time.
struct Exchanged {
    ForwardResult result = Failure::no_resolvers();
    std::chrono::microseconds latency{0};
    // Requests the query's request budget counts (Failure::requests); 0 for
    // an answer, which ends the query anyway.
    unsigned requests() const { return result ? 0 : result.error().requests; }
    bool cancelled() const { return !result && result.error().cancelled; }
};

// POSTs `query` to resolver `i` of `state`, ending by `deadline` at the
// latest and sending at most `max_requests`, with the exchange's DEBUG events and the WARN for an error status
// (none for a cancelled exchange). A timeout counts as one that marks the
// resolver down only when the try had at least the connect timeout: a try
// cut short by the query's budget says little of the resolver.
asio::awaitable<Exchanged> exchange_one(const DohState& state, const ResolverEntry& resolver,
                                        const PreparedResolver& prepared, ByteView query,
                                        std::chrono::steady_clock::time_point deadline, unsigned max_requests);

// The DEBUG event of a walk that stops at its request budget
// (request_budget.hpp) with `untried` resolvers left.
void log_budget_spent(unsigned spent, std::size_t untried);

// The walk of forward_from with health on.
asio::awaitable<ForwardResult> forward_with_health(std::shared_ptr<const DohState> state, ByteView query,
                                                   std::uint64_t start);

}  // namespace zelvane::upstream
