// What one client can take from the others, through the real binary on
// loopback (127.0.0.1 and 127.0.0.2 are two clients): its share of each
// front's connections, the TLS handshakes in progress, the DoH port's door
// for clients outside the allow list, and the metrics listener under clients
// that dribble header bytes.
#include "../http/raw_client.hpp"
#include "../metrics/exposition.hpp"
#include "core/base64.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"
#include "test_pki.hpp"
#include "tls_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A TCP connection to 127.0.0.1:`port` from 127.0.0.`host`, or -1.
int connect_from(unsigned host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    const sockaddr_in to = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the peer sent before closing, or nullopt when it was still open after
// `timeout`.
std::optional<std::string> bytes_until_close(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The start of a ClientHello (a record announcing 512 bytes), and no more.
const std::string k_partial_hello{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x5a\x5a", 14};

struct Sockets {
    std::vector<int> fds;
    Sockets() = default;
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    ~Sockets() { clear(); }
    void clear() {
        for (const int fd : fds) ::close(fd);
        fds.clear();
    }
};

// Enough descriptors for this process's clients; false when the hard limit
// is too low.
bool raise_descriptors(rlim_t wanted) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= wanted) return true;
    if (r.rlim_max < wanted) return false;
    r.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// The TLS service, asked per front.
class ShareService : public TlsService {
public:
    explicit ShareService(const std::string& server_keys, DescriptorLimits limits = {})
        : TlsService{server_keys, "info", limits} {}

    std::uint16_t port(const std::string& front) const {
        return front == "tcp" ? dns_port() : front == "dot" ? dot_port() : doh_port();
    }
    // Whether 127.0.0.1 gets an answer on `front` within a few seconds.
    bool answers(const std::string& front) const {
        const std::string ca = TestPki::get().ca_file();
        if (front == "tcp") return tcp_query(dns_port(), make_query(7, "other.example"), 3s).has_value();
        if (front == "dot") {
            return run_command("timeout 5 kdig @127.0.0.1 -p " + std::to_string(dot_port()) +
                               " +retry=0 +time=3 +tls +tls-ca=" + ca + " +tls-hostname=localhost other.example A 2>&1")
                       .find("status: NOERROR") != std::string::npos;
        }
        return run_command("timeout 5 curl -sS --cacert " + ca + " https://localhost:" + std::to_string(doh_port()) +
                           "/health 2>&1") == "ok";
    }
};

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits until `series` in a scrape satisfies `ok` (for closes that happen on
// the server's workers a moment after the accept that caused them).
template <typename Ok>
double settle(const ShareService& service, const std::string& series, Ok ok) {
    double value = -1;
    for (int i = 0; i < 50; ++i) {
        value = service.scrape()[series];
        if (ok(value)) break;
        std::this_thread::sleep_for(50ms);
    }
    return value;
}

TEST(ClientShare, ConnectionsPastTheShareCloseTheClientsOldestAndOthersAreServed) {
    constexpr std::size_t k_share = 8;
    constexpr std::size_t k_held = 40;
    ShareService service{"max_connections_per_client = " + std::to_string(k_share) + "\n"};
    for (const std::string front : {"tcp", "dot", "doh"}) {
        SCOPED_TRACE(front);
        // Each waits in its handshake, or on a query's second length byte.
        const std::string opening = front == "tcp" ? std::string{"\x00", 1} : k_partial_hello;
        Sockets held;
        for (std::size_t i = 0; i < k_held; ++i) {
            const int fd = connect_from(2, service.port(front));
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(send_all(fd, opening));
            held.fds.push_back(fd);
        }
        const auto began = Clock::now();
        EXPECT_TRUE(service.answers(front));
        EXPECT_LT(Clock::now() - began, 3s);

        const std::string open = "zelvane_connections_open{front=\"" + front + "\"}";
        EXPECT_LE(settle(service, open, [](double v) { return v <= k_share; }), k_share);
        EXPECT_EQ(
            service
                .scrape()["zelvane_client_connections_limited_total{front=\"" + front + "\",action=\"closed_oldest\"}"],
            k_held - k_share);
        // The oldest went, the newest are still held.
        EXPECT_EQ(bytes_until_close(held.fds.front(), 1s), "");
        EXPECT_EQ(bytes_until_close(held.fds.back(), 100ms), std::nullopt);
    }
    // One WARN for the client, whichever fronts it filled.
    EXPECT_EQ(count(service.output(), " WARN zelvane::access: client at its connection share from=127.0.0.2 "), 1u)
        << service.output();
    EXPECT_NE(service.output().find("client at its connection share from=127.0.0.2 front=tcp action=closed_oldest\n"),
              std::string::npos);
}

// A GET of `query` on stream 1 over h2c with prior knowledge: the preface,
// empty SETTINGS, one HEADERS frame (HPACK: indexed :method GET and :scheme
// http, literal :path and :authority) that ends the stream.
std::string h2c_get(const Bytes& query) {
    std::string dns = base64::encode({reinterpret_cast<const char*>(query.data()), query.size()});
    for (char& c : dns) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!dns.empty() && dns.back() == '=') dns.pop_back();
    const std::string path = "/dns-query?dns=" + dns;
    std::string block = "\x82\x86";
    block += '\x44';
    block += static_cast<char>(path.size());
    block += path;
    block += "\x41\x01t";
    std::string frames{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33};
    frames += {'\0', '\0', static_cast<char>(block.size()), '\x01', '\x05', '\0', '\0', '\0', '\x01'};
    return frames + block;
}

// Each client (127.0.0.2, .3, .4) fills its share with queries the upstream
// holds: its next connection is refused, while its busy ones stay and other
// clients still connect.
TEST(ClientShare, AtTheShareWithEveryConnectionBusyTheNewOneIsRefused) {
    constexpr std::size_t k_share = 4;
    ScriptedUpstream up;
    up.set_default({.delay_head = 1500ms});
    const std::uint16_t dns_port = free_port();
    std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), {{"slow", up.url()}});
    config.insert(config.find("[dns]"), "max_connections_per_client = " + std::to_string(k_share) + "\n");
    ServiceProcess service{config};
    const std::uint16_t doh_port = service.http_port();
    ASSERT_TRUE(service.wait_for("TCP DNS listener started")) << service.output();

    const Bytes query = make_query(9, "busy.example");
    std::string framed{static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xff)};
    framed.append(query.begin(), query.end());
    struct Case {
        const char* front;
        unsigned host;
        std::uint16_t port;
        std::string request;
    };
    const Case cases[] = {
        {"tcp", 2, dns_port, framed},
        {"doh", 3, doh_port, post_request(query)},
        {"doh", 4, doh_port, h2c_get(query)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 4));
        Sockets busy;
        const std::size_t asked = up.request_count();
        for (std::size_t i = 0; i < k_share; ++i) {
            busy.fds.push_back(connect_from(c.host, c.port));
            EXPECT_TRUE(send_all(busy.fds.back(), c.request));
        }
        for (int i = 0; i < 100 && up.request_count() < asked + k_share; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(up.request_count(), asked + k_share);

        const int refused = connect_from(c.host, c.port);
        EXPECT_EQ(bytes_until_close(refused, 1s), "");
        ::close(refused);
        // Another client is not held to this one's share.
        const int other = connect_from(1, c.port);
        EXPECT_EQ(bytes_until_close(other, 200ms), std::nullopt);
        ::close(other);
        for (const int fd : busy.fds) EXPECT_EQ(bytes_until_close(fd, 50ms), std::nullopt);
        EXPECT_TRUE(service.wait_for(" WARN zelvane::access: client at its connection share from=127.0.0." +
                                         std::to_string(c.host) + " front=" + c.front + " action=refused\n",
                                     1s))
            << service.output();
    }
}

