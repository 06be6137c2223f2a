// Listen-address parsing, resolution and binding against the real kernel.
#include "net/bind.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <string>

namespace zelvane::net {
namespace {

// Runs one awaitable to completion on a fresh io_context.
// (co_spawn's own completion needs a default-constructible value; Result is not.)
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The coroutine writes to this local by reference, so it has to finish before the function
    // returns. io.run() below ensures that, as it returns only once the context has no work left.
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    // run() leaves the context stopped when it runs out of work, and a stopped context would
    // return from the next run() at once. The restart lets a test pass the same io to several
    // calls.
    io.restart();
    return std::move(*out);
}

TEST(ResolveListen, RejectsMalformedTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A text without a port separator fails as a socket address, while a bad port after the
    // separator gets its own message. 65536 is one past the largest 16-bit port, and a sign, a
    // space, trailing letters or a service name such as http are refused too.
    const Case cases[] = {
        {"localhost", "invalid socket address"}, {"", "invalid socket address"},
        {"127.0.0.1:", "invalid port value"},    {"127.0.0.1:65536", "invalid port value"},
        {"127.0.0.1:-1", "invalid port value"},  {"127.0.0.1:53x", "invalid port value"},
        {"127.0.0.1: 53", "invalid port value"}, {"[::1]:http", "invalid port value"},
        {"no-such-host.invalid:53", nullptr},  // resolver text varies by libc
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto r = run(io, resolve_listen(c.text));
        ASSERT_FALSE(r) << c.text;
        if (c.error != nullptr) {
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        } else {
            EXPECT_TRUE(r.error().message().starts_with("failed to lookup address information: "))
                << r.error().message();
        }
    }
}

// A literal address must give exactly one endpoint, and 65535 is the highest port that fits. A
// name may resolve to several addresses depending on the machine, so there only a non-empty,
// all-loopback list is required.
TEST(ResolveListen, LiteralsAndNames) {
    asio::io_context io;
    auto v4 = run(io, resolve_listen("127.0.0.1:53"));
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(to_string((*v4)[0]), "127.0.0.1:53");

    auto v6 = run(io, resolve_listen("[::1]:65535"));
    ASSERT_TRUE(v6);
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(to_string((*v6)[0]), "[::1]:65535");

    auto name = run(io, resolve_listen("localhost:0"));
    ASSERT_TRUE(name) << name.error().message();
    ASSERT_FALSE(name->empty());
    for (const auto& ep : *name) EXPECT_TRUE(ep.address().is_loopback()) << to_string(ep);
}

TEST(ResolveHost, ResumesOnCallersThread) {
    // The lookup runs on a helper thread; the coroutine must come back to its own.
    asio::io_context io;
    std::thread::id before, after;
    auto task = [&]() -> asio::awaitable<bool> {
        before = std::this_thread::get_id();
        auto r = co_await resolve_host("localhost");
        after = std::this_thread::get_id();
        co_return r.has_value();
    };
    EXPECT_TRUE(run(io, task()));
    EXPECT_EQ(before, after);
}

TEST(LookupHost, FindsNamesAndEndsAtOnceWhenCancelled) {
    asio::io_context io;
    auto found = run(io, lookup_host("localhost"));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_FALSE(found->empty());
    for (const auto& a : *found) EXPECT_TRUE(a.is_loopback()) << a.to_string();

    // Cancelled while queued or under way, the lookup completes with
    // operation_aborted on the caller's thread, and the context has no work
    // left from it: run() returns. A lookup of localhost can, rarely, answer
    // before the posted cancel runs; then it is simply tried again.
    bool aborted = false;
    for (int attempt = 0; attempt < 50 && !aborted; ++attempt) {
        io.restart();
        // A new signal for each attempt, declared outside the coroutine so that it outlives the
        // lookup whose handler sits in its slot.
        asio::cancellation_signal cancel;
        std::thread::id before, after;
        auto task = [&]() -> asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> {
            before = std::this_thread::get_id();
            // Posted, not emitted here: a signal emitted before lookup_host has installed its
            // handler would reach an empty slot and do nothing. The context runs on this one
            // thread, so the posted handler gets its turn only after the coroutine has suspended.
            asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
            auto r = co_await lookup_host("localhost", cancel.slot());
            after = std::this_thread::get_id();
            co_return r;
        };
        auto result = run(io, task());
        EXPECT_EQ(before, after);
        // A value means the lookup finished before the cancel, so this attempt proves nothing
        // about cancelling.
        if (result) continue;
        EXPECT_EQ(result.error(), asio::error::operation_aborted);
        aborted = true;
    }
    EXPECT_TRUE(aborted);
}

// Port 0 lets the kernel pick a free port, which is then read back and used for UDP. TCP and UDP
// have separate port spaces, so the second bind succeeds while the acceptor is still open.
TEST(Bind, TcpAndUdpOnTheSamePort) {
    asio::io_context io;
    auto acceptor = run(io, bind_tcp(io.get_executor(), "127.0.0.1:0"));
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    const auto port = acceptor->local_endpoint().port();
    EXPECT_NE(port, 0);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(::getsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);
    EXPECT_NE(::fcntl(acceptor->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    const std::string same = "127.0.0.1:" + std::to_string(port);
    auto udp = run(io, bind_udp(io.get_executor(), same));
    ASSERT_TRUE(udp) << udp.error().message();
    EXPECT_EQ(udp->local_endpoint().port(), port);

    auto name = run(io, bind_tcp(io.get_executor(), "localhost:0"));
    EXPECT_TRUE(name) << name.error().message();
}

// A burst of connections arriving while nothing accepts (workers busy with
// handshakes, a front at its cap) waits in the kernel's queue instead of
// having its SYNs dropped, which would cost each client a retransmission a
// second or more later.
TEST(Bind, ListenQueueHoldsABurstOfConnections) {
    asio::io_context io;
    auto acceptor = run(io, bind_tcp(io.get_executor(), "127.0.0.1:0"));
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    std::size_t somaxconn = 4096;
    std::ifstream{"/proc/sys/net/core/somaxconn"} >> somaxconn;
    const std::size_t burst = std::min<std::size_t>(400, somaxconn);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor->local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> clients;
    for (std::size_t i = 0; i < burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(pollfd{.fd = fd, .events = POLLOUT, .revents = 0});
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
    }
    // Well inside the first SYN retransmission (1 s): a dropped SYN would
    // still be pending then.
    std::size_t connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (connected < burst && std::chrono::steady_clock::now() < deadline) {
        ::poll(clients.data(), clients.size(), 50);
        connected = 0;
        for (auto& c : clients) {
            int err = -1;
            socklen_t len = sizeof err;
            if ((c.revents & POLLOUT) != 0 && ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                c.events = 0;  // connected: stop polling it
            }
            if (c.events == 0) ++connected;
        }
    }
    for (const auto& c : clients) ::close(c.fd);
    EXPECT_EQ(connected, burst);
}

// The first socket of each pair stays in scope, which keeps its port taken during the second
// attempt. 98 is EADDRINUSE on Linux, so the expected texts are tied to that platform.
TEST(Bind, TakenPortGivesTheSystemErrorText) {
    asio::io_context io;
    auto udp = run(io, bind_udp(io.get_executor(), "127.0.0.1:0"));
    ASSERT_TRUE(udp);
    const std::string taken = "127.0.0.1:" + std::to_string(udp->local_endpoint().port());
    auto again = run(io, bind_udp(io.get_executor(), taken));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Address already in use (os error 98)");

    auto tcp = run(io, bind_tcp(io.get_executor(), "127.0.0.1:0"));
    ASSERT_TRUE(tcp);
    const std::string taken_tcp = "127.0.0.1:" + std::to_string(tcp->local_endpoint().port());
    auto tcp_again = run(io, bind_tcp(io.get_executor(), taken_tcp));
    ASSERT_FALSE(tcp_again);
    EXPECT_EQ(tcp_again.error().message(), "Address already in use (os error 98)");

    // A host name whose every address is taken reports the last attempt's error.
    auto by_name = run(io, bind_tcp(io.get_executor(), "localhost:" + std::to_string(tcp->local_endpoint().port())));
    if (!by_name) {
        EXPECT_EQ(by_name.error().message(), "Address already in use (os error 98)");
    }
}

}  // namespace
}  // namespace zelvane::net
