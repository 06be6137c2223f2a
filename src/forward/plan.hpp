// What a query is served with, fixed for its life: the default resolvers,
// the routes and local answers, the answer cache and the clients' query
// rate. A reload builds a new one and publishes it whole (core/published.hpp);
// a query that began keeps the one it began with, and the next one takes
// the new.
#pragma once

#include "cache/cache.hpp"
#include "core/published.hpp"
#include "forward/router.hpp"
#include "ratelimit/limiter.hpp"
#include "upstream/doh_client.hpp"

#include <memory>

namespace zelvane::forward {

struct Plan {
    upstream::UpstreamClient upstream;                     // the default resolvers
    std::shared_ptr<const Router> router{};                // null: no routes, no local answers
    std::shared_ptr<cache::Cache> cache{};                 // null: every query goes upstream
    std::shared_ptr<ratelimit::RateLimiter> rate_limit{};  // null: no limit
};

using CurrentPlan = Published<Plan>;

// A plan that never changes (tests, tools).
inline std::shared_ptr<CurrentPlan> fixed_plan(Plan plan) {
    return std::make_shared<CurrentPlan>(std::make_shared<const Plan>(std::move(plan)));
}

}  // namespace zelvane::forward
