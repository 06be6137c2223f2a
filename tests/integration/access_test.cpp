// The allow list at every front end of the real binary, from both loopback
// addresses: UDP dropped, TCP and DoH closed at accept, and one WARN per
// refused client however many front ends it tries.
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

enum class Source { v4, v6 };

// Builds the address in storage large enough for both families. `length` receives the size of the
// family actually used, which `connect` needs beside the pointer.
sockaddr_storage loopback_address(Source source, std::uint16_t port, socklen_t& length) {
    // Zeroing first leaves the fields not set below, such as the IPv6 flow label and scope, at
    // zero.
    sockaddr_storage ss{};
    if (source == Source::v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    return ss;
}

// A socket of `type` connected to loopback:port from `source`'s family, or -1.
int connected(Source source, int type, std::uint16_t port) {
    // Filled in by `loopback_address` on the next line, so that call must come before `connect`.
    socklen_t length = 0;
    const auto to = loopback_address(source, port, length);
    const int fd = ::socket(to.ss_family, type | SOCK_CLOEXEC, 0);
    // On a datagram socket this sends nothing; it fixes the peer, so plain `send` works later. On
    // TCP the kernel can complete the handshake before the service accepts, so a refused client
    // may well connect here and see the close only when it reads.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whatever arrives until the peer closes or `timeout` passes; `closed` says which.
std::string read_all(int fd, std::chrono::milliseconds timeout, bool& closed) {
    std::string got;
    closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts anew for each read: it limits the silence between pieces, not the
        // whole call. With `closed` still false, the caller can tell silence from a close.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return got;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset. Both count as
        // closed, because a peer that closes with our bytes still unread may reset the connection.
        if (n <= 0) {
            closed = true;
            return got;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// "answered", "no answer", "closed" or "HTTP <status>": what one query met.
std::string udp_outcome(Source source, std::uint16_t port, const Bytes& query) {
    const int fd = connected(source, SOCK_DGRAM, port);
    if (fd < 0) return "no socket";
    (void)::send(fd, query.data(), query.size(), 0);
    pollfd p{fd, POLLIN, 0};
    // Refused datagrams get nothing at all; an answer comes in milliseconds.
    const bool answered = ::poll(&p, 1, 700) > 0;
    ::close(fd);
    return answered ? "answered" : "no answer";
}

std::string tcp_outcome(Source source, std::uint16_t port, const Bytes& query) {
    const int fd = connected(source, SOCK_STREAM, port);
    if (fd < 0) return "no connection";
    // DNS over TCP puts the message length in front as two bytes, high byte first: a 300-byte
    // query starts with 0x01 0x2c.
    std::string framed{static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xff)};
    framed.append(query.begin(), query.end());
    (void)::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    const std::string got = read_all(fd, 5s, closed);
    ::close(fd);
    // Two bytes would be the length prefix alone, so only something longer counts as an answer.
    if (got.size() > 2) return "answered";
    return closed ? "closed" : "no answer";
}

std::string doh_outcome(Source source, std::uint16_t port, const Bytes& query) {
    const int fd = connected(source, SOCK_STREAM, port);
    if (fd < 0) return "no connection";
    std::string request = post_request(query);
    // The field goes right after the request line, past its CRLF. It makes the server close once
    // it has answered, so `read_all` ends at the close instead of waiting out its 5 s.
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string got = read_all(fd, 5s, closed);
    ::close(fd);
    if (!got.starts_with("HTTP/1.1 ")) return closed ? "closed" : "no answer";
    // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
    return "HTTP " + got.substr(9, 3);
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each case starts its own service with its own allow list and tries all three front ends from
// both addresses, then reads the log. Both come from one process, because the single WARN per
// client is counted across front ends.
TEST(AccessControl, EveryFrontEndFromBothLoopbacks) {
    struct Case {
        const char* what;
        std::string allow;  // the TOML value; empty: the key is absent
        bool v4_served;
        bool v6_served;
    };
    const Case cases[] = {
        {"the default list", "", true, true},
        {"a list without loopback", R"(["10.0.0.0/8", "fd00::/8"])", false, false},
        {"IPv4 loopback alone", R"(["127.0.0.0/8"])", true, false},
        {"IPv6 loopback alone (IPv4 through the dual-stack socket stays out)", R"(["::1"])", false, true},
        {"everyone", R"(["0.0.0.0/0", "::/0"])", true, true},
    };
    ScriptedUpstream up;
    const Bytes query = make_query(5, "allow.example");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t dns_port = free_port();
        const std::uint16_t http_port = free_port();
        // "x" only holds the place of the DNS listen address; it is swapped below for a list of
        // two, quotes included, hence the length 3.
        std::string config = make_config("[::]:" + std::to_string(http_port), "x", {{"echo", up.url()}});
        const std::string dns_listen =
            R"(["127.0.0.1:)" + std::to_string(dns_port) + R"(", "[::1]:)" + std::to_string(dns_port) + R"("])";
        config.replace(config.find(R"("x")"), 3, dns_listen);
        // A TOML key belongs to the table above it, so the line has to go in before the `[dns]`
        // header and not at the end of the text.
        if (!c.allow.empty()) config.replace(config.find("\n[dns]"), 0, "\nallow = " + c.allow);
        // Debug output for the access target is needed because refusals after a client's first are
        // counted below at that level.
        ServiceProcess service{config, "info,zelvane::access=debug"};
        ASSERT_TRUE(service.wait_for(" zelvane: listening addr=[::]:" + std::to_string(http_port))) << service.output();
        // All four DNS listeners must be up before the first query; otherwise a socket not yet
        // open would look like a refusal.
        for (const char* host : {"127.0.0.1:", "[::1]:"}) {
            for (const char* kind : {"UDP", "TCP"}) {
                ASSERT_TRUE(service.wait_for(std::string{kind} + " DNS listener started addr=" + host +
                                             std::to_string(dns_port)))
                    << service.output();
            }
        }

        for (const auto source : {Source::v4, Source::v6}) {
            // Picks the column for this source; the three outcomes below then have to agree with
            // it.
            const bool served = source == Source::v4 ? c.v4_served : c.v6_served;
            SCOPED_TRACE(source == Source::v4 ? "from 127.0.0.1" : "from ::1");
            EXPECT_EQ(udp_outcome(source, dns_port, query), served ? "answered" : "no answer");
            EXPECT_EQ(tcp_outcome(source, dns_port, query), served ? "answered" : "closed");
            EXPECT_EQ(doh_outcome(source, http_port, query), served ? "HTTP 200" : "closed");
        }

        // Three front ends, one WARN per client; the other refusals at DEBUG.
        // Each front end logs from its own thread, and DEBUG lines wait in
        // that thread's buffer for a moment: wait for every one of them.
        for (const auto& [from, served] : {std::pair{"127.0.0.1", c.v4_served}, std::pair{"::1", c.v6_served}}) {
            for (const char* front : {"udp", "tcp", "doh"}) {
                // For a served client there is no refusal to wait for, so the check passes without
                // calling `wait_for`.
                EXPECT_TRUE(served || service.wait_for(std::string{"from="} + from + " front=" + front));
            }
        }
        // Taken after the waits above, so the counts see a log that already holds the refusals.
        const std::string out = service.output();
        const std::string refused = " zelvane::access: refused a client outside the allow list from=";
        for (const auto& [from, served] : {std::pair{"127.0.0.1", c.v4_served}, std::pair{"::1", c.v6_served}}) {
            // The space after the address ends the match there, so a longer address with the same
            // beginning is not counted.
            EXPECT_EQ(count(out, " WARN" + refused + from + " "), served ? 0u : 1u) << out;
            // Three refusals, one per front end, less the one at WARN leave two.
            EXPECT_EQ(count(out, "DEBUG" + refused + from + " "), served ? 0u : 2u) << out;
        }
    }
}

}  // namespace
}  // namespace zelvane::test
