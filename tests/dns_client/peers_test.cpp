// The client against real resolvers on loopback, answering from local data
// only: unbound over UDP, TCP and DoT (its tls-service-key with a leaf of the
// tests' CA), and dnsmasq over UDP and TCP as a home router would.
#include "child_process.hpp"
#include "dns_client/client.hpp"
#include "dns_client/match.hpp"
#include "helpers.hpp"
#include "run_task.hpp"
#include "scripted_upstream.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvane::dns_client::test {
namespace {

using namespace std::chrono_literals;
using zelvane::test::ChildOptions;
using zelvane::test::ChildProcess;
using zelvane::test::free_port;
using zelvane::test::make_query;
using zelvane::test::run_command;
using zelvane::test::run_task;

bool installed(const char* tool) { return !run_command(std::string{"command -v "} + tool).empty(); }

bool answers(std::uint16_t port, const char* name) {
    return run_command("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=1 " + name + " A")
               .find("192.0.2.") != std::string::npos;
}

// One TXT RRset far past 512 bytes: a query without EDNS gets it truncated
// over UDP.
std::string big_txt_lines() {
    std::string out;
    for (int i = 0; i < 24; ++i) {
        out += "  local-data: \"big.zelvane.test. 300 IN TXT \\\"record " + std::to_string(i) +
               " of a set too large for a 512-byte datagram\\\"\"\n";
    }
    return out;
}

class Unbound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!installed("unbound")) return;
        dir_ = std::filesystem::temp_directory_path() / ("zelvane-dnsclient-unbound-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const auto leaf = zelvane::test::TestPki::get().leaf(zelvane::test::TestCert::Good);
        std::ofstream{dir_ / "cert.pem"} << leaf.cert_pem;
        std::ofstream{dir_ / "key.pem"} << leaf.key_pem;
        // Tickets, so that a client can resume: unbound issues none without keys.
        std::ofstream{dir_ / "ticket.key"} << std::string(80, 'k');
        plain_ = free_port();
        tls_ = free_port();
        std::ofstream{dir_ / "unbound.conf"}
            << "server:\n  interface: 127.0.0.1@" << plain_ << "\n  interface: 127.0.0.1@" << tls_
            << "\n  tls-port: " << tls_ << "\n  tls-service-key: \"" << (dir_ / "key.pem").string()
            << "\"\n  tls-service-pem: \"" << (dir_ / "cert.pem").string() << "\"\n  tls-session-ticket-keys: \""
            << (dir_ / "ticket.key").string()
            << "\"\n  num-threads: 1\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n"
               "  verbosity: 1\n  module-config: \"iterator\"\n  local-zone: \"zelvane.test.\" static\n"
               "  local-data: \"a.zelvane.test. 300 IN A 192.0.2.7\"\n"
            << big_txt_lines();
        unbound_ = new ChildProcess{
            ChildOptions{.argv = {"unbound", "-d", "-c", (dir_ / "unbound.conf").string()}, .capture_stderr = true}};
        for (int i = 0; i < 50 && !answers(plain_, "a.zelvane.test"); ++i) std::this_thread::sleep_for(100ms);
    }
    static void TearDownTestSuite() {
        delete unbound_;
        unbound_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (unbound_ == nullptr) GTEST_SKIP() << "unbound not installed";
        ASSERT_TRUE(answers(plain_, "a.zelvane.test")) << unbound_->errors();
    }

    std::shared_ptr<DnsClient> client(const std::string& url, const std::string& tls_name = {},
                                      DnsClientOptions o = {}) {
        auto t = parse_resolver_url(url, tls_name);
        EXPECT_TRUE(t) << url;
        o.extra_ca_file = zelvane::test::TestPki::get().ca_file();
        return *DnsClient::make(*t, std::move(o));
    }
    DnsExchangeResult ask(const DnsClient& c, const Bytes& q) {
        return run_task(ctx_, c.exchange(q, Clock::now() + 5s));
    }

    static inline std::filesystem::path dir_;
    static inline std::uint16_t plain_ = 0;
    static inline std::uint16_t tls_ = 0;
    static inline ChildProcess* unbound_ = nullptr;
    asio::io_context ctx_;
};

struct PeerCase {
    const char* name;
    const char* scheme;
    bool dot_port;
    const char* tls_name;
    const char* qname;
    std::uint16_t qtype;
    // Empty: an answer; else the failure's cause starts with it.
    const char* failure;
};

