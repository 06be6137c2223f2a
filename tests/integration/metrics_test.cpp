// The metrics of the real binary, scraped over HTTP while it answers: each
// query, over each front end and with each upstream outcome, moves exactly
// the series it should and no other; the exposition passes promtool.
#include "../http/raw_client.hpp"
#include "../metrics/exposition.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// Adds `extra_upstream_keys` directly below the strategy line, so they land in the same TOML
// table, and appends a metrics table. The configuration text must contain that exact strategy
// line: without it `find` gives npos and `replace` throws std::out_of_range. Extra keys must bring
// their own newline.
std::string with_metrics(std::string config, const std::string& extra_upstream_keys = "") {
    const std::string strategy = "strategy = \"round-robin\"\n";
    config.replace(config.find(strategy), strategy.size(), strategy + extra_upstream_keys);
    // Port 0 lets the kernel choose the port, which Service then reads from the log.
    return config + "[metrics]\nlisten = \"127.0.0.1:0\"\n";
}

// One running service process and the ports to reach it on. The DNS port is picked before the
// start and written into the configuration; the metrics and HTTP ports are learned afterwards. If
// the start fails, a test failure is recorded and the metrics port stays 0, so tests assert that
// it is not 0 before using the object.
class Service {
public:
    // `edit`, when given, rewrites the configuration text before the start.
    explicit Service(const std::vector<std::pair<std::string, std::string>>& resolvers,
                     const std::string& extra_upstream_keys = "",
                     const std::function<std::string(std::string)>& edit = {})
        : dns_port_{free_port()}, process_{[&] {
              std::string config = with_metrics(
                  make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port_), resolvers), extra_upstream_keys);
              // `edit` sees the finished text, with the metrics table and the extra keys already
              // in it.
              return edit ? edit(std::move(config)) : config;
          }()} {
        const std::string started = " zelvane: metrics listener started addr=127.0.0.1:";
        // Both listeners must be up before a test sends anything. A constructor cannot use the
        // ASSERT macros, as they return a value, hence ADD_FAILURE and a plain return.
        if (!process_.wait_for(started) || !process_.wait_for("TCP DNS listener started")) {
            ADD_FAILURE() << process_.output();
            return;
        }
        const std::string out = process_.output();
        // The text after the marker starts with the port and goes on with the rest of the log;
        // stoi stops at the first non-digit, so "40123\n..." gives 40123.
        metrics_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(started) + started.size())));
        http_port_ = process_.http_port();
    }

    std::uint16_t dns_port() const { return dns_port_; }
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t metrics_port() const { return metrics_port_; }
    std::string output() const { return process_.output(); }

    // Uses a new connection for each scrape. No response, or a status other than 200, gives an
    // empty text rather than a failure, so callers that depend on the content have to check for
    // it.
    std::string scrape_text() const {
        RawClient client{metrics_port_};
        client.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto res = client.read_response();
        if (!res || res->status != 200) return {};
        EXPECT_EQ(res->field("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return res->body;
    }
    Series scrape() const { return parse_exposition(scrape_text()); }

private:
    // Must stay declared before `process_`: members are initialised in declaration order, and the
    // initialiser of `process_` puts this port into the configuration.
    std::uint16_t dns_port_;
    ServiceProcess process_;
    std::uint16_t metrics_port_ = 0;
    std::uint16_t http_port_ = 0;
};

// Opens a connection of its own per query. The result is empty both when the request cannot be
// sent and when no response comes back, which is what a refused client sees.
std::optional<RawResponse> doh_post(std::uint16_t port, const Bytes& query) {
    RawClient client{port};
    if (!client.send(post_request(query))) return std::nullopt;
    return client.read_response();
}

// The series a case may move; every other series of these families must stay.
bool watched(const std::string& series) {
    // The brace ends the family name, so a longer name with the same beginning does not match. Of
    // the duration histograms only the `_count` series are listed, since sums and buckets depend
    // on how long a query took and cannot be predicted.
    for (const char* family : {"zelvane_queries_total{", "zelvane_upstream_exchanges_total{",
                               "zelvane_answer_duration_seconds_count{", "zelvane_upstream_duration_seconds_count{",
                               "zelvane_upstream_hedges_sent_total{", "zelvane_upstream_hedges_won_total{"}) {
        if (series.starts_with(family)) return true;
    }
    return false;
}

// Polls until the watched series have moved by `expected` from `before`
// (every other watched series unmoved), or 5 s have passed; the failures
// name each series that is off.
void expect_moved(const Service& service, const Series& before, const Series& expected, const std::string& name) {
    Series after;
    std::vector<std::string> wrong;
    // Polling allows for counters that move a little after the client has its reply. The first
    // scrape that matches completely ends the wait.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        after = service.scrape();
        // Starts each round clean, so the failures reported at the end describe the last scrape
        // only.
        wrong.clear();
        for (const auto& [series, value] : after) {
            if (!watched(series)) continue;
            const auto was = before.find(series);
            // A series that was absent before counts from 0: missing and then 1 is a move by 1.
            // The exact comparison below works because small whole numbers are exact in a double.
            const double moved = value - (was == before.end() ? 0 : was->second);
            const auto want = expected.find(series);
            const double wanted = want == expected.end() ? 0 : want->second;
            if (moved != wanted) wrong.push_back(series + " moved by " + std::to_string(moved));
        }
        // The loop above visits only series present in the scrape, so an expected one that never
        // appeared is caught here. An expected series outside the watched families would be
        // checked for presence alone, not for its value.
        for (const auto& [series, value] : expected) {
            if (!after.contains(series)) wrong.push_back(series + " missing");
        }
        if (wrong.empty()) return;
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& w : wrong) ADD_FAILURE() << name << ": " << w;
}

