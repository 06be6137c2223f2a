// Resolver health without sockets: what marks a resolver down, the walk that
// skips it, the slow ones taken last, the probe back-off, the probe that
// replays a failed query, the hedge budget, and what a list built anew takes
// over, with time passed in.
#include "upstream/health.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace zelvane::upstream {
namespace {

using namespace std::chrono_literals;
using zelvane::FailureKind;
using Kind = HealthEvent::Kind;
using H = ResolverHealth;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

std::vector<std::uint16_t> walk(const H& h, std::uint64_t start) {
    std::array<std::uint16_t, 16> buf{};
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(h.walk(start, buf))};
}

// Enough answers of `latency` for the quantiles to follow it.
HealthEvent answer(H& h, std::size_t i, std::chrono::microseconds latency, int times = 64) {
    HealthEvent last;
    for (int k = 0; k < times; ++k) {
        if (HealthEvent e = h.record_success(i, latency, t0)) last = e;
    }
    return last;
}

TEST(ResolverHealth, FailureKindsThatMarkDown) {
    struct Case {
        const char* name;
        std::vector<FailureKind> failures;
        bool down;
    };
    const auto ord = FailureKind::Ordinary;
    const Case cases[] = {
        {"two ordinary failures", {ord, ord}, false},
        {"three ordinary failures in a row", {ord, ord, ord}, true},
        {"connect timeout", {FailureKind::ConnectTimeout}, true},
        {"total timeout without an answer byte", {FailureKind::TotalTimeoutWithoutAnswer}, true},
        {"TLS handshake failure", {FailureKind::TlsHandshake}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H h{2};
        HealthEvent last;
        int events = 0;
        for (FailureKind k : c.failures) {
            if (HealthEvent e = h.record_failure(1, k, t0)) last = e, ++events;
        }
        EXPECT_EQ(h.down(1), c.down);
        EXPECT_FALSE(h.down(0));
        EXPECT_EQ(events, c.down ? 1 : 0);
        if (c.down) {
            EXPECT_EQ(last.kind, Kind::MarkedDown);
            EXPECT_EQ(last.resolver, 1u);
            EXPECT_GE(last.retry_in, 750ms);
            EXPECT_LE(last.retry_in, 1000ms);
            // Further failures while down are no news.
            EXPECT_FALSE(h.record_failure(1, FailureKind::ConnectTimeout, t0 + 1ms));
        }
    }
    // An answer between failures starts the count again.
    H h{1};
    h.record_failure(0, FailureKind::Ordinary, t0);
    h.record_failure(0, FailureKind::Ordinary, t0);
    h.record_success(0, 5ms, t0);
    h.record_failure(0, FailureKind::Ordinary, t0);
    h.record_failure(0, FailureKind::Ordinary, t0);
    EXPECT_FALSE(h.down(0));
}

TEST(ResolverHealth, WalkSkipsDownAndKeepsRotation) {
    H h{4};
    EXPECT_EQ(walk(h, 5), (std::vector<std::uint16_t>{1, 2, 3, 0}));
    h.record_failure(2, FailureKind::ConnectTimeout, t0);
    struct Case {
        std::uint64_t start;
        std::vector<std::uint16_t> order;
    };
    // Each query still starts one along the ring: the one after a down
    // resolver starts where the down one would have.
    for (const Case& c : {Case{1, {1, 3, 0}}, Case{2, {3, 0, 1}}, Case{3, {3, 0, 1}}, Case{4, {0, 1, 3}}}) {
        EXPECT_EQ(walk(h, c.start), c.order) << c.start;
    }
    for (std::size_t i : {0u, 1u, 3u}) h.record_failure(i, FailureKind::TlsHandshake, t0);
    EXPECT_TRUE(walk(h, 7).empty());
    // A late answer brings a resolver back at once, with how long it was out.
    const HealthEvent e = h.record_success(3, 2ms, t0 + 2500ms);
    EXPECT_EQ(e.kind, Kind::BackUp);
    EXPECT_EQ(e.down_for, 2500ms);
    EXPECT_EQ(walk(h, 7), (std::vector<std::uint16_t>{3}));
    // A buffer shorter than the list takes the first ones.
    std::array<std::uint16_t, 1> one{};
    H fresh{3};
    EXPECT_EQ(fresh.walk(2, one), 1u);
    EXPECT_EQ(one[0], 2);
}

TEST(ResolverHealth, SlowResolverTakenLastWithATrickle) {
    H h{3};
    answer(h, 0, 2ms);
    answer(h, 1, 3ms);
    EXPECT_EQ(answer(h, 2, 2s).kind, Kind::Degraded);
    EXPECT_TRUE(h.degraded(2));
    EXPECT_EQ(walk(h, 2), (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(walk(h, 1), (std::vector<std::uint16_t>{1, 0, 2}));
    int first = 0;
    for (std::uint64_t start = 1; start <= 64 * 30; ++start) first += walk(h, start)[0] == 2;
    EXPECT_EQ(first, 30);

    // Slow but under the floor, or slow next to nothing: not degraded.
    H floor{2};
    answer(floor, 0, 1ms);
    EXPECT_FALSE(answer(floor, 1, 40ms));
    H alone{2};
    EXPECT_FALSE(answer(alone, 1, 2s));
    alone.record_failure(0, FailureKind::ConnectTimeout, t0);
    EXPECT_FALSE(answer(alone, 1, 2s));

    // Fast again: out of the slow lane, and the event says so.
    const HealthEvent back = answer(h, 2, 3ms, 200);
    EXPECT_EQ(back.kind, Kind::NoLongerDegraded);
    EXPECT_LT(back.median, 5ms);
    EXPECT_FALSE(h.degraded(2));
    EXPECT_EQ(walk(h, 2), (std::vector<std::uint16_t>{2, 0, 1}));
}

TEST(ResolverHealth, QuantilesFollowRecentAnswers) {
    H h{1};
    EXPECT_EQ(h.median(0), 0us);
    EXPECT_EQ(h.hedge_delay(0), H::k_hedge_default);
    for (int k = 0; k < 100; ++k) h.record_success(0, k % 10 == 0 ? 80ms : 20ms, t0);
    // Bucket middles: within a fifth of the value.
    const auto near = [](auto got, auto want) { return got > want * 4 / 5 && got < want * 6 / 5; };
    EXPECT_PRED2(near, h.median(0), 20ms);
    EXPECT_PRED2(near, h.p95(0), 80ms);
    EXPECT_PRED2(near, h.hedge_delay(0), 80ms);
    // One stall among fast answers leaves the median alone.
    h.record_success(0, 3s, t0);
    EXPECT_PRED2(near, h.median(0), 20ms);
    // Older answers wear out.
    for (int k = 0; k < 300; ++k) h.record_success(0, 1ms, t0);
    EXPECT_LT(h.median(0), 1200us);
    EXPECT_EQ(h.hedge_delay(0), H::k_hedge_min);
    for (int k = 0; k < 300; ++k) h.record_success(0, 10s, t0);
    EXPECT_EQ(h.hedge_delay(0), H::k_hedge_max);
}

TEST(ResolverHealth, BackoffDoublesToCapWithJitter) {
    for (std::uint32_t step = 0; step < 10; ++step) {
        const std::int64_t base = std::min<std::int64_t>(1000 << std::min(step, 6u), 60'000);
        std::int64_t lo = base, hi = 0;
        for (const std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12345}, ~std::uint64_t{0},
                                      std::uint64_t{0x9e3779b97f4a7c15}, static_cast<std::uint64_t>(base / 4)}) {
            const auto d = H::backoff(step, r).count();
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        EXPECT_EQ(hi, base) << step;
        EXPECT_GE(lo, base * 3 / 4) << step;
    }
}

TEST(ResolverHealth, OneProbeAtATimeAfterTheBackoff) {
    H h{2};
    EXPECT_FALSE(h.try_start_probe(0, t0)) << "up: nothing to probe";
    const HealthEvent down = h.record_failure(0, FailureKind::ConnectTimeout, t0);
    EXPECT_FALSE(h.try_start_probe(0, t0 + down.retry_in - 1ms));
    const Clock::time_point t1 = t0 + down.retry_in;
    EXPECT_TRUE(h.try_start_probe(0, t1));
    EXPECT_FALSE(h.try_start_probe(0, t1)) << "one in flight";
    EXPECT_FALSE(h.try_start_probe(0, t1 + 1h));

    // Each failed probe waits about twice as long as the one before.
    Clock::time_point now = t1;
    for (std::int64_t expected : {2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
        h.probe_failed(0, now);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(h.next_probe(0) - now).count();
        EXPECT_LE(wait, expected);
        EXPECT_GE(wait, expected * 3 / 4);
        EXPECT_FALSE(h.try_start_probe(0, h.next_probe(0) - 1ms));
        now = h.next_probe(0);
        EXPECT_TRUE(h.try_start_probe(0, now));
    }
    const HealthEvent up = h.probe_succeeded(0, 4ms, now);
    EXPECT_EQ(up.kind, Kind::BackUp);
    EXPECT_FALSE(h.down(0));
    EXPECT_FALSE(h.try_start_probe(0, now + 1h));
    // Down again: the back-off starts over at a second.
    const HealthEvent again = h.record_failure(0, FailureKind::TlsHandshake, now);
    EXPECT_LE(again.retry_in, 1000ms);

    // Many threads at the probe time: one wins.
    std::atomic<int> winners{0};
    std::vector<std::jthread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&] { winners += h.try_start_probe(0, now + 1s); });
    }
    threads.clear();
    EXPECT_EQ(winners.load(), 1);
}

Bytes bytes_of(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

TEST(ResolverHealth, ProbesReplayTheKeptQueryOnceNsIsRefused) {
    H h{1};
    const Bytes q1 = bytes_of(40, 1), q2 = bytes_of(H::k_kept_query_max, 2);
    h.keep_failed_query(0, q1);
    h.record_failure(0, FailureKind::ConnectTimeout, t0);
    EXPECT_EQ(h.failed_query(0), q1);
    EXPECT_EQ(h.replay_query(0), std::nullopt) << "\". NS\" first";

    struct Step {
        const char* name;
        bool refused;
        bool replayed;
        std::optional<Bytes> keep;  // kept before the next probe
        std::optional<Bytes> next;  // what the next probe replays
    };
    const Step steps[] = {
        {"\". NS\" refused: the kept query next", true, false, std::nullopt, q1},
        {"the replay refused too: still the replay", true, true, std::nullopt, q1},
        {"a newer failed query replaces it", true, true, q2, q2},
        {"one too large leaves the last one", true, true, bytes_of(H::k_kept_query_max + 1, 3), q2},
        {"an empty one too", true, true, Bytes{}, q2},
        {"the replay timed out: still the replay", false, true, std::nullopt, q2},
        {"\". NS\" not refused: \". NS\" again", false, false, std::nullopt, std::nullopt},
    };
    Clock::time_point now = h.next_probe(0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(h.try_start_probe(0, now));
        h.probe_failed(0, now, s.refused, s.replayed);
        if (s.keep) h.keep_failed_query(0, *s.keep);
        EXPECT_EQ(h.replay_query(0), s.next);
        now = h.next_probe(0);
    }
    // A replay that is answered brings it back and leaves ". NS" refused.
    ASSERT_TRUE(h.try_start_probe(0, now));
    h.probe_failed(0, now, true, false);
    now = h.next_probe(0);
    ASSERT_TRUE(h.try_start_probe(0, now));
    EXPECT_EQ(h.probe_succeeded(0, 3ms, now, true).kind, Kind::BackUp);
    h.record_failure(0, FailureKind::ConnectTimeout, now);
    EXPECT_EQ(h.replay_query(0), q2) << "the next incident replays at once";
}

TEST(ResolverHealth, StillDownAtMostOncePerMinute) {
    H h{2};
    h.record_failure(1, FailureKind::ConnectTimeout, t0);
    Clock::time_point now = h.next_probe(1);
    ASSERT_TRUE(h.try_start_probe(1, now));
    const HealthEvent first = h.probe_failed(1, now);
    EXPECT_EQ(first.kind, Kind::StillDown);
    EXPECT_EQ(first.resolver, 1u);
    EXPECT_EQ(now + first.retry_in, h.next_probe(1));
    const Clock::time_point reported = now;
    // The probes that fail within the minute are quiet.
    int quiet = 0;
    while (h.next_probe(1) < reported + H::k_still_down_every) {
        now = h.next_probe(1);
        ASSERT_TRUE(h.try_start_probe(1, now));
        EXPECT_FALSE(h.probe_failed(1, now, true));
        ++quiet;
    }
    EXPECT_GE(quiet, 3);
    now = h.next_probe(1);
    ASSERT_TRUE(h.try_start_probe(1, now));
    EXPECT_EQ(h.probe_failed(1, now, true).kind, Kind::StillDown);
}

TEST(ResolverHealth, CarryFromKeepsWhatWasLearnt) {
    H old{3};
    const Bytes q = bytes_of(30, 7);
    old.keep_failed_query(0, q);
    const HealthEvent down = old.record_failure(0, FailureKind::ConnectTimeout, t0);
    ASSERT_TRUE(old.try_start_probe(0, t0 + down.retry_in));
    old.probe_failed(0, t0 + down.retry_in, true);
    ASSERT_TRUE(old.try_start_probe(0, old.next_probe(0))) << "a probe under way on the old list";
    answer(old, 2, 10ms);
    answer(old, 1, 200ms);
    ASSERT_TRUE(old.degraded(1));
    old.record_failure(2, FailureKind::Ordinary, t0);
    old.record_failure(2, FailureKind::Ordinary, t0);

    // The new list: old 2, old 0, a new one, old 1.
    H fresh{4};
    fresh.carry_from(old, 2, 0);
    fresh.carry_from(old, 0, 1);
    fresh.carry_from(old, 1, 3);
    EXPECT_TRUE(fresh.down(1));
    EXPECT_EQ(fresh.next_probe(1), old.next_probe(0)) << "no probe reset";
    EXPECT_FALSE(fresh.try_start_probe(1, old.next_probe(0) - 1ms));
    EXPECT_EQ(fresh.replay_query(1), q);
    EXPECT_EQ(old.failed_query(0), q) << "the old list keeps its copy";
    EXPECT_TRUE(fresh.degraded(3));
    EXPECT_EQ(fresh.median(3), old.median(1));
    EXPECT_EQ(fresh.p95(3), old.p95(1));
    EXPECT_FALSE(fresh.down(2));
    EXPECT_FALSE(fresh.degraded(2));
    EXPECT_EQ(fresh.median(2), 0us);
    EXPECT_EQ(fresh.failed_query(2), std::nullopt);
    // The failure streak came over: one more marks it down.
    EXPECT_EQ(fresh.record_failure(0, FailureKind::Ordinary, t0).kind, Kind::MarkedDown);
    // The probe under way on the old list does not hold the new one's back,
    // and the back-off goes on from where it was (the third step, 4 s).
    const Clock::time_point due = fresh.next_probe(1);
    ASSERT_TRUE(fresh.try_start_probe(1, due));
    fresh.probe_failed(1, due);
    EXPECT_GE(fresh.next_probe(1) - due, 3s);
    EXPECT_EQ(walk(fresh, 1), (std::vector<std::uint16_t>{2, 3})) << "the slow one last";
}

TEST(ResolverHealth, HedgeBudgetHoldsUnderABurst) {
    H h{2};
    // Every query wants a hedge: 5 % of them get one, plus the saved burst.
    int taken = 0;
    for (int q = 0; q < 10'000; ++q) {
        h.note_query();
        taken += h.try_take_hedge();
    }
    EXPECT_LE(taken, 10'000 / 20 + static_cast<int>(H::k_hedge_burst));
    EXPECT_GE(taken, 10'000 / 20);
    // A long quiet spell saves up no more than the burst.
    for (int q = 0; q < 100'000; ++q) h.note_query();
    int burst = 0;
    while (h.try_take_hedge()) ++burst;
    EXPECT_EQ(burst, static_cast<int>(H::k_hedge_burst));
}

// Under ThreadSanitizer this is the race check; anywhere it checks that the
// counts come out consistent with many writers.
TEST(ResolverHealth, ConcurrentUseSmoke) {
    H h{4};
    std::atomic<int> hedges{0}, downs{0}, ups{0};
    std::vector<std::jthread> threads;
    constexpr int k_threads = 6, k_queries = 5000;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            std::array<std::uint16_t, 4> order{};
            for (int q = 0; q < k_queries; ++q) {
                const auto now = t0 + std::chrono::milliseconds{q};
                h.note_query();
                const std::size_t n = h.walk(static_cast<std::uint64_t>(q * k_threads + t), order);
                if (n > 0 && h.try_take_hedge()) ++hedges;
                if (n > 0 && order[0] == 3) {
                    h.keep_failed_query(3, Bytes(static_cast<std::size_t>(12 + q % 64), 0));
                    if (h.record_failure(3, FailureKind::Ordinary, now)) ++downs;
                } else if (n > 0) {
                    h.record_success(order[0], std::chrono::microseconds{100 + q % 500}, now);
                }
                if (h.try_start_probe(3, now)) {
                    if (const auto kept = h.failed_query(3)) {
                        EXPECT_GE(kept->size(), 12u);
                    }
                    if (q % 2 == 0) {
                        if (h.probe_succeeded(3, 1ms, now)) ++ups;
                    } else {
                        h.probe_failed(3, now);
                    }
                }
                (void)h.hedge_delay(order[0]);
            }
        });
    }
    threads.clear();
    EXPECT_LE(hedges.load(), k_threads * k_queries / 20 + static_cast<int>(H::k_hedge_burst));
    EXPECT_GE(downs.load(), 1);
    EXPECT_LE(ups.load(), downs.load());
    EXPECT_GE(ups.load(), downs.load() - 1);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(h.down(i));
}

}  // namespace
}  // namespace zelvane::upstream
