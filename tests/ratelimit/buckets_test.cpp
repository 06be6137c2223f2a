// The per-client buckets driven by a clock of our own: what a client at a
// given pace gets, how clients are grouped into one bucket, and that racing
// workers never let more than the burst through; a rate changed in place.
#include "helpers.hpp"
#include "ratelimit/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelvane::ratelimit {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

constexpr std::uint64_t k_seed = 42;
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// `count` queries from one client, one every `gap` from `start`: how many got through.
std::size_t allowed(RateBuckets& buckets, const ip::address& client, Clock::time_point start, Clock::duration gap,
                    std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += buckets.take(client, start + gap * i) ? 1 : 0;
    return n;
}

TEST(RateBuckets, WhatAClientAtAPaceGets) {
    struct Case {
        const char* what;
        std::uint64_t rate;
        Clock::duration gap;
        std::size_t count;
        std::size_t allowed;
    };
    const Case cases[] = {
        {"a burst of one second's worth, and not one more", 5, 0ms, 6, 5},
        {"steady under the rate: all of it", 5, 250ms, 40, 40},
        {"steady at the rate: all of it", 5, 200ms, 50, 50},
        // 10 s at 10 q/s: the burst, then the refill of 9.9 s.
        {"steady over the rate: the burst and the rate", 5, 100ms, 100, 5 + 49},
        {"a flood: the burst and the rate", 100, 1ms, 3000, 100 + 299},
        {"rate 1", 1, 500ms, 10, 1 + 4},
        {"the largest rate", RateBuckets::k_max_rate, 0ms, RateBuckets::k_max_rate + 10, RateBuckets::k_max_rate},
        {"above the largest: taken as it", RateBuckets::k_max_rate * 4, 0ms, RateBuckets::k_max_rate + 10,
         RateBuckets::k_max_rate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RateBuckets buckets{c.rate, 16, k_seed};
        EXPECT_EQ(allowed(buckets, ip::make_address("192.0.2.1"), t0, c.gap, c.count), c.allowed);
    }
}

TEST(RateBuckets, RefillsAtTheRateUpToOneSecondsWorth) {
    RateBuckets buckets{10, 16, k_seed};
    const auto a = ip::make_address("192.0.2.1");
    EXPECT_EQ(allowed(buckets, a, t0, 0ms, 10), 10u);
    EXPECT_FALSE(buckets.take(a, t0 + 99ms));
    EXPECT_TRUE(buckets.take(a, t0 + 100ms));
    EXPECT_FALSE(buckets.take(a, t0 + 100ms));
    // Half a second: five more.
    EXPECT_EQ(allowed(buckets, a, t0 + 600ms, 0ms, 10), 5u);
    // An hour idle fills it, to one second's worth and no further.
    EXPECT_EQ(allowed(buckets, a, t0 + 1h, 0ms, 20), 10u);
    // A worker whose clock read came a little before the last stamp gets no
    // refill from it, nor a full bucket.
    EXPECT_FALSE(buckets.take(a, t0 + 1h - 500ms));
}

TEST(RateBuckets, ClientsByAddressAndSlash64) {
    struct Case {
        const char* what;
        const char* a;
        const char* b;
        bool shared;
    };
    const Case cases[] = {
        {"two IPv4 addresses", "192.0.2.1", "192.0.2.2", false},
        {"one /64", "2001:db8:0:1::1", "2001:db8:0:1:ffff:ffff:ffff:ffff", true},
        {"neighbouring /64s", "2001:db8:0:1::1", "2001:db8:0:2::1", false},
        {"v4-mapped and its IPv4", "::ffff:192.0.2.1", "192.0.2.1", true},
        {"an IPv4 and the /64 of the same number", "192.0.2.1", "0:0:c000:201::", false},
        {"two v4-mapped", "::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RateBuckets buckets{3, RateBuckets::k_default_buckets, k_seed};
        const auto a = ip::make_address(c.a);
        const auto b = ip::make_address(c.b);
        EXPECT_EQ(buckets.bucket_of(a) == buckets.bucket_of(b), c.shared);
        // a spends its burst; b still has its own, or none.
        EXPECT_EQ(allowed(buckets, a, t0, 0ms, 3), 3u);
        EXPECT_EQ(buckets.take(b, t0), !c.shared);
    }
}

TEST(RateBuckets, RacingWorkersTakeNoMoreThanTheBurst) {
    constexpr std::uint64_t rate = 1000;
    RateBuckets buckets{rate, 16, k_seed};
    const auto a = ip::make_address("2001:db8::1");
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            // One shared instant: only the burst may pass, however the CASes interleave.
            taken += allowed(buckets, a, t0, 0ms, 2000);
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(taken.load(), rate);
}

TEST(RateBuckets, ANewRateHoldsFromTheNextQueryWithEachClientsDebtKept) {
    struct Case {
        const char* what;
        std::uint64_t rate;
        std::size_t spent;  // at t0, at the old rate
        std::uint64_t new_rate;
        Clock::duration gap;  // then one query every gap from t0 + 1 ms
        std::size_t count;
        std::size_t allowed;
    };
    const Case cases[] = {
        // Owed a second of 100 q/s: empty at 10 q/s, not nine seconds behind.
        {"lowered, a client at the old rate: the new rate at once", 100, 100, 10, 1ms, 2000, 20},
        {"lowered, a client below it: what it had not spent", 100, 5, 10, 0ms, 20, 5},
        {"raised: the larger burst less what was spent", 10, 10, 100, 0ms, 200, 90},
        {"lowered to 0: taken as 1", 100, 100, 0, 1ms, 3000, 3},
        // The first query comes 1 ms in, with 10 ms of refill: too early.
        {"the same rate: nothing changes", 10, 10, 10, 100ms, 10, 9},
    };
    const auto a = ip::make_address("192.0.2.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RateBuckets buckets{c.rate, 16, k_seed};
        ASSERT_EQ(allowed(buckets, a, t0, 0ms, c.spent), c.spent);
        buckets.set_rate(c.new_rate);
        EXPECT_EQ(buckets.rate(), std::max<std::uint64_t>(c.new_rate, 1));
        EXPECT_EQ(allowed(buckets, a, t0 + 1ms, c.gap, c.count), c.allowed);
    }
    RateBuckets buckets{10, 16, k_seed};
    buckets.set_rate(RateBuckets::k_max_rate * 4);
    EXPECT_EQ(buckets.rate(), RateBuckets::k_max_rate);
}

TEST(RateBuckets, RacingWorkersTakeNoMoreThanTheLargestBurstWhileTheRateChanges) {
    RateBuckets buckets{100, 16, k_seed};
    const auto a = ip::make_address("2001:db8::1");
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back([&] { taken += allowed(buckets, a, t0, 0ms, 2000); });
    for (int i = 0; i < 1000; ++i) buckets.set_rate(i % 2 == 0 ? 1000 : 100);
    for (auto& t : workers) t.join();
    EXPECT_GE(taken.load(), 100u);
    EXPECT_LE(taken.load(), 1000u);
}

std::size_t allowed_by(RateLimiter& limiter, const ip::address& client, Clock::time_point at, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += limiter.admit(client, access::Front::Udp, at) ? 1 : 0;
    return n;
}

// One WARN a minute per client, the rest at DEBUG; a flood within the minute
// does not reach the table.
TEST(RateLimiter, WarnsOncePerClientAMinute) {
    test::log_capture::install("debug");
    test::log_capture::clear();
    RateLimiter limiter{1, RateBuckets::k_default_buckets, k_seed};
    const auto a = ip::make_address("192.0.2.1");
    const auto b = ip::make_address("2001:db8::2");

    EXPECT_TRUE(limiter.admit(a, access::Front::Udp, t0));
    EXPECT_TRUE(limiter.admit(b, access::Front::Tcp, t0));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.admit(a, access::Front::Udp, t0 + 1ms * i));
    EXPECT_FALSE(limiter.admit(b, access::Front::Dot, t0 + 1ms));
    EXPECT_FALSE(limiter.admit(b, access::Front::Doh, t0 + 2ms));
    // Refilled, and over again within the minute: DEBUG only.
    EXPECT_TRUE(limiter.admit(a, access::Front::Udp, t0 + 59s));
    EXPECT_FALSE(limiter.admit(a, access::Front::Udp, t0 + 59s));
    // A minute on, a's WARN is due again; through the dual-stack socket it is a.
    EXPECT_TRUE(limiter.admit(a, access::Front::Tcp, t0 + 61s));
    EXPECT_FALSE(limiter.admit(a, access::Front::Tcp, t0 + 61s));
    EXPECT_FALSE(limiter.admit(ip::make_address("::ffff:192.0.2.1"), access::Front::Doh, t0 + 61s));

    const std::string m = " zelvane::ratelimit: ";
    const auto warns = test::log_capture::lines_with({" WARN", m + "client over its query rate limit"});
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_NE(warns[0].find("from=192.0.2.1 front=udp rate_limit=1"), std::string::npos) << warns[0];
    EXPECT_NE(warns[1].find("from=2001:db8::2 front=dot rate_limit=1"), std::string::npos) << warns[1];
    EXPECT_NE(warns[2].find("from=192.0.2.1 front=tcp"), std::string::npos) << warns[2];
    const std::string debug = "query over the client's rate limit";
    EXPECT_EQ(test::log_capture::lines_with({"DEBUG", m + debug}).size(), 99u + 1u + 1u + 1u);
    EXPECT_EQ(test::log_capture::lines_with({"DEBUG", m + debug, "from=192.0.2.1 front=doh"}).size(), 1u);

    // A new rate keeps the spacing: no WARN within a's minute, the next names it.
    limiter.set_rate(5);
    EXPECT_EQ(allowed_by(limiter, a, t0 + 62s, 10), 5u);
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m + "client over its query rate limit"}).size(), 3u);
    EXPECT_EQ(allowed_by(limiter, a, t0 + 122s, 10), 5u);
    const auto after = test::log_capture::lines_with({" WARN", m + "client over its query rate limit"});
    ASSERT_EQ(after.size(), 4u);
    EXPECT_NE(after[3].find("from=192.0.2.1 front=udp rate_limit=5"), std::string::npos) << after[3];
}

}  // namespace
}  // namespace zelvane::ratelimit