// The moves expected from one query: its count, its answer duration and, when `resolver` is not
// empty, one upstream exchange. The keys are compared as strings, so the labels must be in the
// order the exposition prints them.
Series answered(const std::string& front, const std::string& outcome, const std::string& resolver) {
    Series s{{"zelvane_queries_total{front=\"" + front + "\",outcome=\"" + outcome + "\",route=\"default\"}", 1},
             {"zelvane_answer_duration_seconds_count{front=\"" + front + "\"}", 1}};
    if (!resolver.empty()) {
        // With a resolver, any outcome but "answered" is taken as an upstream HTTP error. For
        // ("udp", "servfail", "main") that means one servfail query, one udp duration and one
        // exchange with outcome "status", but no upstream duration, which is expected for answered
        // exchanges only.
        const std::string x = outcome == "answered" ? "answered" : "status";
        s["zelvane_upstream_exchanges_total{resolver=\"" + resolver + "\",outcome=\"" + x + "\"}"] = 1;
        if (x == "answered") s["zelvane_upstream_duration_seconds_count{resolver=\"" + resolver + "\"}"] = 1;
    }
    return s;
}

// The response code is the low four bits of the fourth header byte, and 2 is SERVFAIL. No reply,
// or one under four bytes, gives false.
bool is_servfail(const std::optional<Bytes>& reply) { return reply && reply->size() >= 4 && ((*reply)[3] & 0x0f) == 2; }

