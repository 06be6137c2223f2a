// The client against real resolvers on loopback, answering from local data
// only: unbound (tls-service-key) and Knot Resolver (net.tls) over UDP, TCP
// and DoT, each with a leaf of the tests' CA, and dnsmasq over UDP and TCP
// as a home router would be.
#include "child_process.hpp"
#include "dns_client/client.hpp"
#include "dns_client/match.hpp"
#include "helpers.hpp"
#include "run_task.hpp"
#include "scripted_upstream.hpp"
#include "test_pki.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// The shell's "command -v" prints where it found the tool and nothing if there is none, so empty
// output means not installed.
bool installed(const char* tool) { return !run_command(std::string{"command -v "} + tool + " 2>/dev/null").empty(); }

// Asks with dig and accepts any address that starts with 192.0.2., the range the peers below are
// configured to answer from. One try of one second bounds the call when nothing listens yet.
// Without dig the result is false and no peer ever counts as up.
bool answers(std::uint16_t port, const char* name) {
    return run_command("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=1 " + name + " A")
               .find("192.0.2.") != std::string::npos;
}

enum class Kind { Unbound, Kresd };

// One TXT RRset far past 512 bytes: a query without EDNS gets it truncated
// over UDP.
std::string big_txt_lines() {
    // The text of one record is about 50 bytes, so 24 of them come to more than 1200 bytes. The
    // number keeps the records distinct, as equal records in a set would count as one.
    std::string out;
    for (int i = 0; i < 24; ++i) {
        out += fmt::format(
            "  local-data: \"big.zelvane.test. 300 IN TXT \\\"record {} of a set too large for a "
            "512-byte datagram\\\"\"\n",
            i);
    }
    return out;
}

// Not just a string builder: it also writes the ticket key into dir, which must exist by then and
// must outlive the resolver that reads it.
std::string unbound_conf(const std::filesystem::path& dir, std::uint16_t plain, std::uint16_t tls) {
    // Tickets, so that a client can resume: unbound issues none without keys.
    std::ofstream{dir / "ticket.key"} << std::string(80, 'k');
    // {1} appears both as an interface and as tls-port, which makes unbound speak TLS on that port
    // and plain DNS on the other. The zone is static, so a name without data, such as
    // b.zelvane.test, gets a negative answer from unbound itself. The TXT lines are appended last
    // and still belong to the server clause.
    return fmt::format(
               "server:\n  interface: 127.0.0.1@{0}\n  interface: 127.0.0.1@{1}\n  tls-port: {1}\n"
               "  tls-service-key: \"{2}/key.pem\"\n  tls-service-pem: \"{2}/cert.pem\"\n"
               "  tls-session-ticket-keys: \"{2}/ticket.key\"\n  num-threads: 1\n  username: \"\"\n"
               "  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  verbosity: 1\n  module-config: \"iterator\"\n"
               "  local-zone: \"zelvane.test.\" static\n  local-data: \"a.zelvane.test. 300 IN A 192.0.2.7\"\n",
               plain, tls, dir.string()) +
           big_txt_lines();
}

// The modules unloaded are those that would query the Internet by
// themselves; the policy answers every A query before any iteration.
std::string kresd_conf(const std::filesystem::path& dir, std::uint16_t plain, std::uint16_t tls) {
    return fmt::format(
        "modules.unload('priming')\nmodules.unload('detect_time_skew')\nmodules.unload('detect_time_jump')\n"
        "modules.unload('ta_signal_query')\nmodules.unload('ta_sentinel')\ntrust_anchors.remove('.')\n"
        "net.listen('127.0.0.1', {0}, {{ kind = 'dns' }})\nnet.listen('127.0.0.1', {1}, {{ kind = 'tls' }})\n"
        "net.tls('{2}/cert.pem', '{2}/key.pem')\ncache.open(10 * MB, 'lmdb://{2}/cache')\n"
        "policy.add(policy.all(policy.ANSWER({{ [kres.type.A] = {{ rdata = kres.str2ip('192.0.2.1'), ttl = 300 }} "
        "}}, true)))\npolicy.add(policy.all(policy.DENY))\n",
        plain, tls, dir.string());
}

// A resolver started on first use in this process and stopped at its exit.
struct Peer {
    std::filesystem::path dir;
    std::uint16_t plain = 0;
    std::uint16_t tls = 0;
    // Owns the process, which the destructor ends before it removes dir.
    std::unique_ptr<ChildProcess> child;
    // Stays false if the resolver gave no answer during the wait in the constructor; the tests
    // then fail with its log.
    bool up = false;

