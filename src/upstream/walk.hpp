// The walks of one query over the resolvers: the ring (health off) here, and
// the walk with health, hedges and probes in health_walk.cpp. Each asks a
// resolver through the one operation of its kind (resolver.hpp), and knows
// nothing of how the resolver is reached.
#pragma once

#include "metrics/metrics.hpp"
#include "upstream/health.hpp"
#include "upstream/resolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelvane::upstream {

// What the walks read: made once with the client, then shared by every
// copy of it and every worker.
struct WalkState {
    std::vector<ResolverEntry> resolvers;
    // How each resolver is asked, in resolver order.
    std::vector<std::unique_ptr<const Resolver>> kinds;
    std::unique_ptr<ResolverHealth> health;  // null with health off
    bool hedge = false;                      // only with health
    metrics::Metrics* metrics = nullptr;
};

// One exchange of a walk: the answer or the failure, and the answer's time.
struct Exchanged {
    ForwardResult result = Failure::no_resolvers();
    std::chrono::microseconds latency{0};
    // Requests the query's request budget counts (Failure::requests); 0 for
    // an answer, which ends the query anyway.
    unsigned requests() const { return result ? 0 : result.error().requests; }
    bool cancelled() const { return !result && result.error().cancelled; }
};

// `result`, asked at `began`, timed as it comes.
Exchanged timed(ForwardResult result, std::chrono::steady_clock::time_point began);

// The DEBUG event of a walk that stops at its request budget
// (request_budget.hpp) with `untried` resolvers left.
void log_budget_spent(unsigned spent, std::size_t untried);

// Every resolver once, in ring order from `start`.
asio::awaitable<ForwardResult> walk_ring(const WalkState& state, ByteView query, std::uint64_t start);

// The walk with health on (state.health set, at least one resolver): the
// order of ResolverHealth::walk, down ones left out, ending once `budget`
// has passed since the query began.
asio::awaitable<ForwardResult> forward_with_health(std::shared_ptr<const WalkState> state, ByteView query,
                                                   std::uint64_t start, std::chrono::milliseconds budget);

}  // namespace zelvane::upstream
