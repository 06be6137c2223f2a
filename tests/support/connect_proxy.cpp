/*
 * Runs a loopback proxy on one thread and one io_context. The accept loop starts a tunnel
 * coroutine per connection, which stores the request head, then closes, refuses, or connects to
 * the named host and leaves two pipe coroutines to relay, one for each direction. The heads are
 * shared between that thread and callers, so both sides take the mutex; the port is fixed before
 * the thread starts and needs no lock.
 */
#include "connect_proxy.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <optional>
#include <thread>

namespace zelvane::test {

namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown out of the coroutine.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

struct ConnectProxy::Impl {
    // Port 0 lets the system choose, so the real port is read back from the acceptor. The accept
    // loop is queued before the thread starts because run() returns at once when it has no work.
    explicit Impl(ConnectProxyOptions o) : options{o}, acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}} {
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ctx, accept_loop(), asio::detached);
        thread = std::thread{[this] { ctx.run(); }};
    }
    ~Impl() {
        // Stopping makes run() return with connections still open; the join must follow, since
        // destroying a joinable thread terminates the program.
        ctx.stop();
        thread.join();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(k_tuple);
            if (ec) co_return;
            asio::co_spawn(ctx, tunnel(std::move(sock)), asio::detached);
        }
    }

    // Both directions use both sockets, so shared ownership keeps them open until the second pipe
    // ends.
    static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), k_tuple);
            // Bytes are passed on before the read error is looked at.
            if (n > 0) {
                auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), k_tuple);
                if (wec) break;
            }
            if (ec) break;
        }
        boost::system::error_code ignored;
        // Only the sending side is shut, which hands on end of file while the other direction can
        // still carry data.
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> tunnel(tcp::socket client) {
        // A head with no blank line within 8192 bytes fails the read and is not recorded.
        asio::streambuf head{8192};
        auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n\r\n", k_tuple);
        if (ec) co_return;
        // The read may go past the blank line; n counts only up to and including it.
        std::string text{asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<long>(n)};
        {
            // Recorded before the outcome is chosen, so refused and dropped requests show up in
            // heads() too.
            std::lock_guard lock{mutex};
            heads.push_back(text);
        }
        if (options.close_without_answer) co_return;
        if (options.status < 200 || options.status > 299) {
            const auto answer = fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n", options.status);
            co_await asio::async_write(client, asio::buffer(answer), k_tuple);
            co_return;
        }
        // "CONNECT host:port HTTP/1.1": the port follows the last colon, and
        // an IPv6 host comes in brackets.
        const auto sp1 = text.find(' '), sp2 = text.find(' ', sp1 + 1);
        // For "CONNECT [::1]:443 HTTP/1.1" the authority is "[::1]:443", the last colon is at 5,
        // the host becomes "::1" and the port "443".
        const std::string authority = text.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        tcp::resolver resolver{ctx};
        auto [rec, results] = co_await resolver.async_resolve(host, authority.substr(colon + 1), k_tuple);
        if (rec) co_return;
        auto upstream = std::make_shared<tcp::socket>(ctx);
        auto [cec, ep] = co_await asio::async_connect(*upstream, results, k_tuple);
        if (cec) {
            co_await asio::async_write(client, asio::buffer(std::string_view{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}),
                                       k_tuple);
            co_return;
        }
        // The answer is written in full before the pipes start, so no relayed byte can come ahead
        // of it.
        auto [wec, w] = co_await asio::async_write(
            client, asio::buffer(std::string_view{"HTTP/1.1 200 Connection established\r\n\r\n"}), k_tuple);
        if (wec) co_return;
        auto down = std::make_shared<tcp::socket>(std::move(client));
        asio::co_spawn(ctx, pipe(down, upstream), asio::detached);
        asio::co_spawn(ctx, pipe(upstream, down), asio::detached);
    }

    ConnectProxyOptions options;
    // Declared before the acceptor, which is built from it and must be destroyed first.
    asio::io_context ctx{1};
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> heads;
};

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : impl_{std::make_unique<Impl>(options)} {}
ConnectProxy::~ConnectProxy() = default;
std::uint16_t ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::vector<std::string> ConnectProxy::heads() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->heads;
}

}  // namespace zelvane::test
