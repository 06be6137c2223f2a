// The counters as the scrape sums them: every worker's slot, each series
// under its own labels, latencies in their buckets, and the sources read at
// scrape time; names that keep their counters across reloads, and what the
// scrape writes of those no longer configured.
#include "metrics/metrics.hpp"

#include "core/runtime.hpp"
#include "exposition.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

namespace zelvane::metrics {
namespace {

using namespace std::chrono_literals;
using test::parse_exposition;

void configure(Metrics& m, const std::vector<std::string>& resolvers, const std::vector<std::string>& routes = {}) {
    ASSERT_TRUE(m.set_current(resolvers, routes));
}

std::size_t resolver(Metrics& m, std::string_view name) {
    auto index = m.resolver_index(name);
    EXPECT_TRUE(index);
    return index ? *index : k_no_index;
}

std::size_t route(Metrics& m, std::string_view name) {
    auto index = m.route_index(name);
    EXPECT_TRUE(index);
    return index ? *index : k_route_default;
}

// The samples' names and labels as written, in order, duplicates kept (the
// map parse_exposition builds would hide them).
std::vector<std::string> sample_keys(const std::string& text) {
    std::vector<std::string> keys;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') keys.push_back(line.substr(0, line.rfind(' ')));
    }
    return keys;
}

TEST(Metrics, CountsFromEveryWorkerAreSummed) {
    constexpr std::size_t k_workers = 4;
    constexpr int k_per_worker = 10'000;
    Metrics m{k_workers};
    configure(m, {"a", "b"});
    const std::size_t a = resolver(m, "a");
    const std::size_t b = resolver(m, "b");
    {
        Runtime runtime{k_workers};
        std::latch done{static_cast<std::ptrdiff_t>(k_workers)};
        for (std::size_t w = 0; w < k_workers; ++w) {
            boost::asio::post(runtime.worker(w), [&] {
                for (int i = 0; i < k_per_worker; ++i) {
                    m.query(Front::Udp, Outcome::Answered, 300us);
                    m.upstream(b, Exchange::Answered, 2ms);
                }
                m.query(Front::Doh, Outcome::Dropped);
                m.upstream(a, Exchange::Timeout, 5s);
                done.count_down();
            });
        }
        done.wait();
    }
    m.upstream(500, Exchange::Answered, 1ms);  // no such resolver: ignored
    m.upstream(k_no_index, Exchange::Answered, 1ms);
    const auto s = parse_exposition(m.scrape());
    const double n = k_workers * k_per_worker;
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"default\"}"), n);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"doh\",outcome=\"dropped\",route=\"default\"}"), k_workers);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"tcp\",outcome=\"answered\",route=\"default\"}"), 0);
    // 300 us falls in (0.00025, 0.0005]; dropped queries have no answer time.
    EXPECT_EQ(s.at("zelvane_answer_duration_seconds_bucket{front=\"udp\",le=\"0.00025\"}"), 0);
    EXPECT_EQ(s.at("zelvane_answer_duration_seconds_bucket{front=\"udp\",le=\"0.0005\"}"), n);
    EXPECT_EQ(s.at("zelvane_answer_duration_seconds_bucket{front=\"udp\",le=\"+Inf\"}"), n);
    EXPECT_NEAR(s.at("zelvane_answer_duration_seconds_sum{front=\"udp\"}"), n * 300e-6, 1e-6);
    EXPECT_EQ(s.at("zelvane_answer_duration_seconds_count{front=\"doh\"}"), 0);
    EXPECT_EQ(s.at("zelvane_upstream_exchanges_total{resolver=\"b\",outcome=\"answered\"}"), n);
    EXPECT_EQ(s.at("zelvane_upstream_exchanges_total{resolver=\"a\",outcome=\"timeout\"}"), k_workers);
    // Only answers are timed.
    EXPECT_EQ(s.at("zelvane_upstream_duration_seconds_count{resolver=\"a\"}"), 0);
    EXPECT_EQ(s.at("zelvane_upstream_duration_seconds_bucket{resolver=\"b\",le=\"0.001\"}"), 0);
    EXPECT_EQ(s.at("zelvane_upstream_duration_seconds_bucket{resolver=\"b\",le=\"0.0025\"}"), n);
}

