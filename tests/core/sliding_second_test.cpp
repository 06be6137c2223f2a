// The sliding second both HTTP/2 sides meter floods and resets with.
#include "core/sliding_second.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using Clock = SlidingSecond::Clock;

TEST(SlidingSecond, CountsTheLastSecondFromTwoFixedOnes) {
    struct Step {
        Clock::duration at;  // since the first event
        double amount;
        double expected;  // the last second's count after it
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a burst counts whole", {{0ms, 1, 1}, {1ms, 1, 2}, {2ms, 98, 100}}},
        // A second has passed: the first one's events count by how much of it
        // the last second still covers.
        {"half the second before", {{0ms, 10, 10}, {1500ms, 1, 6}}},
        {"just past the second before", {{0ms, 10, 10}, {1000ms, 0, 10}, {1999ms, 0, 0.01}}},
        // Two seconds: nothing of them is left.
        {"a quiet spell forgets", {{0ms, 100, 100}, {2000ms, 1, 1}, {2500ms, 1, 2}}},
        // Steady, 10 a second: the estimate stays within one event of the rate.
        {"a steady rate",
         {{0ms, 1, 1},
          {100ms, 1, 2},
          {200ms, 1, 3},
          {300ms, 1, 4},
          {400ms, 1, 5},
          {500ms, 1, 6},
          {600ms, 1, 7},
          {700ms, 1, 8},
          {800ms, 1, 9},
          {900ms, 1, 10},
          {1000ms, 1, 11},
          {1100ms, 1, 11},
          {1200ms, 1, 11},
          {1500ms, 0, 8}}},
    };
    for (const Case& c : cases) {
        SlidingSecond meter;
        const Clock::time_point origin = Clock::now();
        for (const Step& s : c.steps) {
            const double got = s.amount == 0 ? meter.at(origin + s.at) : meter.add(origin + s.at, s.amount);
            EXPECT_NEAR(got, s.expected, 1e-6) << c.what << " at " << s.at.count();
        }
    }
}

}  // namespace
}  // namespace zelvane
