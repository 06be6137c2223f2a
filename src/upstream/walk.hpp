// The walk of one query over the resolvers, with resolver health or
// without: it asks each resolver through the one operation of its kind
// (resolver.hpp) and knows nothing of how a resolver is reached. What health
// adds (outcomes learnt, probes, the hedge) is in health_walk.hpp.
#pragma once

#include "upstream/walk_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace zelvane::upstream {

// Asks the resolvers for `query`, each at most once, until one answers,
// within the query's request budget (request_budget.hpp). With health off:
// in ring order from `start`, each failure logged as the walk moves on.
// With health on: in the order of ResolverHealth::walk(start), the down ones
// left out (or passed over once marked down meanwhile), the first exchange
// hedged when the state says so, the walk ending once `budget` has passed
// since it began; every resolver down fails at once with "every resolver is
// down", after starting the probes that are due.
asio::awaitable<ForwardResult> walk(const WalkState& state, ByteView query, std::uint64_t start,
                                    std::chrono::milliseconds budget);

}  // namespace zelvane::upstream
