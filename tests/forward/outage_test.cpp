// The outage count of a front: the first query of an outage is the one
// logged at ERROR, each other one is in exactly one summary, and a period
// without any ends the outage.
#include "forward/outage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelvane::forward {
namespace {

TEST(OutageCount, FirstQueryThenOneCountPerPeriodUntilAQuietOne) {
    OutageCount c;
    EXPECT_EQ(c.close_period(), 0u);  // nothing yet
    EXPECT_TRUE(c.note());
    EXPECT_FALSE(c.note());
    EXPECT_FALSE(c.note());
    EXPECT_EQ(c.close_period(), 2u);  // the first had its ERROR
    EXPECT_FALSE(c.note());           // still the same outage
    EXPECT_EQ(c.close_period(), 1u);
    EXPECT_EQ(c.close_period(), 0u);  // quiet: over
    EXPECT_TRUE(c.note());            // the next one starts with its ERROR
    EXPECT_EQ(c.close_period(), 0u);  // only the first: nothing to sum up
    EXPECT_FALSE(c.note());           // yet the outage goes on
    EXPECT_EQ(c.close_period(), 1u);
}

// Workers count while the timer closes periods: every query is either an
// outage's first or in one summary, never both, never lost.
TEST(OutageCount, EveryQueryCountedOnceUnderThreads) {
    OutageCount c;
    constexpr int k_threads = 4;
    constexpr int k_queries = 20'000;
    std::atomic<int> firsts{0};
    std::atomic<bool> done{false};
    std::uint64_t summed = 0;
    std::thread timer{[&] {
        while (!done.load()) {
            summed += c.close_period();
            std::this_thread::yield();
        }
    }};
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < k_queries; ++i) {
                if (c.note()) firsts.fetch_add(1);
            }
        });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    timer.join();
    summed += c.close_period();
    EXPECT_GE(firsts.load(), 1);
    EXPECT_EQ(summed + static_cast<std::uint64_t>(firsts.load()), std::uint64_t{k_threads} * k_queries);
}

}  // namespace
}  // namespace zelvane::forward
