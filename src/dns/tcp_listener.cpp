// The TCP side: one acceptor, each connection handed to the next worker with
// a task of its own (tcp_connection.cpp).

#include "dns/listener.hpp"

#include "dns/relay.hpp"
#include "log.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

    for (;;) {
        // The connection's socket belongs to the worker that will serve it.
        const auto worker = runtime.next_worker();
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor->async_accept(worker, peer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Accept again at once, even when the error repeats.
            ZLOG_WARN(k_target, "TCP accept error", log::kv("error", system_error_text(ec)));
            continue;
        }
        asio::co_spawn(worker, serve_connection(std::move(socket), client, peer, options),
                       asio::detached);
    }
}

}  // namespace zelvane::dns::listener
