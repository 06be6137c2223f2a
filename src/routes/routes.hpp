// The DoH endpoint: the state every handler receives, the GET and POST
// handlers of /dns-query (RFC 8484 section 4.1), and the relay of the upstream
// answer (or a SERVFAIL of our own) back to the HTTP client.
#pragma once

#include "cache/cache.hpp"
#include "core/bytes.hpp"
#include "dns/wire.hpp"
#include "forward/forward.hpp"
#include "forward/plan.hpp"
#include "http/message.hpp"
#include "metrics/metrics.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace zelvane::routes {

namespace asio = boost::asio;

inline constexpr std::string_view k_target = "zelvane::routes";

struct AppState {
    // What each query is served with, the one current when it arrives
    // (forward/plan.hpp): the resolvers, the routes, the cache.
    std::shared_ptr<forward::CurrentPlan> plan;
    // Where DoH queries are counted; null: nowhere.
    metrics::Metrics* metrics = nullptr;
};

// The state of a plan that never changes (tests, tools).
inline AppState fixed_state(upstream::UpstreamClient upstream, std::shared_ptr<cache::Cache> cache = nullptr,
                            metrics::Metrics* metrics = nullptr) {
    return AppState{forward::fixed_plan({.upstream = std::move(upstream), .cache = std::move(cache)}), metrics};
}

// Wraps `inner` in the layer that points every request at `state`, which the
// returned service keeps.
http::Service with_state(AppState state, http::Service inner);

// Both take their AppState from the request (the pointer with_state() sets,
// or an AppState itself); without one: 500.
asio::awaitable<http::Response> handle_doh_get(http::Request& req);
asio::awaitable<http::Response> handle_doh_post(http::Request& req);

// Sends `query` upstream unchanged (by `plan`) and answers 200 with the
// upstream bytes, or 200 with the SERVFAIL of `parsed`, or 500 "internal
// error", and counts the query as arrived at `began`. `parsed` borrows
// `query`; both, and `plan`, must stay alive until this completes. `from`:
// the client (route_and_forward).
asio::awaitable<http::Response> forward_and_respond(const AppState& state, const forward::Plan& plan, ByteView query,
                                                    const dns::MessageView& parsed,
                                                    metrics::Clock::time_point began = metrics::Clock::now(),
                                                    const forward::Asker& from = {});

}  // namespace zelvane::routes
