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
#include "tls_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int k_rate = 5;
constexpr int k_burst = 8;

std::string read_file(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// What each of `k_burst` queries met, in the order sent: 'A' answered, 'L'
// limited (dropped, REFUSED, 429), '?' anything else.
using Outcomes = std::string;

// `sent`: when the last datagram left, for the time the burst took.
Outcomes udp_burst(const char* source, std::uint16_t port, std::chrono::steady_clock::time_point& sent) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return "no bind";
    const sockaddr_in to = loopback(port);
    for (int id = 0; id < k_burst; ++id) {
        const Bytes q = make_query(static_cast<std::uint16_t>(id), "udp.example");
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    sent = std::chrono::steady_clock::now();
    // Relayed concurrently, so answered in any order; a dropped datagram
    // never is, and an answer comes in milliseconds.
    Outcomes met(k_burst, 'L');
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0) {
        std::uint8_t buf[512];
        if (::recv(fd, buf, sizeof buf, 0) < 2) continue;
        const std::size_t id = (std::size_t{buf[0]} << 8) | buf[1];
        if (id < met.size()) met[id] = 'A';
    }
    ::close(fd);
    return met;
}

// The statuses a DNS client printed, in order.
Outcomes statuses(const std::string& out) {
    Outcomes met;
    for (auto at = out.find("status: "); at != std::string::npos; at = out.find("status: ", at + 1)) {
        const std::string status = out.substr(at + 8, 7);
        met += status == "NOERROR" ? 'A' : status == "REFUSED" ? 'L' : '?';
    }
    return met;
}

// The status codes curl printed, in order.
Outcomes codes(const std::string& out) {
    Outcomes met;
    for (std::size_t at = 0; at + 3 <= out.size(); at += 4) {
        const std::string code = out.substr(at, 3);
        met += code == "200" ? 'A' : code == "429" ? 'L' : '?';
    }
    return met;
}

std::string names(const std::string& front) {
    std::string list;
    for (int i = 0; i < k_burst; ++i) list += " q" + std::to_string(i) + "." + front + ".example";
    return list;
}

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvane-rate-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        service_ = std::make_unique<TlsService>("rate_limit = " + std::to_string(k_rate) + "\n",
                                                "info,zelvane::ratelimit=debug");
        ASSERT_FALSE(HasFailure());
        dns_port_ = service_->dns_port();
        dot_port_ = service_->dot_port();
        doh_port_ = service_->doh_port();
    }
    void TearDown() override {
        service_->process().signal(SIGTERM);
        EXPECT_EQ(service_->process().wait_exit(10s), 0) << service_->output();
        fs::remove_all(dir_);
    }

    Outcomes dig_tcp(const char* source) const {
        return statuses(run_command("timeout 10 dig @127.0.0.1 -p " + std::to_string(dns_port_) + " -b " + source +
                                    " +tcp +tries=1 +time=3" + names("tcp") + " 2>&1"));
    }
    Outcomes kdig_tls(const char* source) const {
        return statuses(run_command("timeout 10 kdig @127.0.0.1 -p " + std::to_string(dot_port_) + " -b " + source +
                                    " +retry=0 +time=3 +tls +keepopen +tls-ca=" + TestPki::get().ca_file() +
                                    " +tls-hostname=localhost" + names("dot") + " 2>&1"));
    }
    // A burst of GETs on one connection; each body in body_path(source, i),
    // every head in head_path(source).
    Outcomes curl_doh(const char* source, const char* http) const {
        const std::string url =
            "'https://localhost:" + std::to_string(doh_port_) + "/dns-query?dns=" + doh_param() + "'";
        std::string urls;
        for (int i = 0; i < k_burst; ++i) urls += " -o " + body_path(source, i) + " " + url;
        return codes(run_command("timeout 10 curl -sS " + std::string{http} + " --interface " + source +
                                 " --resolve localhost:" + std::to_string(doh_port_) + ":127.0.0.1 --cacert " +
                                 TestPki::get().ca_file() + " -D " + head_path(source) + " -w '%{http_code} '" + urls +
                                 " 2>&1"));
    }
    std::string body_path(const char* source, int i) const {
        return (dir_ / (std::string{source} + "-" + std::to_string(i))).string();
    }
    std::string head_path(const char* source) const { return (dir_ / (std::string{source} + ".head")).string(); }
    static std::string doh_param() {
        const Bytes q = make_query(0, "doh.example");
        std::string b64 = base64::encode({reinterpret_cast<const char*>(q.data()), q.size()});
        for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
        return b64;
    }
    Series scrape() const { return service_->scrape(); }

    fs::path dir_;
    std::unique_ptr<TlsService> service_;
    std::uint16_t dns_port_ = 0;
    std::uint16_t dot_port_ = 0;
    std::uint16_t doh_port_ = 0;
};