    explicit Peer(Kind kind) {
        const bool unbound = kind == Kind::Unbound;
        // The process ID keeps test processes that run at the same time out of each other's files.
        dir = std::filesystem::temp_directory_path() /
              fmt::format("zelvane-dnsclient-{}-{}", unbound ? "unbound" : "kresd", ::getpid());
        std::filesystem::create_directories(dir / "cache");
        // Certificate, key and configuration must all be on disk before the child starts, as it
        // reads them at startup.
        const auto leaf = zelvane::test::TestPki::get().leaf(zelvane::test::TestCert::Good);
        std::ofstream{dir / "cert.pem"} << leaf.cert_pem;
        std::ofstream{dir / "key.pem"} << leaf.key_pem;
        plain = free_port();
        tls = free_port();
        std::ofstream{dir / "peer.conf"} << (unbound ? unbound_conf(dir, plain, tls) : kresd_conf(dir, plain, tls));
        const std::vector<std::string> argv =
            unbound ? std::vector<std::string>{"unbound", "-d", "-c", (dir / "peer.conf").string()}
                    : std::vector<std::string>{"kresd", "-n", "-c", (dir / "peer.conf").string(), dir.string()};
        child = std::make_unique<ChildProcess>(ChildOptions{.argv = argv, .capture_stderr = true});
        // Polls up to 50 times with a pause of 100 ms, and leaves early once an A query is
        // answered. That proves more than a started process: the configuration was accepted and
        // the data is served.
        for (int i = 0; i < 50 && !(up = answers(plain, "a.zelvane.test")); ++i) std::this_thread::sleep_for(100ms);
    }
    ~Peer() {
        // The process has to go first, or it could still be using the cache and the other files
        // while they are deleted.
        child.reset();
        // With an error code a failed removal does not throw, which a destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string log() const { return child->output() + child->errors(); }
};

Peer* peer(Kind kind) {
    // Static, so the tests of one process share a running resolver for each kind and pay for its
    // start once.
    static std::map<Kind, std::unique_ptr<Peer>> peers;
    auto& p = peers[kind];
    // A resolver that is not installed leaves a null entry, and the caller skips its test. One
    // that was started but never answered is kept with up false and is not started again.
    if (!p && installed(kind == Kind::Unbound ? "unbound" : "kresd")) p = std::make_unique<Peer>(kind);
    return p.get();
}

class Peers : public ::testing::Test {
protected:
    std::shared_ptr<DnsClient> client(const std::string& url, const std::string& tls_name = {},
                                      DnsClientOptions o = {}) {
        auto t = parse_resolver_url(url, tls_name);
        EXPECT_TRUE(t) << url;
        // The resolvers present a leaf of the tests' own CA, which the system does not know, so
        // the client needs it to verify them. This replaces any value the caller set.
        o.extra_ca_file = zelvane::test::TestPki::get().ca_file();
        return *DnsClient::make(*t, std::move(o));
    }
    DnsExchangeResult ask(const DnsClient& c, const Bytes& q) {
        return run_task(ctx_, c.exchange(q, Clock::now() + 5s));
    }

