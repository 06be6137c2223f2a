// The status page of the real binary in headless Chromium, under a small
// load: every chart is drawn with data, and the page asked for nothing but
// its own listener. Shared by the process tests (a short look, skipped
// without Chromium) and the browser check (a longer one, with a screenshot).
#pragma once

#include "../http/raw_client.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace zelvane::test {

// zelvane with the metrics listener, the cache and health on, in front of a
// fast resolver, a slow one and one that is never there.
class StatusService {
public:
    StatusService()
        : dns_port_{free_port()}, process_{[this] {
              up_.set("/slow", {.delay_head = std::chrono::milliseconds{15}});
              const std::string gone = "http://127.0.0.1:" + std::to_string(free_port()) + "/dns-query";
              std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port_),
                                               {{"fast", up_.url()}, {"slow", up_.url("/slow")}, {"gone", gone}});
              const std::string strategy = "strategy = \"round-robin\"\n";
              config.replace(config.find(strategy), strategy.size(), strategy + "health = true\n");
              const std::string cache = "enabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
              config.replace(config.find(cache), cache.size(),
                             "enabled = true\nmax_entries = 1000\nmax_ttl_secs = 300\n");
              return config + "[metrics]\nlisten = \"127.0.0.1:0\"\n";
          }} {
        const std::string started = " zelvane: metrics listener started addr=127.0.0.1:";
        if (!process_.wait_for(started) || !process_.wait_for("UDP DNS listener started")) {
            ADD_FAILURE() << process_.output();
            return;
        }
        const std::string out = process_.output();
        metrics_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(started) + started.size())));
    }

    std::uint16_t dns_port() const { return dns_port_; }
    std::uint16_t metrics_port() const { return metrics_port_; }
    std::string output() const { return process_.output(); }

    std::optional<RawResponse> get(const std::string& target) const {
        RawClient client{metrics_port_};
        client.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        return client.read_response();
    }

private:
    ScriptedUpstream up_;
    std::uint16_t dns_port_;
    ServiceProcess process_;
    std::uint16_t metrics_port_ = 0;
};

// UDP queries at about `per_second` from a thread, until destroyed (or
// `limit` has passed): four names in five repeat, so the cache answers some.
class QueryLoad {
public:
    QueryLoad(std::uint16_t port, int per_second, std::chrono::seconds limit)
        : thread_{[this, port, per_second, limit] {
              const auto until = std::chrono::steady_clock::now() + limit;
              for (std::uint16_t id = 1; !stop_ && std::chrono::steady_clock::now() < until; ++id) {
                  const std::string name = id % 5 == 0 ? "new" + std::to_string(id) + ".example"
                                                       : "n" + std::to_string(id % 40) + ".example";
                  udp_query(port, make_query(id, name), std::chrono::milliseconds{500});
                  std::this_thread::sleep_for(std::chrono::microseconds{1'000'000 / per_second});
              }
          }} {}
    ~QueryLoad() {
        stop_ = true;
        thread_.join();
    }
    QueryLoad(const QueryLoad&) = delete;
    QueryLoad& operator=(const QueryLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::string find_chromium() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        std::string path = run_command(std::string{"command -v "} + name);
        while (!path.empty() && path.back() == '\n') path.pop_back();
        if (!path.empty()) return path;
    }
    return {};
}

// Opens the page of `service` in `chromium` for `seconds` under a load and
// checks what it drew; saves a screenshot to `screenshot` unless empty.
inline void check_status_page(const StatusService& service, const std::string& chromium, int seconds,
                              const std::string& screenshot = {}) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/zelvane-status-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    QueryLoad load{service.dns_port(), 100, std::chrono::seconds{seconds + 60}};
    // The DoH-less fronts' connections: one TCP query's connection comes and goes.
    tcp_query(service.dns_port(), make_query(1, "tcp.example"));

    const std::string origin = "http://127.0.0.1:" + std::to_string(service.metrics_port());
    std::string command = std::string{"python3 "} + ZELVANE_SOURCE_DIR + "/tests/integration/status_page_browser.py " +
                          chromium + " " + origin + "/ " + std::to_string(seconds) + " " + dir.string();
    if (!screenshot.empty()) command += " --screenshot " + screenshot;
    const std::string out = run_command(command + " 2>&1");

    std::map<std::string, std::pair<int, int>> charts;  // id: points, lines
    std::vector<std::string> requests;
    std::string about;
    std::istringstream lines{out};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words{line};
        std::string kind;
        words >> kind;
        if (kind == "chart") {
            std::string id;
            int points = 0;
            int drawn = 0;
            words >> id >> points >> drawn;
            charts[id] = {points, drawn};
        } else if (kind == "page-request") {
            std::string url;
            words >> url;
            requests.push_back(url);
        } else if (kind == "about") {
            about = line;
        }
    }
    // Each chart has a line with at least two points; those of the load
    // (queries, answer times, the cache, the resolver answering) as well.
    for (const char* id : {"by-front", "by-outcome", "answer-time", "cache-ratio", "exchanges-0", "connections",
                           "memory", "cpu", "descriptors"}) {
        ASSERT_TRUE(charts.contains(id)) << id << "\n" << out;
        EXPECT_GE(charts[id].first, 2) << id << "\n" << out;
        EXPECT_GE(charts[id].second, 1) << id << "\n" << out;
    }
    EXPECT_NE(about.find("version "), std::string::npos) << out;
    EXPECT_NE(about.find("configuration /tmp/zelvane-test-"), std::string::npos) << out;
    EXPECT_NE(out.find("resolvers 3\n"), std::string::npos) << out;
    // Nothing the page asked for is off its own listener. (The browser's own
    // background requests, made in no page's name, are not counted; every
    // host name but 127.0.0.1 resolves to nothing for it anyway.)
    bool fetched_metrics = false;
    for (const auto& url : requests) {
        fetched_metrics = fetched_metrics || url == origin + "/metrics";
        EXPECT_TRUE(url.starts_with(origin + "/")) << "a request off the host: " << url;
    }
    EXPECT_TRUE(fetched_metrics) << out;
    fs::remove_all(dir);
}

}  // namespace zelvane::test
