// Writing answers: the head by hand, head and body in one write, and the
// ways a connection's answers end (a half-close, or a lingering close after
// an error answer).
#pragma once

#include "http/drain.hpp"
#include "http/message.hpp"
#include "http/server_io.hpp"
#include "http/server_options.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <type_traits>

namespace zelvane::http::detail {

// A HEAD answer keeps its body here, so the length is the GET answer's;
// send() leaves the body out.
void finish_response(Response& res, unsigned version, bool keep_alive);

// The status line and fields of `res`. Written by hand: Beast's serializer
// walks a deep buffer-sequence view per byte range, which shows in profiles
// of small answers; the body then goes out as a second buffer of one writev.
void write_head(const Response& res, std::string& out);

template <typename Stream>
asio::awaitable<boost::system::error_code> send(Stream& socket, const Response& res, bool head_only,
                                                std::string& scratch) {
    write_head(res, scratch);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        // The TLS stream writes one buffer per record: head and body in one
        // record (a DNS answer is small) save a record and a send.
        if (!head_only) scratch.append(reinterpret_cast<const char*>(res.body().data()), res.body().size());
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(scratch), k_tuple);
        (void)n;
        co_return ec;
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(scratch),
                                                    head_only ? asio::const_buffer{} : asio::buffer(res.body())};
    auto [ec, n] = co_await asio::async_write(socket, buffers, k_tuple);
    (void)n;
    co_return ec;
}

// After an error answer the client may still be sending (a refused body, the
// rest of an oversized head). Closing with unread data would reset the
// connection and could destroy the answer in flight, so read and discard for
// a short while first.
//
// Over TLS the close_notify goes first, and OpenSSL then reads and drops
// what comes until the client's own close_notify or its close.
template <typename Stream>
asio::awaitable<void> lingering_close(Session& session, Stream& stream) {
    error_code ignored;
    tcp::socket& socket = session.socket();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        session.expires_after(std::chrono::seconds(1));
        co_await stream.shutdown();
        session.expires_never();
        socket.close(ignored);
        co_return;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    session.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    while (total < 8 * 1024 * 1024) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), k_tuple);
        if (ec) break;
        total += n;
    }
    session.expires_never();
    socket.close(ignored);
}

template <typename Stream>
asio::awaitable<void> answer_and_close(Session& session, Stream& stream, bhttp::status status, unsigned version) {
    Response res = make_empty(status);
    finish_response(res, version, false);
    std::string scratch;
    session.expires_after(std::chrono::seconds(10));
    const auto ec = co_await send(stream, res, false, scratch);
    session.expires_never();
    if (!ec) co_await lingering_close(session, stream);
}

// The end of the answers on a connection that stays readable: a TCP
// half-close, after a close_notify over TLS (bounded like any send).
template <typename Stream>
asio::awaitable<void> close_write(Session& session, Stream& stream, const ServerOptions& options) {
    error_code ignored;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        session.expires_after(std::min<std::chrono::milliseconds>(options.send_timeout, std::chrono::seconds(1)));
        co_await stream.shutdown();
        session.expires_never();
    }
    session.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace zelvane::http::detail
