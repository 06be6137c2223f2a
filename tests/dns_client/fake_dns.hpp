// A plain-DNS server of our own for the client's tests, on the test's
// io_context: UDP and TCP on one loopback port (free_port()), recording every query it got
// (with the source port) and answering as the test's script says: any
// number of replies per query, each after a delay, over UDP possibly from
// another port, over TCP possibly a close instead.
#pragma once

#include "core/bytes.hpp"
#include "helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::dns_client::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

struct Received {
    bool tcp = false;
    Bytes query;
    std::uint16_t source_port = 0;
    std::size_t connection = 0;  // TCP: which accepted connection (1, 2, ...)
    // The ID is the first two bytes, high byte first: 0x12, 0x34 gives 0x1234. The query must have
    // at least two bytes.
    std::uint16_t id() const { return static_cast<std::uint16_t>(query[0] << 8 | query[1]); }
};

struct Reply {
    // The bare DNS message, sent as it is, however malformed; over TCP write_later puts the length
    // prefix in front.
    Bytes bytes{};
    std::chrono::milliseconds delay{0};
    bool other_port = false;  // UDP: sent from another socket
    // When set, bytes is not sent, but the delay still runs first.
    bool close = false;       // TCP: close the connection instead
};

using Script = std::function<std::vector<Reply>(const Received&)>;

// The answer to `query` (which must have one question, uncompressed): QR RD
// RA, the question, one A record with `ip` (192.0.2.x: the last byte).
inline Bytes make_answer(ByteView query, std::uint8_t ip_last, bool tc = false) {
    // Starts from a copy of the query, which keeps its ID, its question count and the name exactly
    // as it was spelled.
    Bytes a(query.begin(), query.end());
    // 0x81 is QR and RD; with TC it becomes 0x83.
    a[2] = static_cast<std::uint8_t>(0x81 | (tc ? 0x02 : 0));
    a[3] = 0x80;
    a[6] = 0;
    // The count must agree with what follows: a truncated answer ends after the question.
    a[7] = tc ? 0 : 1;
    // No authority or additional records, since the resize below cuts off whatever the query had
    // there.
    a[8] = a[9] = a[10] = a[11] = 0;
    // Keep the question only.
    std::size_t end = 12;
    while (a[end] != 0) end += 1u + a[end];
    // The zero byte plus two bytes each of type and class: 24 + 5 = 29 bytes.
    a.resize(end + 5);
    if (!tc) {
        // The name is a pointer to offset 12, then type A, class IN, a TTL of 0x012C = 300 seconds
        // and a length of 4 before the address.
        const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 192, 0, 2, ip_last};
        a.insert(a.end(), std::begin(rr), std::end(rr));
    }
    return a;
}

// Two loops, for datagrams and for connections, record what arrives, call the script and start one
// coroutine for each reply, so that a delayed reply never holds up the next query. The coroutines
// use this object's members, so it has to stay in place while the context runs.
class FakeDns {
public:
    explicit FakeDns(asio::io_context& ctx, Script script)
        : ctx_{ctx},
          script_{std::move(script)},
          udp_{ctx, udp::endpoint{asio::ip::make_address("127.0.0.1"), zelvane::test::free_port()}},
          other_{ctx, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0}},
          acceptor_{ctx} {
        // TCP takes the port that UDP got, because a client that receives a truncated answer goes
        // to the same port over TCP.
        const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), udp_.local_endpoint().port()};
        acceptor_.open(at.protocol());
        // Has to be set before bind to have any effect.
        acceptor_.set_option(tcp::acceptor::reuse_address{true});
        acceptor_.bind(at);
        acceptor_.listen();
        asio::co_spawn(ctx, udp_loop(), asio::detached);
        asio::co_spawn(ctx, accept_loop(), asio::detached);
    }
    // Closing makes the pending receive, accept and reads complete with an error, on which their
    // loops return without using a member again.
    ~FakeDns() {
        boost::system::error_code ignored;
        udp_.close(ignored);
        acceptor_.close(ignored);
        for (auto& c : connections_) c->close(ignored);
    }

    std::uint16_t port() const { return udp_.local_endpoint().port(); }
    const std::vector<Received>& received() const { return received_; }
    // Connections stay in the vector after they close, so this counts all that were ever accepted.
    std::size_t accepted() const { return connections_.size(); }

private:
    using Timer = asio::steady_timer;
    // Errors come back as the first element of a tuple instead of being thrown.
    static constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

    asio::awaitable<void> udp_loop() {
        std::array<std::uint8_t, 65536> buf{};
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, k_tuple);
            if (ec == asio::error::operation_aborted) co_return;
            // Other errors concern a single datagram and must not stop the server.
            if (ec) continue;
            received_.push_back({.query = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                                 .source_port = from.port()});
            // The reference to the last record is used just for this call, because later queries
            // may make the vector reallocate.
            for (auto& r : script_(received_.back())) {
                asio::co_spawn(ctx_, send_later(std::move(r), from), asio::detached);
            }
        }
    }
    // Reply and address are taken by value, so they live in the coroutine after the loop has moved
    // on to the next datagram.
    asio::awaitable<void> send_later(Reply r, udp::endpoint to) {
        Timer t{ctx_, r.delay};
        co_await t.async_wait(k_tuple);
        boost::system::error_code ignored;
        (r.other_port ? other_ : udp_).send_to(asio::buffer(r.bytes), to, 0, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(k_tuple);
            if (ec) co_return;
            connections_.push_back(std::make_shared<tcp::socket>(std::move(s)));
            // The size is taken after the push, so the first connection gets index 1.
            asio::co_spawn(ctx_, serve(connections_.back(), connections_.size()), asio::detached);
        }
    }
    // Shares ownership of the socket with connections_ and the pending writes.
    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, std::size_t index) {
        for (;;) {
            std::array<std::uint8_t, 2> head{};
            auto [ec, n] = co_await asio::async_read(*s, asio::buffer(head), k_tuple);
            if (ec) co_return;
            // The two-byte length prefix, high byte first: 0x01, 0x00 announces 256 bytes.
            Bytes q(static_cast<std::size_t>(head[0] << 8 | head[1]));
            auto [bec, bn] = co_await asio::async_read(*s, asio::buffer(q), k_tuple);
            if (bec) co_return;
            received_.push_back(
                {.tcp = true, .query = std::move(q), .source_port = s->remote_endpoint().port(), .connection = index});
            for (auto& r : script_(received_.back())) {
                asio::co_spawn(ctx_, write_later(s, std::move(r)), asio::detached);
            }
        }
    }
    asio::awaitable<void> write_later(std::shared_ptr<tcp::socket> s, Reply r) {
        Timer t{ctx_, r.delay};
        co_await t.async_wait(k_tuple);
        boost::system::error_code ignored;
        if (r.close) {
            s->close(ignored);
            co_return;
        }
        // Prefix and message go out in one buffer; a message of 4096 bytes gets the prefix 0x10,
        // 0x00.
        Bytes framed{static_cast<std::uint8_t>(r.bytes.size() >> 8), static_cast<std::uint8_t>(r.bytes.size() & 0xFF)};
        framed.insert(framed.end(), r.bytes.begin(), r.bytes.end());
        // Small and on loopback: written whole at once, never interleaved.
        asio::write(*s, asio::buffer(framed), ignored);
    }

    asio::io_context& ctx_;
    Script script_;
    udp::socket udp_;
    udp::socket other_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> connections_;
    std::vector<Received> received_;
};

}  // namespace zelvane::dns_client::test