// The cases share one service and run in order, so each is judged by the difference between two
// scrapes, and a case that changes the upstream's script must put it back.
TEST(Metrics, EachQueryMovesItsFrontOutcomeAndExchangeSeries) {
    ScriptedUpstream up;
    up.set("/dns-query", {});
    Service service{{{"main", up.url()}}};
    ASSERT_NE(service.metrics_port(), 0);
    const std::uint16_t dns = service.dns_port();
    const Bytes q = make_query(1, "metrics.example");

    struct Case {
        std::string name;
        std::function<void()> act;
        Series moved;
    };
    const std::vector<Case> cases{
        {"udp answered", [&] { EXPECT_EQ(udp_query(dns, q), make_echo_answer(q)); },
         answered("udp", "answered", "main")},
        {"tcp answered", [&] { EXPECT_EQ(tcp_query(dns, q), make_echo_answer(q)); },
         answered("tcp", "answered", "main")},
        {"doh answered",
         [&] {
             const auto res = doh_post(service.http_port(), q);
             ASSERT_TRUE(res);
             EXPECT_EQ(res->status, 200);
         },
         answered("doh", "answered", "main")},
        {"udp upstream 503",
         [&] {
             up.set("/dns-query", {.status = 503});
             EXPECT_TRUE(is_servfail(udp_query(dns, q)));
             up.set("/dns-query", {});
         },
         answered("udp", "servfail", "main")},
        {"doh upstream 503",
         [&] {
             up.set("/dns-query", {.status = 503});
             const auto res = doh_post(service.http_port(), q);
             // Restored before the assertion: a failing ASSERT_TRUE returns from the lambda and
             // would otherwise leave the 503 in place for the cases after it.
             up.set("/dns-query", {});
             ASSERT_TRUE(res);
             // An upstream failure still reaches a DoH client as HTTP 200; only the metric's
             // outcome tells it from a good answer.
             EXPECT_EQ(res->status, 200);
         },
         answered("doh", "servfail", "main")},
        {"udp malformed",
         [&] {
             // Three bytes cannot hold the 12-byte DNS header. The empty resolver in the expected
             // series says that no exchange takes place.
             EXPECT_TRUE(is_servfail(udp_query(dns, Bytes{0x12, 0x34, 0x01})));
         },
         answered("udp", "invalid", "")},
        {"tcp malformed",
         [&] {
             EXPECT_TRUE(is_servfail(tcp_query(dns, Bytes{0x12, 0x34, 0x01})));
         },
         answered("tcp", "invalid", "")},
        {"doh malformed",
         [&] {
             const auto res = doh_post(service.http_port(), Bytes{0x12, 0x34, 0x01});
             ASSERT_TRUE(res);
             // Over DoH a malformed message is an HTTP error, where UDP and TCP reply with
             // SERVFAIL.
             EXPECT_EQ(res->status, 400);
         },
         answered("doh", "invalid", "")},
        {"udp response dropped",
         [&] {
             Bytes response = make_echo_answer(q);
             // The short wait is enough to see silence. A dropped message moves its query count
             // but no answer duration, so the expected series are written out instead of coming
             // from answered().
             EXPECT_FALSE(udp_query(dns, response, 300ms));
         },
         {{"zelvane_queries_total{front=\"udp\",outcome=\"dropped\",route=\"default\"}", 1}}},
    };
    for (const auto& c : cases) {
        const Series before = service.scrape();
        // An empty scrape as the baseline would make totals from earlier cases look like moves of
        // this one.
        ASSERT_FALSE(before.empty()) << service.output();
        c.act();
        expect_moved(service, before, c.moved, c.name);
    }
}

// With the cache on, a repeated query is counted as answered from it on each
// front end, with the cache's own series; the upstream sees one exchange.
TEST(Metrics, CacheHitsAreCountedPerFrontEnd) {
    ScriptedUpstream up;
    up.set("/dns-query", {});
    Service service{{{"main", up.url()}}, "", [](std::string config) {
                        // These three lines must match the generated configuration to the letter,
                        // or `replace` throws.
                        const std::string off = "enabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
                        return config.replace(config.find(off), off.size(),
                                              "enabled = true\nmax_entries = 100\nmax_ttl_secs = 60\n");
                    }};
    ASSERT_NE(service.metrics_port(), 0);
    const Bytes q = make_query(7, "cached.metrics.example");
    Series before = service.scrape();
    // This query goes upstream and fills the cache; the hits below repeat the same bytes.
    ASSERT_TRUE(udp_query(service.dns_port(), q));
    expect_moved(service, before, answered("udp", "answered", "main"), "first query");

    const struct {
        const char* front;
        std::function<void()> ask;
    } hits[] = {
        {"udp", [&] { EXPECT_TRUE(udp_query(service.dns_port(), q)); }},
        {"tcp", [&] { EXPECT_TRUE(tcp_query(service.dns_port(), q)); }},
        {"doh", [&] { EXPECT_TRUE(doh_post(service.http_port(), q)); }},
    };
    for (const auto& hit : hits) {
        before = service.scrape();
        hit.ask();
        // A hit has an answer duration like other answers, but no exchange may move, which shows
        // that the upstream was not asked.
        expect_moved(service, before, answered(hit.front, "cache", ""), std::string{"hit over "} + hit.front);
        const Series after = service.scrape();
        // The cache's own counters are not among the watched families, so they are compared
        // separately.
        EXPECT_EQ(after.at("zelvane_cache_hits_total") - before.at("zelvane_cache_hits_total"), 1) << hit.front;
    }
    const Series last = service.scrape();
    EXPECT_EQ(last.at("zelvane_cache_entries"), 1);
    // Only the first query missed, and the three front ends share its one entry.
    EXPECT_EQ(last.at("zelvane_cache_misses_total"), 1);
}