// With share 0 there is no per-client cap; the handshake cap alone holds a
// client with more than a front's worth of ClientHellos begun.
TEST(ClientShare, TlsHandshakesInProgressStopAtTheCapOldestFirst) {
    constexpr std::size_t k_cap = 1024;
    constexpr std::size_t k_begun = 1200;
    if (!raise_descriptors(k_begun + 200)) GTEST_SKIP() << "needs " << k_begun + 200 << " descriptors";
    ShareService service{"max_connections_per_client = 0\n", DescriptorLimits{.soft = 20'000, .hard = 20'000}};
    for (const std::string front : {"dot", "doh"}) {
        SCOPED_TRACE(front);
        Sockets held;
        for (std::size_t i = 0; i < k_begun; ++i) {
            const int fd = connect_from(2, service.port(front));
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(send_all(fd, k_partial_hello));
            held.fds.push_back(fd);
        }
        EXPECT_TRUE(service.answers(front));
        const std::string dropped = "zelvane_tls_handshakes_dropped_total{front=\"" + front + "\"}";
        // kdig and curl may take a handshake's place too.
        EXPECT_GE(settle(service, dropped, [](double v) { return v >= k_begun - k_cap; }), k_begun - k_cap);
        EXPECT_LE(
            settle(service, "zelvane_connections_open{front=\"" + front + "\"}", [](double v) { return v <= k_cap; }),
            k_cap);
        EXPECT_EQ(bytes_until_close(held.fds.front(), 1s), "");
        EXPECT_EQ(bytes_until_close(held.fds.back(), 100ms), std::nullopt);
    }
}

