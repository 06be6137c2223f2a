// The status page on the real binary's metrics listener: the page with a
// policy that keeps a browser on this host, the snapshot that dates a
// resolver's fall, and (where Chromium is installed) the charts drawn.
#include "status_page_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// The "since" of one resolver in the /status.json text, or -1.
double since_of(const std::string& json, const std::string& resolver, const std::string& state) {
    const std::regex entry{"\\{\"name\":\"" + resolver + "\",\"state\":\"" + state + "\",\"since\":([0-9.e+]+)\\}"};
    std::smatch m;
    return std::regex_search(json, m, entry) ? std::stod(m[1]) : -1;
}

double number(const std::string& json, const std::string& key) {
    const std::regex field{"\"" + key + "\":([0-9.e+]+)"};
    std::smatch m;
    return std::regex_search(json, m, field) ? std::stod(m[1]) : -1;
}

TEST(StatusPage, PageAndSnapshotDateAResolversFall) {
    StatusService service;
    ASSERT_NE(service.metrics_port(), 0);

    const auto page = service.get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->field("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page->field("content-security-policy").find("default-src 'none'"), std::string::npos);
    EXPECT_NE(page->field("content-security-policy").find("connect-src 'self'"), std::string::npos);
    EXPECT_TRUE(page->body.starts_with("<!doctype html>")) << page->body.substr(0, 100);
    // Nothing in it names another place to load from: no CDN, no font service.
    for (const char* link : {"http:", "https:", "src=", "href=", "@import", "url("}) {
        EXPECT_EQ(page->body.find(link), std::string::npos) << link;
    }

    const auto first = service.get("/status.json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->field("content-type"), "application/json");
    EXPECT_NE(first->body.find("\"config\":\"/tmp/zelvane-test-"), std::string::npos) << first->body;
    const double started = number(first->body, "started");
    EXPECT_GT(started, 1.7e9) << first->body;
    EXPECT_EQ(since_of(first->body, "fast", "up"), started) << first->body;
    EXPECT_EQ(since_of(first->body, "gone", "up"), started) << first->body;

    // Queries until "gone" is down (every third starts there), then until
    // the page's snapshot says since when: within the watch's second.
    std::string json;
    for (std::uint16_t id = 1; id < 400; ++id) {
        udp_query(service.dns_port(), make_query(id, "down" + std::to_string(id) + ".example"));
        if (id % 10 != 0) continue;
        json = service.get("/status.json")->body;
        if (since_of(json, "gone", "down") > 0) break;
        std::this_thread::sleep_for(20ms);
    }
    const double down_since = since_of(json, "gone", "down");
    ASSERT_GT(down_since, started) << json << service.output();
    EXPECT_LT(down_since, number(json, "now") + 0.001) << json;
    EXPECT_EQ(since_of(json, "fast", "up"), started) << json;
}

TEST(StatusPage, ChromiumDrawsEveryChartFromThisHostAlone) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    StatusService service;
    ASSERT_NE(service.metrics_port(), 0);
    check_status_page(service, chromium, 7);
}

// Every metric name the shipped alert rules (their tests' input series
// included) and the dashboard use is one the running service exports, with
// the cache and health on so that every family is there.
TEST(Monitoring, EveryMetricTheRulesAndDashboardUseIsExported) {
    StatusService service;
    ASSERT_NE(service.metrics_port(), 0);
    const auto scraped = service.get("/metrics");
    ASSERT_TRUE(scraped);
    std::set<std::string> exported;
    const std::regex type{"# TYPE ([a-z_]+) ([a-z]+)"};
    for (std::sregex_iterator it{scraped->body.begin(), scraped->body.end(), type}, end; it != end; ++it) {
        const std::string name = (*it)[1];
        exported.insert(name);
        if ((*it)[2] == "histogram") {
            for (const char* suffix : {"_bucket", "_sum", "_count"}) exported.insert(name + suffix);
        }
    }
    ASSERT_TRUE(exported.contains("zelvane_upstream_resolver_state")) << scraped->body;
    ASSERT_TRUE(exported.contains("zelvane_cache_entries")) << scraped->body;

    const std::regex metric{"\\b(?:zelvane|process)_[a-z0-9_]+"};
    for (const char* file :
         {"dist/prometheus/zelvane.rules.yml", "dist/prometheus/zelvane.rules.test.yml", "dist/grafana/zelvane.json"}) {
        std::ifstream in{std::string{ZELVANE_SOURCE_DIR} + "/" + file};
        const std::string text{std::istreambuf_iterator<char>{in}, {}};
        ASSERT_FALSE(text.empty()) << file;
        std::set<std::string> used;
        for (std::sregex_iterator it{text.begin(), text.end(), metric}, end; it != end; ++it) used.insert(it->str());
        EXPECT_GT(used.size(), 5u) << file;
        for (const auto& name : used) {
            EXPECT_TRUE(exported.contains(name)) << file << " uses " << name;
        }
    }
}

}  // namespace
}  // namespace zelvane::test