class UnboundCases : public Unbound, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(UnboundCases, Exchange) {
    const PeerCase& p = GetParam();
    const auto port = p.dot_port ? tls_ : plain_;
    auto c = client(std::string{p.scheme} + "://127.0.0.1:" + std::to_string(port), p.tls_name);
    const Bytes q = make_query(0x5151, p.qname, p.qtype);
    auto a = ask(*c, q);
    if (*p.failure != '\0') {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().cause.rfind(p.failure, 0), 0u) << a.error().cause;
        EXPECT_EQ(a.error().kind, DnsFailure::Kind::TlsHandshake);
        return;
    }
    ASSERT_TRUE(a) << a.error().cause;
    EXPECT_TRUE(answers_query(*a, q, 0x5151));
    EXPECT_FALSE(truncated(*a));
    if (p.qtype == 16) {
        EXPECT_GT(a->size(), 512u);  // fetched again over TCP
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UnboundCases,
                         ::testing::Values(PeerCase{"Udp", "udp", false, "", "a.zelvane.test", 1, ""},
                                           PeerCase{"UdpTruncatedThenTcp", "udp", false, "", "big.zelvane.test", 16,
                                                    ""},
                                           PeerCase{"Tcp", "tcp", false, "", "big.zelvane.test", 16, ""},
                                           PeerCase{"TlsByAddress", "tls", true, "", "a.zelvane.test", 1, ""},
                                           PeerCase{"TlsByName", "tls", true, "localhost", "big.zelvane.test", 16, ""},
                                           PeerCase{"TlsWrongName", "tls", true, "wrong.example", "a.zelvane.test", 1,
                                                    "certificate verify failed: "}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST_F(Unbound, DotPipelinesOnOneConnectionAndResumesTheNext) {
    using namespace boost::asio::experimental::awaitable_operators;
    DnsClientOptions o;
    o.stream.idle_timeout = 300ms;
    auto c = client("tls://127.0.0.1:" + std::to_string(tls_), "", o);
    const Bytes q1 = make_query(1, "a.zelvane.test");
    const Bytes q2 = make_query(2, "big.zelvane.test", 16);
    const auto deadline = Clock::now() + 5s;
    auto ok = run_task(ctx_, [&]() -> asio::awaitable<bool> {
        auto r = co_await (c->exchange(q1, deadline) && c->exchange(q2, deadline) && c->exchange(q1, deadline));
        co_return std::get<0>(r) && std::get<1>(r) && std::get<2>(r);
    }());
    EXPECT_TRUE(ok);
    EXPECT_EQ(c->connections_here(ctx_).opened, 1u);
    // Idle close, then a new connection resumes the session of the first.
    ctx_.restart();
    ctx_.run_for(600ms);
    EXPECT_EQ(c->connections_here(ctx_).open, 0u);
    ASSERT_TRUE(ask(*c, q1));
    EXPECT_EQ(c->connections_here(ctx_).opened, 2u);
    EXPECT_EQ(c->connections_here(ctx_).resumed, 1u);
}

TEST(Dnsmasq, AnswersOverUdpAndTcp) {
    if (!installed("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
    const std::uint16_t port = free_port();
    ChildProcess dnsmasq{
        ChildOptions{.argv = {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                              "--address=/zelvane.test/192.0.2.8", "--user=", "--pid-file="},
                     .capture_stderr = true}};
    bool up = false;
    for (int i = 0; i < 50 && !(up = answers(port, "a.zelvane.test")); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(up) << dnsmasq.errors();
    asio::io_context ctx;
    for (const char* scheme : {"udp", "tcp"}) {
        auto c = *DnsClient::make(*parse_resolver_url(std::string{scheme} + "://127.0.0.1:" + std::to_string(port)));
        const Bytes q = make_query(0x2222, "router.zelvane.test");
        auto a = run_task(ctx, c->exchange(q, Clock::now() + 5s));
        ASSERT_TRUE(a) << scheme << ": " << a.error().cause;
        EXPECT_TRUE(answers_query(*a, q, 0x2222)) << scheme;
        EXPECT_EQ(a->back(), 8) << scheme;  // 192.0.2.8
    }
}

}  // namespace
}  // namespace zelvane::dns_client::test
