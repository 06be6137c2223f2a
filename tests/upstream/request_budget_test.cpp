// The request budget of a query, case by case, without sockets: how many
// requests a query's resolvers may send.
#include "upstream/request_budget.hpp"

#include <gtest/gtest.h>

namespace zelvane::upstream::test {
namespace {

// Each resolver of a walk gets its share, or what is left of the query's
// total; the walk stops once the total is spent. A refused stream's three
// resends fit in one resolver's share.
TEST(ReuseRules, RequestBudgetOfAQuery) {
    struct Case {
        const char* name;
        RequestBudget budget;
        unsigned spent;
        unsigned allowance;
    };
    const Case cases[] = {
        {"first resolver", k_request_budget, 0, 4},
        {"after one request", k_request_budget, 1, 4},
        {"after a full share", k_request_budget, 4, 4},
        {"less than a share left", k_request_budget, 6, 2},
        {"one left", k_request_budget, 7, 1},
        {"spent", k_request_budget, 8, 0},
        {"over, from a hedge set aside", k_request_budget, 9, 0},
        {"share above the total", {.per_resolver = 5, .per_query = 3}, 0, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange_allowance(c.budget, c.spent), c.allowance) << c.name;
    }
    EXPECT_EQ(k_request_budget.per_resolver, 1u + http_client::k_refused_resends);

    // A walk of resolvers that each fail after a single request tries eight;
    // of ones that spend their share, two.
    for (const unsigned per_exchange : {1u, 4u}) {
        unsigned spent = 0, tried = 0;
        while (const unsigned a = exchange_allowance(k_request_budget, spent)) {
            spent += std::min(a, per_exchange);
            ++tried;
        }
        EXPECT_EQ(tried, per_exchange == 1 ? 8u : 2u);
        EXPECT_EQ(spent, 8u);
    }
}

}  // namespace
}  // namespace zelvane::upstream::test
