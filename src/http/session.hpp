// One connection from its accept to its close: the TLS handshake where the
// listener speaks TLS, then HTTP/1.x request by request, or HTTP/2 where
// ALPN or the preface asks for it.
#pragma once

#include "http/drain.hpp"
#include "http/message.hpp"
#include "http/server_io.hpp"
#include "http/server_options.hpp"
#include "net/accept_loop.hpp"
#include "tls/server_tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zelvane::http::detail {

// The connection task. Whatever escapes the session (a throwing handler, a
// library fault) ends this connection only, logged; the socket closes with
// the session.
// `watch` is the connection's in the drain; the task is bound to its signal.
asio::awaitable<void> run_session(std::shared_ptr<DrainState> state, const Service& service, ServerOptions options,
                                  tcp::socket socket, Watch& watch,
                                  std::shared_ptr<tls::ServerContext> context = nullptr,
                                  net::ConnectionHandle handle = {});

}  // namespace zelvane::http::detail
