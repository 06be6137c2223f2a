// The per-client query rate at every front end of the real binary, driven by
// real clients where there is one (dig, kdig, curl) and each from a loopback
// address of its own, so that each meets a full bucket: a burst past the
// rate gets its first `rate` queries answered and the rest dropped (UDP),
// REFUSED (TCP, DoT) or 429 (DoH, HTTP/1.1 and HTTP/2); the metrics count
// them, and each client gets one WARN.
#include "../http/raw_client.hpp"
#include "../metrics/exposition.hpp"
#include "core/base64.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int k_rate = 5;
constexpr int k_burst = 8;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The IDs of the answers to `k_burst` datagrams sent at once from `source`,
// in order (they are relayed concurrently).
std::string udp_burst(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return "no bind";
    const sockaddr_in to = loopback(port);
    for (int id = 1; id <= k_burst; ++id) {
        const Bytes q = make_query(static_cast<std::uint16_t>(id), "udp.example");
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::set<int> ids;
    pollfd p{fd, POLLIN, 0};
    // Answers come in milliseconds; a dropped datagram never does.
    while (::poll(&p, 1, 1000) > 0) {
        std::uint8_t buf[512];
        if (::recv(fd, buf, sizeof buf, 0) >= 2) ids.insert((buf[0] << 8) | buf[1]);
    }
    ::close(fd);
    std::string text;
    for (const int id : ids) text += std::to_string(id) + " ";
    return text;
}

// "NOERROR"s and "REFUSED"s as a client printed them, in order.
std::string statuses(const std::string& out) {
    std::string s;
    for (auto at = out.find("status: "); at != std::string::npos; at = out.find("status: ", at + 1)) {
        s += out.substr(at + 8, 7) + " ";
    }
    return s;
}

std::string names(const std::string& front) {
    std::string list;
    for (int i = 0; i < k_burst; ++i) list += " q" + std::to_string(i) + "." + front + ".example";
    return list;
}

std::string repeated(const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += word + " ";
    return s;
}

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvane-rate-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const auto pair = TestPki::get().leaf(TestCert::Good);
        std::ofstream{dir_ / "cert.pem"} << pair.cert_pem;
        std::ofstream{dir_ / "key.pem"} << pair.key_pem;
        dns_port_ = free_port();
        dot_port_ = free_port();
        std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port_), {{"u", up_.url()}});
        config.insert(config.find("[dns]"), "rate_limit = " + std::to_string(k_rate) + "\ntls_certificate = \"" +
                                                (dir_ / "cert.pem").string() + "\"\ntls_private_key = \"" +
                                                (dir_ / "key.pem").string() + "\"\n");
        config += "[dot]\nlisten = \"127.0.0.1:" + std::to_string(dot_port_) + "\"\n";
        config += "[metrics]\nlisten = \"127.0.0.1:0\"\n";
        service_ = std::make_unique<ServiceProcess>(config, "info,zelvane::ratelimit=debug");
        doh_port_ = service_->http_port();
        const std::string started = " zelvane: metrics listener started addr=127.0.0.1:";
        ASSERT_TRUE(service_->wait_for(started)) << service_->output();
        ASSERT_TRUE(service_->wait_for("TCP DNS listener started addr=127.0.0.1:" + std::to_string(dot_port_)))
            << service_->output();
        ASSERT_TRUE(service_->wait_for("UDP DNS listener started addr=127.0.0.1:" + std::to_string(dns_port_)))
            << service_->output();
        const std::string out = service_->output();
        metrics_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(started) + started.size())));
    }
    void TearDown() override {
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait_exit(10s), 0) << service_->output();
        fs::remove_all(dir_);
    }

    std::string dig_tcp(const char* source) const {
        return statuses(run_command("timeout 10 dig @127.0.0.1 -p " + std::to_string(dns_port_) + " -b " + source +
                                    " +tcp +tries=1 +time=3" + names("tcp") + " 2>&1"));
    }
    std::string kdig_tls(const char* source) const {
        return statuses(run_command("timeout 10 kdig @127.0.0.1 -p " + std::to_string(dot_port_) + " -b " + source +
                                    " +retry=0 +time=3 +tls +keepopen +tls-ca=" + TestPki::get().ca_file() +
                                    " +tls-hostname=localhost" + names("dot") + " 2>&1"));
    }
    // Status codes and content types of a burst of GETs on one connection.
    std::string curl_doh(const char* source, const char* http) const {
        const std::string url =
            "'https://localhost:" + std::to_string(doh_port_) + "/dns-query?dns=" + doh_param() + "'";
        std::string urls;
        for (int i = 0; i < k_burst; ++i) urls += " -o /dev/null " + url;
        return run_command("timeout 10 curl -sS " + std::string{http} + " --interface " + source +
                           " --resolve localhost:" + std::to_string(doh_port_) + ":127.0.0.1 --cacert " +
                           TestPki::get().ca_file() + " -w '%{http_code} '" + urls + " 2>&1");
    }
    static std::string doh_param() {
        const Bytes q = make_query(0, "doh.example");
        std::string b64 = base64::encode({reinterpret_cast<const char*>(q.data()), q.size()});
        for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
        return b64;
    }
    Series scrape() const {
        RawClient client{metrics_port_};
        client.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto res = client.read_response();
        return res ? parse_exposition(res->body) : Series{};
    }

    fs::path dir_;
    ScriptedUpstream up_;
    std::unique_ptr<ServiceProcess> service_;
    std::uint16_t dns_port_ = 0;
    std::uint16_t dot_port_ = 0;
    std::uint16_t doh_port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

