// When memory is given back after a burst: once per burst that reached the
// minimum, as soon as it has fallen to an eighth, never under a steady load,
// and not forgotten when it came and went between two looks.
#include "listener/memory_trim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvane::dns::listener {
namespace {

struct Look {
    std::size_t in_flight;
    std::size_t high_water;
    std::optional<std::size_t> trims_after;  // the peak reported, or no trim
};

TEST(TrimPolicy, OncePerBurstThatFallsBack) {
    const struct {
        std::string name;
        std::vector<Look> looks;
    } cases[] = {
        {"burst falls to zero", {{300, 500, {}}, {0, 300, 500}, {0, 0, {}}, {0, 0, {}}}},
        {"burst within one period", {{0, 28'800, 28'800}, {0, 0, {}}}},
        {"falls over several looks, peak kept", {{900, 900, {}}, {200, 400, {}}, {100, 200, 900}}},
        {"below the minimum", {{0, 99, {}}, {0, 99, {}}}},
        {"steady load above the minimum", {{2'000, 2'000, {}}, {2'000, 2'100, {}}, {1'900, 2'000, {}}}},
        {"burst on a steady load, then the load goes on",
         {{1'000, 1'000, {}}, {8'000, 8'000, {}}, {1'000, 8'000, 8'000}, {1'000, 1'000, {}}, {1'000, 1'000, {}}}},
        {"a second burst trims again", {{0, 500, 500}, {0, 0, {}}, {0, 700, 700}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrimPolicy policy{100};
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const Look& look = c.looks[i];
            EXPECT_EQ(policy.tick(look.in_flight, look.high_water), look.trims_after) << "look " << i;
        }
    }
}

TEST(QueryGauge, HighWaterOfABurstBetweenTwoLooksIsKept) {
    QueryGauge gauge;
    {
        const QueryGauge::Hold a{&gauge};
        const QueryGauge::Hold b{&gauge};
        const QueryGauge::Hold c{&gauge};
        EXPECT_EQ(gauge.in_flight(), 3u);
    }
    const QueryGauge::Hold d{&gauge};
    EXPECT_EQ(gauge.in_flight(), 1u);
    EXPECT_EQ(gauge.take_high_water(), 3u);
    EXPECT_EQ(gauge.take_high_water(), 1u);  // counts from the present one
    const QueryGauge::Hold nothing{nullptr};
    EXPECT_EQ(gauge.in_flight(), 1u);
}

}  // namespace
}  // namespace zelvane::dns::listener
