// The TCP side: one acceptor, each connection handed to the next worker with
// a task of its own that serves exactly one length-prefixed query.

#include "dns/listener.hpp"

#include "dns/relay.hpp"
#include "log.hpp"
#include "net/accept_loop.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstdint>

namespace zelvane::dns::listener {

namespace {

using asio::ip::tcp;

// The 2-byte length prefix of RFC 1035 section 4.2.2 caps a message here.
constexpr std::size_t k_max_tcp_message = 65'535;

std::string read_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    if (ec == boost::beast::error::timeout) return "timed out waiting for the whole query";
    return system_error_text(ec);
}

asio::awaitable<void> serve_connection(tcp::socket socket, upstream::UpstreamClient client, tcp::endpoint peer,
                                       std::chrono::milliseconds query_timeout) {
    auto done = co_await handle_tcp_connection(std::move(socket), std::move(client), peer, query_timeout);
    if (!done) {
        ZLOG_DEBUG(k_target, "TCP connection error", log::kv("error", done.error().message()),
                   log::kv("from", net::to_string(peer)));
    }
}

}  // namespace

asio::awaitable<Result<void>> handle_tcp_connection(tcp::socket socket, upstream::UpstreamClient client,
                                                    tcp::endpoint peer, std::chrono::milliseconds query_timeout) {
    // The deadline runs from here, across both reads: a client gets this long
    // to deliver its whole query, however it paces the bytes.
    boost::beast::tcp_stream stream{std::move(socket)};
    stream.expires_after(query_timeout);
    const auto token = asio::as_tuple(asio::use_awaitable);

    std::array<std::uint8_t, 2> prefix{};
    auto [prefix_ec, prefix_n] = co_await asio::async_read(stream, asio::buffer(prefix), token);
    (void)prefix_n;
    if (prefix_ec) co_return Error{read_error_text(prefix_ec)};
    const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];

    Bytes query(length);
    if (length > 0) {
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(query), token);
        (void)n;
        if (ec) co_return Error{read_error_text(ec)};
    }
    stream.expires_never();
    ZLOG_DEBUG(k_target, "received TCP DNS query", log::kv("from", net::to_string(peer)), log::kv("bytes", length));

    Relayed relayed = co_await relay_query(client, query);
    if (relayed.reply.size() > k_max_tcp_message) {
        ZLOG_WARN(k_target, "upstream answer too long for TCP, returning SERVFAIL",
                  log::kv("bytes", relayed.reply.size()));
        auto servfail = relayed.query ? build_servfail(*relayed.query) : DnsResult<Bytes>{minimal_servfail()};
        relayed.reply = servfail ? std::move(*servfail) : minimal_servfail();
    }

    // Prefix and message in one gather write: a separate 2-byte segment
    // would leave the message waiting on Nagle and the peer's delayed ACK.
    const std::array<std::uint8_t, 2> reply_prefix{static_cast<std::uint8_t>(relayed.reply.size() >> 8),
                                                   static_cast<std::uint8_t>(relayed.reply.size() & 0xff)};
    const std::array<asio::const_buffer, 2> out{asio::buffer(reply_prefix), asio::buffer(relayed.reply)};
    auto [write_ec, written] = co_await asio::async_write(stream, out, token);
    (void)written;
    if (write_ec) co_return Error{system_error_text(write_ec)};
    // Only one query per connection: closing here drops whatever else the
    // client sent.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return Result<void>{};
}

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
                    asio::co_spawn(worker,
                                   net::holding(std::move(slot), serve_connection(std::move(socket), client, peer,
                                                                                  options.tcp_query_timeout)),
                                   asio::detached);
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
    // run() ends only when the acceptor is closed, and nothing closes this one.
    const auto ended = co_await accepting.run();
    co_return ListenerError{ListenerError::Kind::TcpBind, system_error_text(ended)};
}

}  // namespace zelvane::dns::listener