// Clients outside the allow list: the UDP query, the TCP connection and the
// DoH connection are each counted as refused on their front end.
TEST(Metrics, RefusedClientsAreCountedPerFrontEnd) {
    ScriptedUpstream up;
    up.set("/dns-query", {});
    Service service{{{"main", up.url()}}, "", [](std::string config) {
                        // Overwrites the start of the text without searching, so the configuration
                        // must begin with the server table. The allowed range leaves out loopback,
                        // where the test's clients are; the metrics listener must still answer
                        // them for the scrapes to work.
                        return config.replace(0, std::string{"[server]\n"}.size(),
                                              "[server]\nallow = [\"10.0.0.0/8\"]\n");
                    }};
    ASSERT_NE(service.metrics_port(), 0);
    const Bytes q = make_query(8, "refused.metrics.example");
    const Series before = service.scrape();
    EXPECT_FALSE(udp_query(service.dns_port(), q, 300ms));
    EXPECT_FALSE(tcp_query(service.dns_port(), q));
    EXPECT_FALSE(doh_post(service.http_port(), q));
    // The three refusals are checked together, and no answer duration may move for them.
    expect_moved(service, before,
                 {{"zelvane_queries_total{front=\"udp\",outcome=\"refused\",route=\"default\"}", 1},
                  {"zelvane_queries_total{front=\"tcp\",outcome=\"refused\",route=\"default\"}", 1},
                  {"zelvane_queries_total{front=\"doh\",outcome=\"refused\",route=\"default\"}", 1}},
                 "refused");
    EXPECT_EQ(up.request_count(), 0u);
}

// Each way an exchange fails is counted under its own outcome, against the
// resolver, and the query under servfail.
TEST(Metrics, UpstreamFailuresAreCountedByKind) {
    ScriptedUpstream plain;
    plain.set("/close", {.close_without_answer = true});
    plain.set("/silent", {.silent = true});
    ScriptedUpstream tls{ScriptedUpstreamOptions{.transport = Transport::Tls}};
    const std::uint16_t closed = free_port();  // nothing listens there

    struct Case {
        std::string outcome;
        std::string url;
        std::chrono::milliseconds wait;
    };
    const std::vector<Case> cases{
        {"connect", "http://127.0.0.1:" + std::to_string(closed) + "/dns-query", 5s},
        // The test certificate is not in the service's trust store.
        {"tls", tls.url(), 5s},
        {"other", plain.url("/close"), 5s},
        {"timeout", plain.url("/silent"), 8s},
    };
    for (const auto& c : cases) {
        // A fresh service per case keeps the resolver's name, and so its label, the same while the
        // URL changes.
        Service service{{{"r", c.url}}};
        ASSERT_NE(service.metrics_port(), 0);
        const Series before = service.scrape();
        EXPECT_TRUE(is_servfail(udp_query(service.dns_port(), make_query(2, "fail.example"), c.wait)))
            << c.outcome << "\n"
            << service.output();
        // Not built with answered(), which would expect the exchange outcome "status" for a
        // servfail.
        expect_moved(service, before,
                     {{"zelvane_queries_total{front=\"udp\",outcome=\"servfail\",route=\"default\"}", 1},
                      {"zelvane_answer_duration_seconds_count{front=\"udp\"}", 1},
                      {"zelvane_upstream_exchanges_total{resolver=\"r\",outcome=\"" + c.outcome + "\"}", 1}},
                     c.outcome);
    }
}

// A slow first resolver: the query is hedged to the second, which wins; the
// first exchange is cancelled. A resolver that cannot be reached is shown
// down.
TEST(Metrics, HedgesAndResolverState) {
    ScriptedUpstream up;
    // The delay leaves the hedge time to be sent and answered first.
    up.set("/slow", {.delay_head = 1500ms});
    const std::uint16_t closed = free_port();
    // The order matters: the first query starts at "slow", and its hedge goes to the next
    // resolver, "fast".
    Service service{{{"slow", up.url("/slow")},
                     {"fast", up.url()},
                     {"gone", "http://127.0.0.1:" + std::to_string(closed) + "/dns-query"}},
                    "health = true\nhedge = true\n"};
    ASSERT_NE(service.metrics_port(), 0);
    const Series before = service.scrape();
    // The rotation starts at "slow" for the first query.
    const Bytes q = make_query(3, "hedge.example");
    EXPECT_EQ(udp_query(service.dns_port(), q), make_echo_answer(q));
    // One client query, two exchanges: the loser is counted as cancelled and has no upstream
    // duration.
    expect_moved(service, before,
                 {{"zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"default\"}", 1},
                  {"zelvane_answer_duration_seconds_count{front=\"udp\"}", 1},
                  {"zelvane_upstream_exchanges_total{resolver=\"slow\",outcome=\"cancelled\"}", 1},
                  {"zelvane_upstream_exchanges_total{resolver=\"fast\",outcome=\"answered\"}", 1},
                  {"zelvane_upstream_duration_seconds_count{resolver=\"fast\"}", 1},
                  {"zelvane_upstream_hedges_sent_total{resolver=\"fast\"}", 1},
                  {"zelvane_upstream_hedges_won_total{resolver=\"fast\"}", 1}},
                 "hedged");

    const auto state = [&](const std::string& resolver, const std::string& s) {
        // Scrapes anew on each call. A missing series reads as 0, because operator[] inserts a
        // zero value into the temporary map.
        return service.scrape()["zelvane_upstream_resolver_state{resolver=\"" + resolver + "\",state=\"" + s + "\"}"];
    };
    EXPECT_EQ(state("fast", "up"), 1);
    EXPECT_EQ(state("fast", "down"), 0);
    // Three failures in a row mark "gone" down; every third query starts there.
    for (std::uint16_t id = 10; id < 40 && state("gone", "down") == 0; ++id) {
        udp_query(service.dns_port(), make_query(id, "down.example"));
    }
    EXPECT_EQ(state("gone", "down"), 1) << service.output();
    EXPECT_EQ(state("gone", "up"), 0);
}

