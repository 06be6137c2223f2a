// Routes through the real binary: by zone (the longest wins, label by label,
// without regard to case) and by client network, to a route's own resolvers
// or its fixed answer, on UDP, TCP and DoH alike, counted under the route.
#include "../http/raw_client.hpp"
#include "../metrics/exposition.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvane::test {
namespace {

// Starts the service with two scripted upstreams, one behind the default resolvers and one behind
// a route, and checks where each query ends up. A table of names is asked over UDP, TCP and DoH
// from the usual client address, then two names are asked again from 127.0.0.2. The upstreams'
// request counts show who was asked, and the reply's code shows what came back. The metrics are
// scraped last, because their expected totals are the sum of all queries sent before. The helper
// here takes the low four bits of the fourth header byte, and gives 0xFF for a reply too short to
// have one, which no case expects.
std::uint8_t rcode(const Bytes& reply) { return reply.size() >= 4 ? reply[3] & 0x0F : 0xFF; }

TEST(SplitRoutes, EachQueryTakesItsRouteOnEveryFrontEnd) {
    ScriptedUpstream fallback;
    ScriptedUpstream router;
    const std::uint16_t dns_port = free_port();
    const std::uint16_t http_port = free_port();
    const std::uint16_t metrics_port = free_port();
    std::string config = make_config("127.0.0.1:" + std::to_string(http_port), "127.0.0.1:" + std::to_string(dns_port),
                                     {{"public", fallback.url()}});
    config += "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port) + "\"\n";
    // The zone printer.lan also lies under lan, whose route is listed first, so only the longer
    // match can give it the fixed answer.
    config += R"(
[[route]]
name = "lan"
zones = ["lan", "168.192.in-addr.arpa"]
resolvers = [{ name = "router", url = ")" +
              router.url() + R"(" }]
[[route]]
name = "blocked"
zones = ["ads.example", "printer.lan"]
answer = "nxdomain"
[[route]]
name = "elsewhere"
clients = ["127.0.0.2"]
answer = "refused"
)";
    // The debug level for zelvane::forward is what makes the "query routed" line, awaited after
    // the table, appear in the log.
    ServiceProcess service{config, "info,zelvane::forward=debug"};
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
    ASSERT_TRUE(service.wait_for(" zelvane: listening addr=")) << service.output();

    const struct {
        const char* name;
        const char* qname;
        const ScriptedUpstream* to;  // null: answered here with `rcode`
        std::uint8_t rcode;
    } cases[] = {
        {"a name under the zone", "nas.lan", &router, 0},
        {"the zone itself, in other case", "LAN", &router, 0},
        {"a reverse name", "10.1.168.192.in-addr.arpa", &router, 0},
        {"a longer zone wins over a shorter one", "printer.lan", nullptr, 3},
        {"and covers what is under it", "Color.Printer.Lan", nullptr, 3},
        {"a label boundary", "bads.example", &fallback, 0},
        {"under a fixed answer", "x.ads.example", nullptr, 3},
        {"no route: the default resolvers", "example.org", &fallback, 0},
        {"a route for other clients only", "elsewhere.example", &fallback, 0},
    };
    std::uint16_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* front : {"udp", "tcp", "doh"}) {
            SCOPED_TRACE(front);
            // The upstreams count over the whole test, so each query is judged by the difference
            // it makes.
            const std::size_t routed_before = router.request_count(), default_before = fallback.request_count();
            const Bytes query = make_query(id++, c.qname);
            std::optional<Bytes> reply;
            if (std::string_view{front} == "udp") {
                reply = udp_query(dns_port, query);
            } else if (std::string_view{front} == "tcp") {
                reply = tcp_query(dns_port, query);
            } else {
                RawClient client{http_port};
                client.send(post_request(query));
                const auto res = client.read_response();
                ASSERT_TRUE(res && res->status == 200);
                reply = Bytes(res->body.begin(), res->body.end());
            }
            ASSERT_TRUE(reply);
            // Twelve bytes is a DNS header; the checks below index into it, so a shorter reply
            // must end the test here.
            ASSERT_GE(reply->size(), 12u);
            EXPECT_EQ((*reply)[0] << 8 | (*reply)[1], id - 1) << "the query's ID";
            EXPECT_EQ(rcode(*reply), c.rcode);
            // Both upstreams are checked each time: a fixed answer must leave both counts alone.
            // Each name is asked on three fronts and must reach its upstream each time, so a
            // cached answer would fail too.
            EXPECT_EQ(router.request_count() - routed_before, c.to == &router ? 1u : 0u);
            EXPECT_EQ(fallback.request_count() - default_before, c.to == &fallback ? 1u : 0u);
        }
    }
    EXPECT_TRUE(service.wait_for("DEBUG zelvane::forward: query routed route=blocked query=x.ads.example."))
        << service.output();

    // By client network: the route for 127.0.0.2 takes every name it asks
    // but those of a longer zone (nas.lan), over UDP and TCP alike.
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp from 127.0.0.2" : "udp from 127.0.0.2");
        const auto refused = query_from(2, tcp, dns_port, make_query(900, "elsewhere.example"));
        ASSERT_TRUE(refused);
        // Code 5 is REFUSED; the same name from the usual address went to the default resolvers in
        // the table.
        EXPECT_EQ(rcode(*refused), 5);
        const std::size_t before = router.request_count();
        const auto zoned = query_from(2, tcp, dns_port, make_query(901, "nas.lan"));
        ASSERT_TRUE(zoned);
        EXPECT_EQ(rcode(*zoned), 0);
        EXPECT_EQ(router.request_count() - before, 1u);
    }

    RawClient scraper{metrics_port};
    scraper.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto res = scraper.read_response();
    ASSERT_TRUE(res && res->status == 200);
    const auto series = parse_exposition(res->body);
    for (const char* front : {"udp", "tcp", "doh"}) {
        const std::string prefix = std::string{"zelvane_queries_total{front=\""} + front + "\",outcome=\"answered\",";
        EXPECT_EQ(series.at(prefix + "route=\"lan\"}"), std::string_view{front} == "doh" ? 3 : 4) << front;
        EXPECT_EQ(series.at(prefix + "route=\"blocked\"}"), 3) << front;
        EXPECT_EQ(series.at(prefix + "route=\"default\"}"), 3) << front;
        // The DoH series is looked up as well, so it must be exported even though its count is
        // zero.
        EXPECT_EQ(series.at(prefix + "route=\"elsewhere\"}"), std::string_view{front} == "doh" ? 0 : 1) << front;
    }
}

}  // namespace
}  // namespace zelvane::test
