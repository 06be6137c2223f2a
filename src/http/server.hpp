// The HTTP/1.0 and 1.1 server core: an accept loop on the caller's
// io_context, one coroutine per connection on a worker (requests on a
// connection are answered in order), and the graceful stop.
//
// Stop: when `shutdown` completes, the server stops accepting and closes the
// listening socket, closes connections that sit between requests at once, lets
// requests in progress finish and then closes their connections, and returns
// when the last connection has ended, with no time limit. The stop is
// lock-free: an atomic flag, cancellation signals per worker (each emitted
// and bound only on that worker's thread) to which the connection tasks are
// bound, and an atomic count of open connections.
#pragma once

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "http/date.hpp"
#include "http/message.hpp"
#include "http/request_checks.hpp"
#include "http/server_options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelvane::http {

// Serves `service` on `acceptor` (which belongs to the calling io_context)
// until `shutdown` completes (it is run as a task on a worker) and every
// connection has ended. Connections are spread over the runtime's workers.
asio::awaitable<Result<void>> serve(asio::ip::tcp::acceptor& acceptor, Runtime& runtime, Service service,
                                    asio::awaitable<void> shutdown, ServerOptions options = {});

// The table serve() holds `options`' connections in: their per-client
// share, and the TLS handshake cap when `options.tls` is set.
std::shared_ptr<net::ConnectionTable> make_connection_table(const ServerOptions& options);

// Serves one connection on the calling executor as serve() serves each
// accepted one, but outside any server: no stop and no deadlines (nothing
// sweeps them). For driving the session code with arbitrary bytes.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Service service, ServerOptions options = {});

}  // namespace zelvane::http
