// The pieces of the walk (walk.hpp) that need resolver health: each
// exchange's outcome told to health, the probes of down resolvers, and the
// hedge of a query's first exchange.
#pragma once

#include "upstream/walk_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace zelvane::upstream {

// The WARN of an exchange that failed: none (an exchange left to finish after
// the query had its answer), "resolver failed" when the query tries no other
// resolver after it, "resolver failed, trying next" when it does.
enum class Next { Unlogged, None, Trying };
void log_failed(const WalkState& state, std::size_t i, const Failure& f, Next next);

// What an exchange of `query` with resolver `i` tells health, and its WARN
// when it failed. A cancelled exchange (a hedge that lost) tells nothing. A
// failure that counts keeps a copy of the query, for the probes that may
// replay it.
void settle(const WalkState& state, std::size_t i, ByteView query, const Exchanged& x, Next next);

// Spawns on `ex` a probe of each down resolver whose back-off has passed.
void start_due_probes(const std::shared_ptr<const WalkState>& state, const asio::any_io_executor& ex,
                      Clock::time_point now);

struct RaceEnd {
    std::optional<ForwardResult> answer;  // set when a leg answered
    std::optional<Failure> last;          // the last failure otherwise
    bool hedged = false;                  // the second resolver was tried
};

// The first exchange of a query, to resolver `first`, hedged to `second`
// after first's hedge delay when the hedge and request budgets allow. The
// first 2xx answer wins and the other exchange is cancelled; a leg that
// failed is settled (with its WARN) as it ends, and the other one is
// awaited. Each leg's allowance is taken from `spent` as it starts, and what
// a failed leg did not send is given back. `more_after`: the walk has a
// resolver after `second` to go on with.
//
// A degraded resolver goes first only on its trickle of queries, which are
// there to keep its figures current: such a query is hedged after the
// healthy one's delay instead, and the degraded exchange is left to finish
// when it loses, so that its answer time still counts.
asio::awaitable<RaceEnd> hedged(const std::shared_ptr<const WalkState>& state, ByteView query, std::size_t first,
                                std::size_t second, Clock::time_point deadline, unsigned& spent, bool more_after);

}  // namespace zelvane::upstream
