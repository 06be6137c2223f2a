// dig against local answers, a hosts file, the private zones and a route
// that takes one of them over: what a network's clients see of split DNS.
#include "../integration/service_process.hpp"
#include "child_process.hpp"
#include "helpers.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvane::test {
namespace {

bool installed(const std::string& tool) { return !run_command("command -v " + tool + " 2>/dev/null").empty(); }

TEST(SplitDns, DigSeesLocalRecordsHostsFilesPrivateZonesAndARouteOverOne) {
    if (!installed("dig")) GTEST_SKIP() << "dig not installed";
    // Two separate upstreams let the request counts tell which resolver a query reached. They are
    // declared before the service so that they outlive it.
    ScriptedUpstream fallback;
    ScriptedUpstream router;
    const auto dir = std::filesystem::temp_directory_path() / ("zelvane-split-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto hosts = dir / "hosts";
    // The file mixes a comment line, an alias and two address families for one name, and the AAAA
    // case below must pick the fd00::20 line.
    std::ofstream{hosts} << "# the router's leases\n192.168.1.20 printer.lan printer\nfd00::20 printer.lan\n";

    const std::uint16_t port = free_port();
    std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(port), {{"public", fallback.url()}});
    // The raw literal is closed and reopened around the hosts path and the router's URL, which are
    // known only at run time. The records deliberately vary in form: with and without TTL, class
    // and trailing dot.
    config += R"(
[local]
records = ["nas.lan. 300 IN A 192.168.1.10", "nas.lan AAAA fd00::10", "mail.lan MX 10 nas.lan",
           "www.example.com CNAME restrict.example.com"]
hosts_files = [")" +
              hosts.string() + R"("]
private_zones = true
[[route]]
name = "office"
zones = ["10.in-addr.arpa"]
resolvers = [{ name = "router", url = ")" +
              router.url() + R"(" }]
)";
    ServiceProcess service{config};
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();

    const struct {
        const char* what;
        std::string args;
        std::vector<std::string> shown;  // each must be in dig's output
        std::size_t to_fallback;
        std::size_t to_router;
    } cases[] = {
        {"a local A record, authoritative", "nas.lan A", {"status: NOERROR", " aa ", "192.168.1.10"}, 0, 0},
        {"its AAAA", "NAS.lan AAAA", {"fd00::10"}, 0, 0},
        {"no record of that type: NODATA", "nas.lan TXT", {"status: NOERROR", "ANSWER: 0"}, 0, 0},
        {"MX", "mail.lan MX", {"10 nas.lan."}, 0, 0},
        {"from the hosts file", "printer.lan AAAA", {"fd00::20"}, 0, 0},
        {"a PTR made for a local address", "-x 192.168.1.10", {"nas.lan."}, 0, 0},
        {"a CNAME to a forwarded name, its answer appended",
         "www.example.com A",
         {"restrict.example.com.", "192.0.2.1"},
         1,
         0},
        {"a private reverse name: NXDOMAIN with the zone's SOA",
         "-x 192.168.7.7",
         {"status: NXDOMAIN", "AUTHORITY: 1", "168.192.in-addr.arpa."},
         0,
         0},
        {"localhost", "localhost A", {"127.0.0.1"}, 0, 0},
        {"a private zone a route covers goes to the route", "-x 10.1.2.3", {"status: NOERROR"}, 0, 1},
        {"anything else to the default resolvers", "example.org A", {"192.0.2.1"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The upstream counters run on through all the cases, so each case is judged by the
        // difference from its own start.
        const std::size_t fallback_before = fallback.request_count(), router_before = router.request_count();
        // A single try matters for the counts too: a repeated query could reach an upstream twice
        // and spoil the expected 1.
        const std::string out = run_command("timeout 10 dig @127.0.0.1 -p " + std::to_string(port) +
                                            " +tries=1 +time=3 " + c.args + " 2>&1");
        for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        EXPECT_EQ(fallback.request_count() - fallback_before, c.to_fallback) << out;
        EXPECT_EQ(router.request_count() - router_before, c.to_router) << out;
    }
    std::filesystem::remove_all(dir);
}

// dnsmasq is the router and alone knows the DoH resolver's name: zelvane
// looks it up there, through [upstream] bootstrap, and forwards to it.
TEST(SplitDns, ABootstrapResolverNamesTheResolvers) {
    if (!installed("dnsmasq") || !installed("dig")) GTEST_SKIP() << "dnsmasq or dig not installed";
    ScriptedUpstream doh;
    const std::uint16_t router_port = free_port();
    // With --no-resolv and --no-hosts dnsmasq knows nothing beyond the one --address entry. It
    // stays in the foreground to remain this object's child, writes no PID file, and logs to
    // stderr, which is captured for the failure message.
    ChildProcess dnsmasq{
        {.argv = {"dnsmasq", "--keep-in-foreground", "--port=" + std::to_string(router_port),
                  "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                  "--pid-file", "--address=/doh.internal.test/127.0.0.1", "--log-queries", "--log-facility=-"},
         .capture_stderr = true}};
    // Gives dnsmasq time to bind its port before the service can ask it for the resolver's name.
    std::this_thread::sleep_for(std::chrono::milliseconds{300});

    const std::uint16_t port = free_port();
    // The lookup supplies just the address, 127.0.0.1. The port comes from this URL, so it must be
    // the scripted upstream's own.
    const std::string url = "http://doh.internal.test:" + std::to_string(doh.port()) + "/dns-query";
    std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(port), {{"named", url}});
    // In TOML a key belongs to the table header above it, so bootstrap has to go in before the
    // resolvers' header to count as part of [upstream]. If that header were absent, insert would
    // throw.
    config.insert(config.find("[[upstream.resolvers]]"),
                  "bootstrap = [\"udp://127.0.0.1:" + std::to_string(router_port) + "\"]\n");
    // The log line expected at the end is written at debug level, so that one target is raised
    // while the rest stay at info.
    ServiceProcess service{config, "info,zelvane::bootstrap=debug"};
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
    for (int i = 0; i < 2; ++i) {
        const std::string out = run_command("timeout 10 dig @127.0.0.1 -p " + std::to_string(port) +
                                            " +tries=1 +time=4 example.org A 2>&1");
        EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out << service.output() << dnsmasq.errors();
    }
    // The same question is asked twice and both times must arrive here, so the looked-up address
    // has to serve more than the first query.
    EXPECT_EQ(doh.request_count(), 2u);
    EXPECT_TRUE(service.wait_for("DEBUG zelvane::bootstrap: bootstrap lookup host=doh.internal.test addresses=1"))
        << service.output();
}

}  // namespace
}  // namespace zelvane::test
