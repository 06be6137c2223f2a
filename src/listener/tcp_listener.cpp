// The TCP side: one acceptor, each connection handed to the next worker with
// a task of its own (tcp_connection.cpp).

#include "listener/listener.hpp"

#include "core/log.hpp"
#include "core/task.hpp"
#include "listener/relay.hpp"
#include "net/accept_loop.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvane::dns::listener {

namespace {

using asio::ip::tcp;

asio::awaitable<void> serve_connection(tcp::socket socket, upstream::UpstreamClient client, tcp::endpoint peer,
                                       ListenerOptions options) {
    auto done = co_await handle_tcp_connection(std::move(socket), std::move(client), peer, options);
    if (!done) {
        ZLOG_DEBUG(k_target, "TCP connection error", log::kv("error", done.error().message()),
                   log::kv("from", net::to_string(peer)));
    }
}

}  // namespace

asio::awaitable<ListenerError> run_tcp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    auto acceptor = co_await net::bind_tcp(ex, listen);
    if (!acceptor) co_return ListenerError{ListenerError::Kind::TcpBind, acceptor.error().message()};
    ZLOG_INFO(k_target, "TCP DNS listener started", log::kv("addr", listen));

    net::AcceptLoop accepting{
        *acceptor,
        net::AcceptOptions{.max_connections = options.tcp_max_connections,
                           .error_pause = options.tcp_accept_error_pause},
        net::AcceptHandlers{
            // The connection's socket belongs to the worker that will serve it.
            .next_executor = [&runtime] { return runtime.next_worker(); },
            .on_connection =
                [&](tcp::socket socket, const tcp::endpoint& peer, net::ConnectionSlot slot) {
                    auto worker = socket.get_executor();
                    asio::co_spawn(
                        worker,
                        net::holding(std::move(slot), serve_connection(std::move(socket), client, peer, options)),
                        TaskFailureLogger{k_target, "TCP connection"});
                },
            .on_error =
                [](const boost::system::error_code& ec, std::size_t suppressed) {
                    if (suppressed == 0) {
                        ZLOG_WARN(k_target, "TCP accept error", log::kv("error", system_error_text(ec)));
                    } else {
                        ZLOG_WARN(k_target, "TCP accept error", log::kv("error", system_error_text(ec)),
                                  log::kv("suppressed", suppressed));
                    }
                },
        }};
    if (options.metrics) {
        options.metrics->watch_connections(metrics::Front::Tcp, [figures = accepting.figures()] {
            const net::AcceptFigures f = figures();
            return metrics::ConnectionFigures{.open = f.open, .cap_reached = f.cap_reached};
        });
    }
    // run() ends only when the acceptor is closed, and nothing closes this one.
    const auto ended = co_await accepting.run();
    co_return ListenerError{ListenerError::Kind::AcceptEnded, system_error_text(ended)};
}

}  // namespace zelvane::dns::listener