    asio::io_context ctx_;
};

struct PeerCase {
    const char* name;
    Kind kind;
    const char* scheme;
    // The name to verify the certificate against. Empty for UDP and TCP, and also for the DoT
    // cases that verify by address.
    const char* tls_name;
    const char* qname;
    // 1 is A and 16 is TXT; the TXT cases ask for the large set.
    std::uint16_t qtype;
    // Empty: an answer; else the failure's cause starts with it.
    const char* failure;
};

class PeerCases : public Peers, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerCases, Exchange) {
    const PeerCase& c = GetParam();
    Peer* p = peer(c.kind);
    if (p == nullptr) GTEST_SKIP() << "not installed";
    // A missing resolver skips the test, but one that is installed and does not come up is a
    // failure, shown with its output.
    ASSERT_TRUE(p->up) << p->log();
    // The peer has separate ports for plain DNS and for TLS, and the scheme decides which one to
    // use.
    const bool dot = std::string_view{c.scheme} == "tls";
    auto dns = client(fmt::format("{}://127.0.0.1:{}", c.scheme, dot ? p->tls : p->plain), c.tls_name);
    const Bytes q = make_query(0x5151, c.qname, c.qtype);
    auto a = ask(*dns, q);
    if (*c.failure != '\0') {
        ASSERT_FALSE(a);
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test; the rest of the cause, after the colon, is left open.
        EXPECT_EQ(a.error().cause.rfind(c.failure, 0), 0u) << a.error().cause;
        // Holds for the whole table because the one case that expects a failure is the certificate
        // with the wrong name.
        EXPECT_EQ(a.error().kind, DnsFailure::Kind::TlsHandshake);
        return;
    }
    ASSERT_TRUE(a) << a.error().cause;
    // The answer is matched against the question and the caller's ID, not against an address,
    // since the two resolvers serve different data.
    EXPECT_TRUE(answers_query(*a, q, 0x5151));
    EXPECT_FALSE(truncated(*a));
    if (c.qtype == 16) {
        EXPECT_GT(a->size(), 512u);  // fetched again over TCP
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerCases,
    ::testing::Values(PeerCase{"UnboundUdp", Kind::Unbound, "udp", "", "a.zelvane.test", 1, ""},
                      PeerCase{"UnboundUdpTruncatedThenTcp", Kind::Unbound, "udp", "", "big.zelvane.test", 16, ""},
                      PeerCase{"UnboundTcp", Kind::Unbound, "tcp", "", "big.zelvane.test", 16, ""},
                      PeerCase{"UnboundTlsByAddress", Kind::Unbound, "tls", "", "a.zelvane.test", 1, ""},
                      PeerCase{"UnboundTlsByName", Kind::Unbound, "tls", "localhost", "big.zelvane.test", 16, ""},
                      PeerCase{"UnboundTlsWrongName", Kind::Unbound, "tls", "wrong.example", "a.zelvane.test", 1,
                               "certificate verify failed: "},
                      PeerCase{"KresdUdp", Kind::Kresd, "udp", "", "a.zelvane.test", 1, ""},
                      PeerCase{"KresdTcp", Kind::Kresd, "tcp", "", "a.zelvane.test", 1, ""},
                      PeerCase{"KresdTlsByAddress", Kind::Kresd, "tls", "", "a.zelvane.test", 1, ""},
                      PeerCase{"KresdTlsByName", Kind::Kresd, "tls", "localhost", "a.zelvane.test", 1, ""}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

// Three queries at once on one DoT connection, then an idle close, and a new
// connection that resumes the first one's session.
class DotReuse : public Peers, public ::testing::WithParamInterface<Kind> {};

TEST_P(DotReuse, PipelinesOnOneConnectionAndResumesTheNext) {
    using namespace boost::asio::experimental::awaitable_operators;
    Peer* p = peer(GetParam());
    if (p == nullptr) GTEST_SKIP() << "not installed";
    ASSERT_TRUE(p->up) << p->log();
    // Three exchanges start together and must share one connection; then the loop runs without
    // queries until that connection closes, and one more query has to open a second connection.
    DnsClientOptions o;
    o.stream.idle_timeout = 300ms;
    auto c = client("tls://127.0.0.1:" + std::to_string(p->tls), "", o);
    const Bytes q1 = make_query(1, "a.zelvane.test");
    // Unbound has no data for this name or the next, so its answers are negative. That does not
    // matter here: the test checks that each answer goes with its question.
    const Bytes q2 = make_query(2, "b.zelvane.test");
    const Bytes q3 = make_query(3, "c.zelvane.test", 16);
    const auto deadline = Clock::now() + 5s;
    auto ok = run_task(ctx_, [&]() -> asio::awaitable<bool> {
        auto r = co_await (c->exchange(q1, deadline) && c->exchange(q2, deadline) && c->exchange(q3, deadline));
        const auto& [a1, a2, a3] = r;
        // The results are tested before they are dereferenced, and the short circuit keeps a
        // failed one from being read.
        co_return a1&& a2&& a3&& answers_query(*a1, q1, 1) && answers_query(*a2, q2, 2) && answers_query(*a3, q3, 3);
    }());
    EXPECT_TRUE(ok);
    // opened counts connections since the start, while open, checked below, counts those that
    // exist now.
    EXPECT_EQ(c->connections_here(ctx_).opened, 1u);
    ctx_.restart();
    // Twice the idle timeout, so that the timer has fired and the close is done.
    ctx_.run_for(600ms);
    EXPECT_EQ(c->connections_here(ctx_).open, 0u);
    ASSERT_TRUE(ask(*c, q1));
    EXPECT_EQ(c->connections_here(ctx_).opened, 2u);
    // The second connection took up the TLS session of the first, so the client kept it after that
    // connection was closed.
    EXPECT_EQ(c->connections_here(ctx_).resumed, 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, DotReuse, ::testing::Values(Kind::Unbound, Kind::Kresd), [](const auto& param_info) {
    return param_info.param == Kind::Unbound ? "Unbound" : "Kresd";
});

TEST(Dnsmasq, AnswersOverUdpAndTcp) {
    if (!installed("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
    const std::uint16_t port = free_port();
    ChildProcess dnsmasq{
        ChildOptions{.argv = {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                              "--address=/zelvane.test/192.0.2.8", "--user=", "--pid-file="},
                     .capture_stderr = true}};
    bool up = false;
    // The same wait as for the other resolvers: it ends at the first real answer, and a server
    // that never answers fails the next check with its error output.
    for (int i = 0; i < 50 && !(up = answers(port, "a.zelvane.test")); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(up) << dnsmasq.errors();
    asio::io_context ctx;
    for (const char* scheme : {"udp", "tcp"}) {
        // A new client for each scheme, while both run on one context.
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
