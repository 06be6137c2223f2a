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
    std::string error;    // the client text when `url` is empty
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

// One exchange with one resolver: the answer or the error the walk returns,
// and what health needs to know of it.
struct Exchanged {
    ForwardResult result = UpstreamError::no_resolvers();
    http_client::FailureKind kind = http_client::FailureKind::Ordinary;
    std::string cause;  // the underlying cause, as in "upstream exchange failed"
    bool cancelled = false;
    // Every try was a refused stream: the server is up and declined it.
    bool refused = false;
    // Failed at our own connection cap, which says nothing of the resolver.
    bool at_connection_cap = false;
    // Requests the query's request budget counts (HttpError::requests()); 0
    // for an answer, which ends the query anyway.
    unsigned requests = 0;
    std::chrono::microseconds latency{0};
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
