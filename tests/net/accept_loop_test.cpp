// The shared accept loop against the real kernel: the cap, the pause when the
// process is out of descriptors, the stop; and the descriptor split.
//
// The loop runs on an io_context that the test drives by hand: poll_one()
// runs what is ready and nothing else, so "the loop stopped accepting" and
// "the loop does not spin" are checked without waiting for time to pass.
#include "net/accept_loop.hpp"
#include "net/descriptors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace zelvane::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A blocking loopback connect; the connection then waits in the listen backlog.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Members in this order: the context outlives the sockets and slots, and the
// loop is built last.
class Loop {
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
    std::vector<int> clients_;

public:
    std::vector<tcp::socket> sockets;
    std::vector<ConnectionSlot> slots;
    std::vector<std::string> errors;
    std::optional<boost::system::error_code> ended;

    explicit Loop(AcceptOptions options)
        : loop_{acceptor_, options,
                AcceptHandlers{
                    .next_executor = [this] { return io_.get_executor(); },
                    .on_connection =
                        [this](tcp::socket s, const tcp::endpoint&, ConnectionSlot slot) {
                            sockets.push_back(std::move(s));
                            slots.push_back(std::move(slot));
                        },
                    .on_error = [this](const boost::system::error_code& ec,
                                       std::size_t) { errors.push_back(ec.message()); },
                }} {
        asio::co_spawn(
            io_, [this]() -> asio::awaitable<void> { ended = co_await loop_.run(); }, asio::detached);
    }
    ~Loop() {
        for (int fd : clients_) ::close(fd);
    }

    void connect_clients(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) clients_.push_back(connect_to(acceptor_.local_endpoint().port()));
    }
    // Runs ready handlers until none is left; false if that never happens
    // (a loop that accepts or fails again at once always has one ready).
    bool settle() {
        for (int i = 0; i < 1000; ++i) {
            if (io_.poll_one() == 0) return true;
        }
        return false;
    }
    asio::io_context& io() { return io_; }
    AcceptLoop& loop() { return loop_; }

private:
    AcceptLoop loop_;
};

TEST(AcceptLoop, AtTheCapWaitsForASlotAndStopEndsIt) {
    Loop t{AcceptOptions{.max_connections = 2}};
    t.connect_clients(4);
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.sockets.size(), 2u);
    EXPECT_EQ(t.loop().open_connections(), 2u);

    // A slot ends on another thread, as a connection task's would.
    std::thread{[slot = std::move(t.slots[0])]() mutable { slot.release(); }}.join();
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.sockets.size(), 3u);
    EXPECT_EQ(t.loop().open_connections(), 2u);
    EXPECT_TRUE(t.errors.empty());

    // Stopped while waiting at the cap: run() ends with no error, and the
    // fourth connection is left to the closed acceptor.
    t.loop().stop();
    ASSERT_TRUE(t.settle());
    ASSERT_TRUE(t.ended.has_value());
    EXPECT_FALSE(*t.ended);
    EXPECT_EQ(t.sockets.size(), 3u);
}

TEST(AcceptLoop, OutOfDescriptorsPausesReportsOnceAndRecovers) {
    Loop t{AcceptOptions{.max_connections = 100, .error_pause = 50ms}};
    // Once round the reactor first: UBSan's first check of a virtual call
    // needs descriptors of its own.
    ASSERT_TRUE(t.settle());
    t.connect_clients(1);

    // Fill the descriptor table under a lowered soft limit (this test runs
    // in a process of its own).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    // EMFILE leaves the connection pending; a loop that tried again at once
    // would never let the context go idle.
    ASSERT_TRUE(t.settle());
    EXPECT_TRUE(t.sockets.empty());
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors[0], "Too many open files");

    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    while (t.sockets.empty() && t.io().run_one_for(5s) > 0) {
    }
    EXPECT_EQ(t.sockets.size(), 1u);
    EXPECT_EQ(t.errors.size(), 1u);
}

TEST(ErrorThrottle, OneReportPerIntervalWithTheCountHeldBack) {
    ErrorThrottle throttle{1s};
    const auto t0 = ErrorThrottle::Clock::time_point{} + 1h;
    struct Case {
        std::chrono::milliseconds at;
        bool admitted;
        std::size_t suppressed;
    };
    const Case cases[] = {
        {0ms, true, 0},     {1ms, false, 0},   {999ms, false, 0}, {1000ms, true, 2},
        {1500ms, false, 0}, {5000ms, true, 1}, {6000ms, true, 0},
    };
    for (const auto& c : cases) {
        std::size_t suppressed = 99;
        EXPECT_EQ(throttle.admit(t0 + c.at, suppressed), c.admitted) << c.at.count();
        if (c.admitted) {
            EXPECT_EQ(suppressed, c.suppressed) << c.at.count();
        }
    }
}

TEST(Descriptors, SplitLeavesTheReserveAndNeverOvercommits) {
    struct Case {
        std::size_t limit, held, http, tcp, udp;
    };
    const Case cases[] = {
        {1024, 60, 225, 112, 225},
        {256, 60, 36, 18, 36},
        // The spare is a quarter of the 40 left, not a fixed 64 that would
        // leave one connection each.
        {100, 60, 7, 3, 7},
        {0, 0, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const auto b = split_descriptors(c.limit, c.held);
        EXPECT_EQ(b.http_connections, c.http) << c.limit;
        EXPECT_EQ(b.tcp_dns_connections, c.tcp) << c.limit;
        EXPECT_EQ(b.udp_in_flight, c.udp) << c.limit;
    }
    // Both front ends full, each connection waiting on an upstream socket,
    // and UDP's share in flight: still within the limit, with room to spare.
    for (std::size_t limit : {512u, 1024u, 20'000u, 1u << 20}) {
        const auto b = split_descriptors(limit, 100);
        EXPECT_LE(100 + 2 * b.http_connections + 2 * b.tcp_dns_connections + b.udp_in_flight + 32, limit) << limit;
    }
    // At the minimum each front end has a few connections, and all of them
    // busy still fit.
    for (std::size_t held : {20u, 64u, 130u}) {
        const std::size_t limit = minimum_descriptors(held);
        const auto b = split_descriptors(limit, held);
        EXPECT_GE(b.http_connections, 4u) << held;
        EXPECT_GE(b.tcp_dns_connections, 2u) << held;
        EXPECT_GE(b.udp_in_flight, 4u) << held;
        EXPECT_LE(held + 2 * b.http_connections + 2 * b.tcp_dns_connections + b.udp_in_flight, limit) << held;
        EXPECT_LT(split_descriptors(limit - 1, held).http_connections, 4u) << held;
    }
    EXPECT_GT(open_descriptors(), 2u);  // stdio at least
    EXPECT_GT(descriptor_limit(), 0u);
}

// Upstream connections get what the front ends' own connections leave: one
// for every exchange they can have in flight, within the limit.
TEST(Descriptors, UpstreamShareCoversEveryExchangeInFlight) {
    for (std::size_t limit : {512u, 1024u, 20'000u, 1u << 20}) {
        const auto b = split_descriptors(limit, 100);
        EXPECT_GE(b.upstream_connections, b.http_connections + b.tcp_dns_connections + b.udp_in_flight) << limit;
        EXPECT_LE(100 + b.http_connections + b.tcp_dns_connections + b.upstream_connections, limit) << limit;
    }
    EXPECT_EQ(split_descriptors(1024, 60).upstream_connections, 563u);
    EXPECT_EQ(split_descriptors(0, 0).upstream_connections, 1u);
}

}  // namespace
}  // namespace zelvane::net