TEST_F(RateLimit, EachFrontOverTheRate) {
    struct Case {
        const char* what;
        const char* source;
        const char* front;
        // Sets `done` to when the last query left, when that is before it returns.
        std::function<Outcomes(const char*, std::chrono::steady_clock::time_point& done)> burst;
    };
    const Case cases[] = {
        {"UDP: the rest dropped, no answer", "127.0.0.2", "udp",
         [&](const char* s, auto& done) { return udp_burst(s, dns_port_, done); }},
        {"TCP (dig): REFUSED", "127.0.0.3", "tcp", [&](const char* s, auto&) { return dig_tcp(s); }},
        {"DoT (kdig, one connection): REFUSED", "127.0.0.4", "dot", [&](const char* s, auto&) { return kdig_tls(s); }},
        {"DoH over HTTP/1.1 (curl): 429", "127.0.0.5", "doh",
         [&](const char* s, auto&) { return curl_doh(s, "--http1.1"); }},
        {"DoH over HTTP/2 (curl): 429", "127.0.0.6", "doh",
         [&](const char* s, auto&) { return curl_doh(s, "--http2"); }},
    };
    const Series before = scrape();
    std::map<std::string, int> limited;
    std::map<std::string, int> answered;
    std::map<std::string, int> over_rate;  // by source
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point done{};
        const Outcomes met = c.burst(c.source, done);
        const auto took =
            (done == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : done) - start;
        // The burst, then nothing; a slow run may have earned a query back
        // for each fifth of a second it took.
        const auto served = static_cast<int>(std::min(met.find_first_not_of('A'), met.size()));
        const auto earned = static_cast<int>(k_rate * std::chrono::duration<double>(took).count());
        EXPECT_EQ(met, std::string(static_cast<std::size_t>(served), 'A') + std::string(k_burst - served, 'L'));
        EXPECT_GE(served, k_rate) << met;
        EXPECT_LE(served, k_rate + earned) << met;
        answered[c.front] += served;
        limited[c.front] += k_burst - served;
        over_rate[c.source] = k_burst - served;
    }

    // The last 429 of each DoH burst as curl read it.
    for (const char* source : {"127.0.0.5", "127.0.0.6"}) {
        SCOPED_TRACE(source);
        std::string heads = read_file(head_path(source));
        for (char& ch : heads) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::string last = heads.substr(heads.rfind("http/"));
        EXPECT_TRUE(last.starts_with("http/1.1 429 too many requests\r\n") || last.starts_with("http/2 429 \r\n"))
            << last;
        EXPECT_NE(last.find("\r\ncontent-type: text/plain; charset=utf-8\r\n"), std::string::npos) << last;
        EXPECT_NE(last.find("\r\nretry-after: 1\r\n"), std::string::npos) << last;
        EXPECT_EQ(read_file(body_path(source, k_burst - 1)), "query rate limit exceeded");
    }

    const Series after = scrape();
    const auto moved = [&](const char* front, const char* outcome) {
        const std::string key =
            std::string{"zelvane_queries_total{front=\""} + front + "\",outcome=\"" + outcome + "\",route=\"default\"}";
        return after.at(key) - (before.contains(key) ? before.at(key) : 0);
    };
    for (const char* front : {"udp", "tcp", "dot", "doh"}) {
        SCOPED_TRACE(front);
        EXPECT_EQ(moved(front, "ratelimited"), limited[front]);
        EXPECT_EQ(moved(front, "answered"), answered[front]);
    }

    // One WARN per client, its other queries over the rate at DEBUG.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string from = std::string{"from="} + c.source + " front=" + c.front;
        const std::string warn =
            " WARN zelvane::ratelimit: client over its query rate limit " + from + " rate_limit=5\n";
        const std::string debug = "DEBUG zelvane::ratelimit: query over the client's rate limit " + from + "\n";
        const std::size_t debugs = static_cast<std::size_t>(over_rate[c.source] - 1);
        // The log reaches us through a pipe, a little after the answers.
        for (int i = 0; i < 100 && count(service_->output(), debug) < debugs; ++i) std::this_thread::sleep_for(20ms);
        const std::string out = service_->output();
        EXPECT_EQ(count(out, warn), 1u) << out;
        EXPECT_EQ(count(out, debug), debugs) << out;
    }
}

}  // namespace
}  // namespace zelvane::test
