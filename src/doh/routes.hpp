// The DoH endpoint: the state every handler receives, the GET and POST
// handlers of /dns-query (RFC 8484 section 4.1), and the relay of the upstream
// answer (or a SERVFAIL of our own) back to the HTTP client.
#pragma once

#include "core/bytes.hpp"
#include "dns/wire.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace zelvane::doh {

namespace asio = boost::asio;

// The log target keeps the name operators already filter on.
inline constexpr std::string_view k_target = "zelvane::routes";

// Copies share the HTTP client and the DoH side's rotation counter.
struct AppState {
    upstream::UpstreamClient upstream;
};

// The handlers, for a route table: each holds its copy of `state`.
http::Handler doh_get_handler(AppState state);
http::Handler doh_post_handler(AppState state);

// The handlers themselves; `state` must outlive the answer (the handler that
// binds it lives in the route table, which outlives every request).
asio::awaitable<http::Response> handle_doh_get(const AppState& state, http::Request& req);
asio::awaitable<http::Response> handle_doh_post(const AppState& state, http::Request& req);

// Sends `query` upstream unchanged and answers 200 with the upstream bytes, or
// 200 with the SERVFAIL of `parsed`, or 500 "internal error". `parsed`
// borrows `query`; both must stay alive until this completes.
asio::awaitable<http::Response> forward_and_respond(const AppState& state, ByteView query,
                                                    const dns::MessageView& parsed);

}  // namespace zelvane::doh