// Outside the allow list (127.0.0.3 here), a DoH connection is closed before
// anything is read from it or TLS starts, whatever it opens with, and never
// counts as open.
TEST(ClientShare, OutsidersAreClosedAtAcceptOnTheDohPort) {
    const std::string allow = "allow = [\"127.0.0.1\", \"127.0.0.2\"]\n";
    ShareService tls{allow};
    ScriptedUpstream up;
    std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(free_port()), {{"u", up.url()}});
    config.insert(config.find("[dns]"), allow);
    ServiceProcess plain{config};
    const std::uint16_t plain_port = plain.http_port();
    ASSERT_NE(plain_port, 0) << plain.output();

    struct Case {
        const char* what;
        bool over_tls;
        std::string opening;
    };
    const Case cases[] = {
        {"HTTP/1.1", false, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"h2c with prior knowledge", false, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
        {"TLS", true, k_partial_hello},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t port = c.over_tls ? tls.port("doh") : plain_port;
        Sockets outsiders;
        for (int i = 0; i < 20; ++i) {
            const int fd = connect_from(3, port);
            ASSERT_GE(fd, 0);
            (void)send_all(fd, c.opening);
            outsiders.fds.push_back(fd);
        }
        for (const int fd : outsiders.fds) EXPECT_EQ(bytes_until_close(fd, 2s), "");
        // The same bytes from inside are served.
        const int inside = connect_from(2, port);
        EXPECT_TRUE(send_all(inside, c.opening));
        const auto got = bytes_until_close(inside, 300ms);
        EXPECT_TRUE(!got || !got->empty());
        ::close(inside);
    }
    // Counted against nothing while they were held.
    EXPECT_EQ(tls.scrape()["zelvane_connections_open{front=\"doh\"}"], 0);
    EXPECT_EQ(tls.scrape()["zelvane_queries_total{front=\"doh\",outcome=\"refused\",route=\"default\"}"], 20);
    EXPECT_TRUE(
        plain.wait_for(" WARN zelvane::access: refused a client outside the allow list from=127.0.0.3 front=doh", 1s))
        << plain.output();
}

// Sixteen and more clients that send header bytes slowly: the one at the
// cap's edge makes way for a new connection, scrapes go on, and each slow
// one is closed at the listener's 5-second header deadline.
TEST(ClientShare, MetricsListenerScrapesWhileSlowClientsDribbleHeaders) {
    ShareService service{""};
    const std::string out = service.output();
    const std::string started = " zelvane: metrics listener started addr=127.0.0.1:";
    const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(started) + started.size())));

    Sockets slow;
    const auto opened = Clock::now();
    for (int i = 0; i < 20; ++i) {
        slow.fds.push_back(connect_from(2, port));
        EXPECT_TRUE(send_all(slow.fds.back(), "GET /metrics HTTP/1.1\r\n"));
    }
    std::atomic<bool> done{false};
    std::thread dribble{[&] {
        while (!done) {
            for (const int fd : slow.fds) (void)::send(fd, "X", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(500ms);
        }
    }};
    for (int i = 0; i < 5; ++i) {
        const auto began = Clock::now();
        EXPECT_FALSE(service.scrape().empty()) << i;
        EXPECT_LT(Clock::now() - began, 1s) << i;
        std::this_thread::sleep_for(200ms);
    }
    // The last slow ones were never pushed out; the deadline ends them.
    const int last = slow.fds.back();
    EXPECT_TRUE(bytes_until_close(last, 7s).has_value());
    const auto waited = Clock::now() - opened;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 7s);
    done = true;
    dribble.join();
}

}  // namespace
}  // namespace zelvane::test