TEST(Metrics, QueriesAreCountedByRoute) {
    Metrics m{1};
    configure(m, {"a"}, {"lan", "kids"});
    m.query(Front::Udp, Outcome::Answered, 1ms, route(m, "kids"));
    m.query(Front::Udp, Outcome::Answered, 1ms, k_route_local);
    m.query(Front::Doh, Outcome::Servfail, 1ms, route(m, "lan"));
    m.query(Front::Udp, Outcome::Answered, 1ms, 700);  // no such route: the default
    m.watch_refused([](Front f) { return f == Front::Tcp ? std::uint64_t{3} : 0; });
    const auto s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"kids\"}"), 1);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"local\"}"), 1);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"doh\",outcome=\"servfail\",route=\"lan\"}"), 1);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"default\"}"), 1);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"lan\"}"), 0);
    // Refused at the access check, before any route: the default's.
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"tcp\",outcome=\"refused\",route=\"default\"}"), 3);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"tcp\",outcome=\"refused\",route=\"lan\"}"), 0);
}

TEST(Metrics, SourcesAreReadAtScrapeAndSummed) {
    Metrics m{1};
    configure(m, {"a", "b"});
    std::size_t open = 2;
    m.watch_connections(Front::Tcp, [&] { return ConnectionFigures{.open = open, .cap_reached = 1}; });
    m.watch_connections(Front::Tcp, [] { return ConnectionFigures{.open = 3, .cap_reached = 0}; });
    m.watch_udp_in_flight([] { return std::size_t{5}; });
    const Watch watch = m.watch_resolvers({resolver(m, "a"), resolver(m, "b")}, [](std::size_t i) {
        return i == 0 ? ResolverState::Down : ResolverState::Degraded;
    });
    auto s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at("zelvane_connections_open{front=\"tcp\"}"), 5);
    EXPECT_EQ(s.at("zelvane_connections_open{front=\"doh\"}"), 0);
    EXPECT_EQ(s.at("zelvane_connection_cap_reached_total{front=\"tcp\"}"), 1);
    EXPECT_EQ(s.at("zelvane_udp_in_flight"), 5);
    EXPECT_EQ(s.at("zelvane_upstream_resolver_state{resolver=\"a\",state=\"down\"}"), 1);
    EXPECT_EQ(s.at("zelvane_upstream_resolver_state{resolver=\"a\",state=\"up\"}"), 0);
    EXPECT_EQ(s.at("zelvane_upstream_resolver_state{resolver=\"b\",state=\"degraded\"}"), 1);
    // No cache source, no cache families.
    EXPECT_FALSE(s.contains("zelvane_cache_hits_total"));
    open = 0;
    EXPECT_EQ(parse_exposition(m.scrape()).at("zelvane_connections_open{front=\"tcp\"}"), 3);

    m.watch_cache([] { return CacheFigures{.entries = 9, .hits = 4, .misses = 6, .stale_answers = 1}; });
    s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at("zelvane_cache_entries"), 9);
    EXPECT_EQ(s.at("zelvane_cache_hits_total"), 4);
    EXPECT_EQ(s.at("zelvane_cache_misses_total"), 6);
    EXPECT_EQ(s.at("zelvane_cache_evictions_total"), 0);
    EXPECT_EQ(s.at("zelvane_cache_stale_answers_total"), 1);
    EXPECT_EQ(s.at("zelvane_cache_coalesced_total"), 0);
}

