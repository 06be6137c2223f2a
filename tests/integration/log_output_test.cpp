// What the service's log says in two cases an operator meets: a log filter
// that hides every event of the service (a notice on standard error), and
// an outage of every resolver (one ERROR per front, then one summary line
// per front and period rather than a line per query).
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

bool is_servfail(const std::optional<Bytes>& r) { return r && r->size() >= 4 && ((*r)[3] & 0x0f) == 2; }

TEST(LogOutput, AFilterThatHidesTheServiceSaysSoOnStandardError) {
    struct Case {
        const char* filter;
        bool notice;
    };
    const Case cases[] = {{"warning", true}, {"zelvane=off", false}, {"warn", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // Started once ready (its readiness notification): the filter may
        // hide every line that would say so.
        ServiceProcess service{[] {
                                   return make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(free_port()),
                                                      {{"r", "http://127.0.0.1:1/dns-query"}});
                               },
                               c.filter,
                               {},
                               /*capture_stderr=*/true};
        service.signal(SIGTERM);
        ASSERT_EQ(service.wait_exit(10s), 0) << service.errors();
        const std::string notice =
            std::string{"notice: the log filter \""} + c.filter +
            "\" lets no event of zelvane through (levels: trace, debug, info, warn, error, off)\n";
        // Before anything else, and once.
        EXPECT_EQ(service.errors().starts_with(notice), c.notice) << service.errors();
        EXPECT_EQ(service.errors().find("notice:", 1), std::string::npos) << service.errors();
        if (std::string_view{c.filter} != "warn") {
            EXPECT_EQ(service.output(), "");
        }
    }
}

// The sum of N over the summary lines of `front`.
std::uint64_t summed(const std::string& out, const std::string& target, const std::string& front) {
    static const std::regex shape{
        R"(ERROR (\S+): (\d+) queries answered SERVFAIL: every resolver is down front=(\w+))"};
    std::uint64_t n = 0;
    for (const auto& line : lines_with(out, "queries answered SERVFAIL")) {
        std::smatch m;
        if (std::regex_search(line, m, shape) && m[1] == target && m[3] == front) n += std::stoull(m[2]);
    }
    return n;
}

TEST(LogOutput, EveryResolverDownGivesOneErrorThenASummaryPerFront) {
    const std::uint16_t dead = free_port();  // nothing listens: every connect is refused
    const std::uint16_t dns_port = free_port();
    std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port),
                                     {{"gone", "http://127.0.0.1:" + std::to_string(dead) + "/dns-query"}});
    const std::string strategy = "strategy = \"round-robin\"\n";
    config.replace(config.find(strategy), strategy.size(), strategy + "health = true\n");
    ServiceProcess service{config};
    const std::uint16_t http_port = service.http_port();
    ASSERT_NE(http_port, 0) << service.output();
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();

    // Three refused exchanges in a row mark the one resolver down.
    for (std::uint16_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(is_servfail(udp_query(dns_port, make_query(id, "a.example"))));
    ASSERT_TRUE(service.wait_for("resolver marked down resolver=gone")) << service.output();

    constexpr std::uint64_t k_udp = 300;
    constexpr std::uint64_t k_doh = 20;
    for (std::uint16_t id = 0; id < k_udp; ++id) {
        ASSERT_TRUE(is_servfail(udp_query(dns_port, make_query(static_cast<std::uint16_t>(100 + id), "b.example"))));
    }
    for (std::uint16_t id = 0; id < k_doh; ++id) EXPECT_EQ(doh_status(http_port, make_query(id, "c.example")), 200);

    // Each front's first query has its ERROR; the others are summed up
    // within a period (10 s), in one line or, across a period's end, two.
    const auto until = std::chrono::steady_clock::now() + 25s;
    while (std::chrono::steady_clock::now() < until &&
           (summed(service.output(), "zelvane::dns::listener", "udp") < k_udp - 1 ||
            summed(service.output(), "zelvane::routes", "doh") < k_doh - 1)) {
        std::this_thread::sleep_for(200ms);
    }
    const std::string out = service.output();
    EXPECT_EQ(summed(out, "zelvane::dns::listener", "udp"), k_udp - 1) << out;
    EXPECT_EQ(summed(out, "zelvane::routes", "doh"), k_doh - 1) << out;
    EXPECT_LE(lines_with(out, "queries answered SERVFAIL").size(), 4u) << out;
    EXPECT_EQ(lines_with(out,
                         "ERROR zelvane::dns::listener: upstream forward failed error=every resolver is down "
                         "query=b.example.")
                  .size(),
              1u)
        << out;
    EXPECT_EQ(lines_with(out,
                         "ERROR zelvane::routes: upstream forward failed, returning SERVFAIL error=every "
                         "resolver is down")
                  .size(),
              1u)
        << out;
}

}  // namespace
}  // namespace zelvane::test
