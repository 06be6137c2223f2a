// The resolver kinds through the real binary, against unbound on loopback:
// plain DNS over UDP as the default resolvers, DNS over TLS (verified by
// tls_name) and plain DNS over TCP for two routes; dig asks zelvane and gets
// unbound's answers; an unusable URL is named at startup.
#include "../http/raw_client.hpp"
#include "../integration/service_process.hpp"
#include "../metrics/exposition.hpp"
#include "child_process.hpp"
#include "helpers.hpp"
#include "test_pki.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// The shell's "command -v" prints a path for a tool it finds and nothing for one it doesn't, so
// empty output means missing. Stderr is dropped so that a complaint from the shell can't pass for
// a path.
bool installed(const std::string& tool) { return !run_command("command -v " + tool + " 2>/dev/null").empty(); }

// One try of 4 seconds keeps a lost query from being asked again unseen, and the outer 10 seconds
// bound the whole run, including dig's second attempt over TCP after a truncated reply. Stderr is
// folded in so that a failed expectation can print dig's own error.
std::string dig(std::uint16_t port, const std::string& args) {
    return run_command("timeout 10 dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=4 " + args + " 2>&1");
}

TEST(ResolverKinds, UdpTcpAndTlsResolversAnswerThroughZelvane) {
    if (!installed("unbound") || !installed("dig")) GTEST_SKIP() << "unbound or dig not installed";
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zelvane-kinds-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto leaf = TestPki::get().leaf(TestCert::Good);
    // The unnamed streams are closed at the end of their statements, so certificate and key are
    // fully on disk before unbound is started to read them.
    std::ofstream{dir / "cert.pem"} << leaf.cert_pem;
    std::ofstream{dir / "key.pem"} << leaf.key_pem;
    const std::uint16_t plain = free_port(), tls = free_port();
    std::string big;
    // With a compressed owner name a record takes about 68 bytes, so 24 of them come to roughly
    // 1,620 bytes, which is over the 1232 named in the text. The numbers run from 0 to 23, and the
    // TXT case below looks for 23, the last one.
    for (int i = 0; i < 24; ++i) {
        big += fmt::format(
            "  local-data: \"big.zelvane.test. 300 IN TXT \\\"record {} of a set too large for "
            "one 1232-byte datagram\\\"\"\n",
            i);
    }
    std::ofstream{dir / "unbound.conf"} << fmt::format(
        "server:\n  interface: 127.0.0.1@{0}\n  interface: 127.0.0.1@{1}\n  tls-port: {1}\n"
        "  tls-service-key: \"{2}/key.pem\"\n  tls-service-pem: \"{2}/cert.pem\"\n  num-threads: 1\n"
        "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  module-config: \"iterator\"\n"
        "  local-zone: \"zelvane.test.\" static\n  local-data: \"a.zelvane.test. 300 IN A 192.0.2.7\"\n"
        "  local-data: \"corp.zelvane.test. 300 IN A 192.0.2.8\"\n  local-data: \"tcp.zelvane.test. 300 IN A "
        "192.0.2.9\"\n{3}",
        plain, tls, dir.string(), big);
    // The -d flag keeps unbound in the foreground, so it stays this object's child instead of
    // detaching.
    ChildProcess unbound{{.argv = {"unbound", "-d", "-c", (dir / "unbound.conf").string()}, .capture_stderr = true}};
    bool up = false;
    // Readiness is probed with a record that unbound itself holds, up to 50 times with 100 ms
    // between failures. Starting the service earlier could make its first queries fail for want of
    // a resolver.
    for (int i = 0; i < 50 && !up; ++i) {
        up = dig(plain, "a.zelvane.test A").find("192.0.2.7") != std::string::npos;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << unbound.errors();

    ::setenv("SSL_CERT_FILE", TestPki::get().ca_file().c_str(), 1);
    const std::uint16_t port = free_port(), metrics_port = free_port();
    std::string config =
        make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(port),
                    {{"unbound", "udp://127.0.0.1:" + std::to_string(plain)}, {"broken", "tls://127.0.0.1:99999"}});
    // The text being replaced, strategy = "round-robin", is exactly 24 characters long, and a
    // config without it makes replace throw. Failover is needed because the second resolver is
    // unusable: taking turns would hand it some of the default queries.
    config.replace(config.find("strategy = \"round-robin\""), 24, "strategy = \"failover\"");
    config += "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port) + "\"\n";
    // This goes through fmt, so the literal braces of the TOML inline tables are doubled, while
    // {0} is unbound's TLS port and {1} its plain one.
    config += fmt::format(R"(
[[route]]
name = "corp"
zones = ["corp.zelvane.test", "big.zelvane.test"]
resolvers = [{{ name = "unbound-dot", url = "tls://127.0.0.1:{0}", tls_name = "localhost" }}]
[[route]]
name = "tcp"
zones = ["tcp.zelvane.test"]
resolvers = [{{ name = "unbound-tcp", url = "tcp://127.0.0.1:{1}" }}]
)",
                          tls, plain);
    // The process has to be created between setenv and unsetenv, so that it starts with the test
    // CA in SSL_CERT_FILE and can verify unbound's certificate.
    ServiceProcess service{config};
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
    EXPECT_TRUE(
        service.wait_for("WARN zelvane::upstream::doh_client: resolver URL cannot be used; every query to it "
                         "will fail resolver=broken url=tls://127.0.0.1:99999 error=invalid port \"99999\" "
                         "(expected 1 to 65535)"))
        << service.output();

    // The TXT case expects "23" "of" because the record's text comes back as separately quoted
    // words. Matching the number together with its neighbour ties the hit to that record and not
    // to a 23 elsewhere in dig's output.
    const struct {
        const char* name;
        std::string args;
        const char* shown;
    } cases[] = {
        {"plain DNS over UDP, the default", "a.zelvane.test A", "192.0.2.7"},
        {"DNS over TLS, by its route", "corp.zelvane.test A", "192.0.2.8"},
        {"a large answer over DNS over TLS, to dig over TCP", "big.zelvane.test TXT", "\"23\" \"of\""},
        {"plain DNS over TCP, by its route", "tcp.zelvane.test A", "192.0.2.9"},
    };
    for (const auto& c : cases) {
        const std::string out = dig(port, c.args);
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.name << "\n" << out << service.output();
    }

    RawClient scraper{metrics_port};
    scraper.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto res = scraper.read_response();
    ASSERT_TRUE(res && res->status == 200);
    const auto series = parse_exposition(res->body);
    // These are lower bounds, so extra exchanges do no harm. The TLS resolver needs at least 2
    // because both corp.zelvane.test and big.zelvane.test are routed to it.
    EXPECT_GE(series.at("zelvane_upstream_exchanges_total{resolver=\"unbound\",outcome=\"answered\"}"), 1);
    EXPECT_GE(series.at("zelvane_upstream_exchanges_total{resolver=\"unbound-dot\",outcome=\"answered\"}"), 2);
    EXPECT_GE(series.at("zelvane_upstream_exchanges_total{resolver=\"unbound-tcp\",outcome=\"answered\"}"), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::test