// A reload that drops, keeps, adds and brings back names: each keeps its
// index and its counts, and only the names configured now are written.
TEST(Metrics, NamesKeepTheirCountersAcrossReloads) {
    Metrics m{2};
    configure(m, {"a", "b"}, {"lan"});
    const std::size_t a = resolver(m, "a");
    const std::size_t b = resolver(m, "b");
    const std::size_t lan = route(m, "lan");
    m.upstream(a, Exchange::Answered, 1ms);
    m.upstream(b, Exchange::Answered, 1ms);
    m.hedge_sent(b);
    m.query(Front::Udp, Outcome::Answered, 1ms, lan);

    // "a" and "lan" gone, "c" and "kids" new, "b" twice and moved last.
    configure(m, {"c", "b", "b"}, {"kids", "default"});
    EXPECT_EQ(resolver(m, "b"), b);
    EXPECT_EQ(route(m, "lan"), lan);
    const std::size_t c = resolver(m, "c");
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    m.upstream(a, Exchange::Timeout, 1ms);  // a query of the old configuration, still in flight
    m.upstream(b, Exchange::Answered, 1ms);
    m.query(Front::Udp, Outcome::Answered, 1ms, lan);
    const std::string text = m.scrape();
    auto s = parse_exposition(text);
    EXPECT_EQ(s.at("zelvane_upstream_exchanges_total{resolver=\"b\",outcome=\"answered\"}"), 2);
    EXPECT_EQ(s.at("zelvane_upstream_hedges_sent_total{resolver=\"b\"}"), 1);
    EXPECT_EQ(s.at("zelvane_upstream_exchanges_total{resolver=\"c\",outcome=\"answered\"}"), 0);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"kids\"}"), 0);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"local\"}"), 0);
    EXPECT_EQ(text.find("resolver=\"a\""), std::string::npos) << text;
    EXPECT_EQ(text.find("route=\"lan\""), std::string::npos) << text;
    // Written in the order configured, each once.
    EXPECT_LT(text.find("resolver=\"c\""), text.find("resolver=\"b\""));
    const auto keys = sample_keys(text);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << text;

    configure(m, {"a", "b"}, {"lan"});
    EXPECT_EQ(resolver(m, "a"), a);
    s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at("zelvane_upstream_exchanges_total{resolver=\"a\",outcome=\"answered\"}"), 1);
    EXPECT_EQ(s.at("zelvane_upstream_exchanges_total{resolver=\"a\",outcome=\"timeout\"}"), 1);
    EXPECT_EQ(s.at("zelvane_queries_total{front=\"udp\",outcome=\"answered\",route=\"lan\"}"), 2);
    EXPECT_FALSE(s.contains("zelvane_upstream_exchanges_total{resolver=\"c\",outcome=\"answered\"}"));
}

// The state a scrape writes for a resolver is its newest watch's, and ends
// with it: the watches of a configuration being replaced and of its
// successor overlap while queries of the old one finish.
TEST(Metrics, ResolverStateIsTheNewestWatchs) {
    Metrics m{1};
    configure(m, {"a", "b"});
    const std::size_t a = resolver(m, "a");
    const std::size_t b = resolver(m, "b");
    const auto state = [&m](std::string_view name) {
        const auto s = parse_exposition(m.scrape());
        for (const char* st : {"up", "down", "degraded"}) {
            const auto it =
                s.find("zelvane_upstream_resolver_state{resolver=\"" + std::string{name} + "\",state=\"" + st + "\"}");
            if (it != s.end() && it->second == 1) return std::string{st};
        }
        return std::string{"none"};
    };
    auto old_watch = m.watch_resolvers({a, b}, [](std::size_t) { return ResolverState::Down; });
    EXPECT_EQ(state("a"), "down");
    {
        // The new configuration has "b" alone, at position 0.
        const Watch new_watch = m.watch_resolvers(
            {b}, [](std::size_t i) { return i == 0 ? ResolverState::Degraded : ResolverState::Down; });
        EXPECT_EQ(state("b"), "degraded");
        EXPECT_EQ(state("a"), "down");
        Watch moved = std::move(old_watch);
        old_watch = std::move(moved);
    }
    EXPECT_EQ(state("b"), "down");
    old_watch = Watch{};
    EXPECT_EQ(state("b"), "none");  // no watch left: no family
    const Watch late = m.watch_resolvers({b}, [](std::size_t) { return ResolverState::Down; });
    EXPECT_EQ(state("a"), "up");  // covered by no watch
}