TEST_F(RateLimit, EachFrontOverTheRate) {
    const std::string served = repeated("NOERROR", k_rate);
    const std::string refused = repeated("REFUSED", k_burst - k_rate);
    struct Case {
        const char* what;
        const char* source;
        const char* front;
        std::function<std::string(const char*)> burst;
        std::string expected;
    };
    const Case cases[] = {
        {"UDP: the rest dropped, no answer", "127.0.0.2", "udp", [&](const char* s) { return udp_burst(s, dns_port_); },
         "1 2 3 4 5 "},
        {"TCP (dig): REFUSED", "127.0.0.3", "tcp", [&](const char* s) { return dig_tcp(s); }, served + refused},
        {"DoT (kdig, one connection): REFUSED", "127.0.0.4", "dot", [&](const char* s) { return kdig_tls(s); },
         served + refused},
        {"DoH over HTTP/1.1 (curl): 429", "127.0.0.5", "doh", [&](const char* s) { return curl_doh(s, "--http1.1"); },
         repeated("200", k_rate) + repeated("429", 3)},
        {"DoH over HTTP/2 (curl): 429", "127.0.0.6", "doh", [&](const char* s) { return curl_doh(s, "--http2"); },
         repeated("200", k_rate) + repeated("429", 3)},
    };
    const Series before = scrape();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.burst(c.source), c.expected);
    }

    // The 429 as a client reads it.
    const std::string shown = run_command(
        "timeout 10 curl -sS -i --http1.1 --interface 127.0.0.5 --resolve localhost:" + std::to_string(doh_port_) +
        ":127.0.0.1 --cacert " + TestPki::get().ca_file() + " 'https://localhost:" + std::to_string(doh_port_) +
        "/dns-query?dns=" + doh_param() + "' 2>&1");
    EXPECT_TRUE(shown.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << shown;
    EXPECT_NE(shown.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\nRetry-After: 1\r\n"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\n\r\nquery rate limit exceeded")) << shown;

    const Series after = scrape();
    const auto moved = [&](const char* front, const char* outcome) {
        const std::string key =
            std::string{"zelvane_queries_total{front=\""} + front + "\",outcome=\"" + outcome + "\"}";
        return after.at(key) - (before.contains(key) ? before.at(key) : 0);
    };
    for (const char* front : {"udp", "tcp", "dot"}) {
        SCOPED_TRACE(front);
        EXPECT_EQ(moved(front, "ratelimited"), k_burst - k_rate);
        EXPECT_EQ(moved(front, "answered"), k_rate);
    }
    EXPECT_EQ(moved("doh", "ratelimited"), 2 * (k_burst - k_rate) + 1);
    EXPECT_EQ(moved("doh", "answered"), 2 * k_rate);

    // One WARN per client, the other queries over the rate at DEBUG.
    const std::string out = service_->output();
    for (const auto& c : cases) {
        const std::string from = std::string{"from="} + c.source + " front=" + c.front;
        const std::string warn =
            " WARN zelvane::ratelimit: client over its query rate limit " + from + " rate_limit=5\n";
        const std::string debug = "DEBUG zelvane::ratelimit: query over the client's rate limit " + from + "\n";
        EXPECT_EQ(count(out, warn), 1u) << c.source << "\n" << out;
        EXPECT_EQ(count(out, debug), c.source == std::string{"127.0.0.5"} ? 3u : 2u) << c.source;
    }
}

}  // namespace
}  // namespace zelvane::test