// The exposition after traffic on every front end, open connections and all,
// as promtool reads it; any other path on the listener but the status
// page's is 404.
TEST(Metrics, ExpositionPassesPromtool) {
    ScriptedUpstream up;
    // The resolver is named  main "quoted" \ name  (TOML-escaped below).
    Service service{{{"main \\\"quoted\\\" \\\\ name", up.url()}}};
    ASSERT_NE(service.metrics_port(), 0);
    const Bytes q = make_query(4, "promtool.example");
    EXPECT_TRUE(udp_query(service.dns_port(), q));
    EXPECT_TRUE(tcp_query(service.dns_port(), q));
    EXPECT_TRUE(doh_post(service.http_port(), q));
    // Stays open without sending a request, so that the doh gauge has one connection to show.
    RawClient held{service.http_port()};
    ASSERT_TRUE(held.connected());

    Series series;
    // The map starts empty, so at least one scrape is made. The wait also gives the service time
    // to notice that the earlier DoH client has closed.
    for (int i = 0; i < 50 && series["zelvane_connections_open{front=\"doh\"}"] != 1; ++i) {
        std::this_thread::sleep_for(20ms);
        series = service.scrape();
    }
    EXPECT_EQ(series["zelvane_connections_open{front=\"doh\"}"], 1);
    EXPECT_EQ(series["zelvane_connections_open{front=\"tcp\"}"], 0);
    EXPECT_GT(series["process_open_fds"], 0);
    EXPECT_GT(series["process_max_fds"], series["process_open_fds"]);
    EXPECT_GT(series["process_resident_memory_bytes"], 0);
    // Expects Unix time in seconds; an uptime would be far below this.
    EXPECT_GT(series["process_start_time_seconds"], 1.7e9);
    // The same at every scrape (an alert on its changes tells restarts).
    EXPECT_EQ(service.scrape()["process_start_time_seconds"], series["process_start_time_seconds"]);
    // The exposition escapes quotes and backslashes in label values just as the TOML string above
    // does, so the same literal serves here. The 3 is one exchange each for the UDP, TCP and DoH
    // queries.
    EXPECT_EQ(
        series["zelvane_upstream_exchanges_total{resolver=\"main \\\"quoted\\\" \\\\ name\",outcome=\"answered\"}"], 3);

    for (const char* target : {"/stats", "/metrics/x", "/dns-query"}) {
        RawClient client{service.metrics_port()};
        client.send(std::string{"GET "} + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto res = client.read_response();
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, 404) << target;
    }

    // Comes last among the checks that need no tool, so those run even where promtool is absent.
    if (run_command("command -v promtool").empty()) GTEST_SKIP() << "promtool is not installed";
    const std::string text = service.scrape_text();
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/zelvane-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // The exit code is printed after promtool's own output, so a verdict of exactly "rc=0" also
    // means that it printed nothing, not even a lint warning.
    const std::string verdict = run_command(std::string{"promtool check metrics < "} + path + " 2>&1; echo rc=$?");
    std::remove(path);
    EXPECT_EQ(verdict, "rc=0\n") << text;
}

}  // namespace
}  // namespace zelvane::test