// New chunks of counters appear while workers record into the ones already
// there and into the newest: no count is lost and (under the tsan preset) no
// race is reported.
TEST(Metrics, CountersGrowWhileWorkersRecord) {
    constexpr std::size_t k_workers = 4;
    constexpr std::size_t k_names = 100;  // past several chunks
    Metrics m{k_workers};
    std::atomic<std::size_t> registered{0};  // indices below it are there
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> recorded{0};
    {
        Runtime runtime{k_workers};
        std::latch done{static_cast<std::ptrdiff_t>(k_workers)};
        for (std::size_t w = 0; w < k_workers; ++w) {
            boost::asio::post(runtime.worker(w), [&, w] {
                std::uint64_t n = 0;
                for (std::size_t i = w; !stop.load(std::memory_order_relaxed); ++i) {
                    const std::size_t below = registered.load(std::memory_order_acquire);
                    if (below == 0) continue;
                    m.upstream(i % below, Exchange::Answered, 1ms);
                    m.query(Front::Udp, Outcome::Answered, 1ms, i % below);
                    ++n;
                    // Ahead of the names announced: counted only once the
                    // chunk is there, which only its own publication orders.
                    m.upstream(below + i % 20, Exchange::Other, 1ms);
                }
                recorded.fetch_add(n);
                done.count_down();
            });
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < k_names; ++i) {
            names.push_back("r" + std::to_string(i));
            const std::size_t resolver_at = resolver(m, names.back());
            const std::size_t route_at = route(m, names.back());  // after "default" and "local"
            ASSERT_EQ(resolver_at, i);
            ASSERT_EQ(route_at, i + 2);
            registered.store(i + 1, std::memory_order_release);
            const auto until = std::chrono::steady_clock::now() + 1ms;
            while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        stop = true;
        done.wait();
        configure(m, names, names);
    }
    const auto s = parse_exposition(m.scrape());
    double exchanges = 0;
    double queries = 0;
    for (const auto& [key, value] : s) {
        if (key.starts_with("zelvane_upstream_exchanges_total{") && key.ends_with("outcome=\"answered\"}")) {
            exchanges += value;
        }
        if (key.starts_with("zelvane_queries_total{front=\"udp\",outcome=\"answered\"")) queries += value;
    }
    EXPECT_GT(recorded.load(), 0U);
    EXPECT_EQ(exchanges, static_cast<double>(recorded.load()));
    EXPECT_EQ(queries, static_cast<double>(recorded.load()));
}

// Past the cap a new name is an error the reload can report; the names
// already there keep working, and a refused set_current leaves the names
// written as they were.
TEST(Metrics, DistinctNamesAreCapped) {
    struct Case {
        const char* name;
        Result<std::size_t> (Metrics::*index)(std::string_view);
        std::size_t cap;
        std::size_t fixed;  // names there from the start
        const char* error;
    };
    const Case cases[] = {
        {"resolvers", &Metrics::resolver_index, k_max_resolvers, 0,
         "too many distinct resolver names since start (1024): restart to clear them"},
        {"routes", &Metrics::route_index, k_max_routes, 2,
         "too many distinct route names since start (1024): restart to clear them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Metrics m{2};
        for (std::size_t i = c.fixed; i < c.cap; ++i) {
            auto index = (m.*c.index)("n" + std::to_string(i));
            ASSERT_TRUE(index);
            ASSERT_EQ(*index, i);
        }
        const auto over = (m.*c.index)("one more");
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), c.error);
        const auto again = (m.*c.index)("n" + std::to_string(c.cap - 1));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, c.cap - 1);
    }
    Metrics m{1};
    configure(m, {"kept"});
    for (std::size_t i = 1; i < k_max_resolvers; ++i) ASSERT_TRUE(m.resolver_index("n" + std::to_string(i)));
    m.upstream(k_max_resolvers - 1, Exchange::Answered, 1ms);  // the last chunk counts
    const auto refused = m.set_current({"n1023", "new"}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many distinct resolver names since start (1024): restart to clear them");
    const auto s = parse_exposition(m.scrape());
    EXPECT_TRUE(s.contains("zelvane_upstream_exchanges_total{resolver=\"kept\",outcome=\"answered\"}"));
    EXPECT_FALSE(s.contains("zelvane_upstream_exchanges_total{resolver=\"n1023\",outcome=\"answered\"}"));
    configure(m, {"n1023"});
    EXPECT_EQ(
        parse_exposition(m.scrape()).at("zelvane_upstream_exchanges_total{resolver=\"n1023\",outcome=\"answered\"}"),
        1);
}

