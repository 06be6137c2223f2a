// The counters as the scrape sums them: every worker's slot, each series
// under its own labels, latencies in their buckets, and the sources read at
// scrape time.
#include "metrics/metrics.hpp"

#include "core/runtime.hpp"
#include "exposition.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <latch>

namespace zelvane::metrics {
namespace {

using namespace std::chrono_literals;
using test::parse_exposition;

TEST(Metrics, CountsFromEveryWorkerAreSummed) {
    constexpr std::size_t k_workers = 4;
    constexpr int k_per_worker = 10'000;
    Metrics m{k_workers, {"a", "b"}};
    {
        Runtime runtime{k_workers};
        std::latch done{static_cast<std::ptrdiff_t>(k_workers)};
        for (std::size_t w = 0; w < k_workers; ++w) {
            boost::asio::post(runtime.worker(w), [&] {
                for (int i = 0; i < k_per_worker; ++i) {
                    m.query(Front::Udp, Outcome::Answered, 300us);
                    m.upstream(1, Exchange::Answered, 2ms);
                }
                m.query(Front::Doh, Outcome::Dropped);
                m.upstream(0, Exchange::Timeout, 5s);
                done.count_down();
            });
        }
        done.wait();
    }
    m.upstream(7, Exchange::Answered, 1ms);  // no such resolver: ignored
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
    Metrics m{1, {"a"}, {"lan", "kids"}};
    m.query(Front::Udp, Outcome::Answered, 1ms, route_index(1));
    m.query(Front::Udp, Outcome::Answered, 1ms, k_route_local);
    m.query(Front::Doh, Outcome::Servfail, 1ms, route_index(0));
    m.query(Front::Udp, Outcome::Answered, 1ms, route_index(7));  // no such route: the default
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
    Metrics m{1, {"a", "b"}};
    std::size_t open = 2;
    m.watch_connections(Front::Tcp, [&] { return ConnectionFigures{.open = open, .cap_reached = 1}; });
    m.watch_connections(Front::Tcp, [] { return ConnectionFigures{.open = 3, .cap_reached = 0}; });
    m.watch_udp_in_flight([] { return std::size_t{5}; });
    m.watch_resolvers([](std::size_t i) { return i == 0 ? ResolverState::Down : ResolverState::Degraded; });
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

}  // namespace
}  // namespace zelvane::metrics
