// free_port(): where it picks from, and what it hands out.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace zelvane::test {
namespace {

// A side needs 2000 free ports to be chosen. A start of 11000 leaves only 1000 from 10000 up, so
// the range goes above 50000; an end of 65000 leaves 535 above, so the last case falls back to a
// range that overlaps the ephemeral one.
TEST(FreePort, TheRangeLiesOutsideTheEphemeralOne) {
    const struct {
        const char* what;
        PortRange ephemeral;
        PortRange expected;
    } cases[] = {
        {"the kernel's default", {32768, 60999}, {10000, 32767}},
        {"a higher start", {40000, 65535}, {10000, 39999}},
        {"little room below: above", {11000, 50000}, {50001, 65535}},
        {"little room below, much above", {1024, 30000}, {30001, 65535}},
        {"no room either side", {1024, 65000}, {10000, 65535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PortRange got = test_ports(c.ephemeral);
        EXPECT_EQ(got.first, c.expected.first);
        EXPECT_EQ(got.last, c.expected.last);
    }
}

// Probes the IPv4 loopback address only, and closes the socket at once so that the port is free
// again for the next probe.
bool binds(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

TEST(FreePort, PortsAreOutsideTheEphemeralRangeDistinctAndFreeForTcpAndUdp) {
    const PortRange ephemeral = ephemeral_ports();
    const PortRange range = test_ports(ephemeral);
    std::set<std::uint16_t> seen;
    // The range has at least 2000 ports, so 300 calls stay distinct by walking on, even after the
    // oldest of the 256 reservations are released.
    for (int i = 0; i < 300; ++i) {  // past the reservations kept
        const std::uint16_t port = free_port();
        EXPECT_TRUE(port >= range.first && port <= range.last) << port;
        // Skipped for the fallback range, where a port may rightly be an ephemeral one.
        if (range.last < ephemeral.first || range.first > ephemeral.last) {
            EXPECT_TRUE(port < ephemeral.first || port > ephemeral.last) << port;
        }
        EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
        EXPECT_TRUE(binds(SOCK_STREAM, port)) << port;
        EXPECT_TRUE(binds(SOCK_DGRAM, port)) << port;
    }
}

// A port some socket holds, on any loopback address and for either
// protocol, is not handed out: the test holds the ports the walk reaches next.
TEST(FreePort, APortInUseIsSkipped) {
    const PortRange range = test_ports(ephemeral_ports());
    const std::uint32_t size = std::uint32_t{range.last} - range.first + 1;
    // Shows where the walk stands: the next call tries the port after this one first.
    const std::uint16_t before = free_port();
    std::vector<int> fds;
    std::set<std::uint16_t> held;
    for (std::uint32_t step = 1; step <= 4; ++step) {
        // Wraps as free_port() does: in 10000 to 32767 with before at 32766, step 1 is 32767 and
        // step 2 is 10000.
        const auto port = static_cast<std::uint16_t>(range.first + (before - range.first + step) % size);
        // Steps 1 to 4 are TCP and UDP on IPv4, then TCP and UDP on IPv6.
        const bool v6 = step > 2;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, (step % 2 == 0 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;  // no IPv6 here
        sockaddr_storage ss{};
        socklen_t length = 0;
        if (v6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            sa->sin6_port = htons(port);
            length = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa->sin_port = htons(port);
            length = sizeof *sa;
        }
        // A failed bind leaves the port out of held, since this test does not occupy it; the
        // descriptor is still kept for closing.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) == 0) held.insert(port);
        fds.push_back(fd);
    }
    // With no port held, the check below would pass without proving anything.
    ASSERT_FALSE(held.empty());
    // The sockets must still be open here, or the ports would be free again.
    const std::uint16_t after = free_port();
    EXPECT_EQ(held.count(after), 0u) << after;
    for (const int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace zelvane::test