// The reload figures from start (both results there at 0, the load time
// the start's), then after a refused and a taken reload; the exposition
// with them, and with names dropped and back, as promtool reads it.
TEST(Metrics, ReloadsAreCounted) {
    using std::chrono::system_clock;
    const auto before = system_clock::now();
    Metrics m{1};
    const auto after = system_clock::now();
    const auto seconds = [](system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    const std::string k_ok = "zelvane_config_reloads_total{result=\"ok\"}";
    const std::string k_failed = "zelvane_config_reloads_total{result=\"failed\"}";
    const std::string k_successful = "zelvane_config_last_reload_successful";
    const std::string k_time = "zelvane_config_last_reload_success_timestamp_seconds";
    auto s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at(k_ok), 0);
    EXPECT_EQ(s.at(k_failed), 0);
    EXPECT_EQ(s.at(k_successful), 1);
    EXPECT_GE(s.at(k_time), std::floor(seconds(before)));
    EXPECT_LE(s.at(k_time), std::ceil(seconds(after)));

    const system_clock::time_point refused_at{std::chrono::milliseconds{1'800'000'000'250}};
    const system_clock::time_point taken_at{std::chrono::milliseconds{1'800'000'100'500}};
    const double started = s.at(k_time);
    m.config_reloaded(false, refused_at);
    s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at(k_failed), 1);
    EXPECT_EQ(s.at(k_successful), 0);
    EXPECT_EQ(s.at(k_time), started);  // the running configuration is still the start's
    m.config_reloaded(true, taken_at);
    m.config_reloaded(false, refused_at);
    m.config_reloaded(true, taken_at);
    s = parse_exposition(m.scrape());
    EXPECT_EQ(s.at(k_ok), 2);
    EXPECT_EQ(s.at(k_failed), 2);
    EXPECT_EQ(s.at(k_successful), 1);
    EXPECT_EQ(s.at(k_time), 1'800'000'100.5);

    configure(m, {"a", "b"}, {"lan"});
    const Watch watch = m.watch_resolvers({*m.resolver_index("a")}, [](std::size_t) { return ResolverState::Down; });
    configure(m, {"b", "c"}, {"kids"});
    if (test::run_command("command -v promtool").empty()) GTEST_SKIP() << "promtool is not installed";
    const std::string text = m.scrape();
    char path[] = "/tmp/zelvane-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream{path} << text;
    const std::string verdict =
        test::run_command(std::string{"promtool check metrics < "} + path + " 2>&1; echo rc=$?");
    std::remove(path);
    EXPECT_EQ(verdict, "rc=0\n") << text;
}

}  // namespace
}  // namespace zelvane::metrics
