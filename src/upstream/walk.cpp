#include "upstream/walk.hpp"

#include "core/log.hpp"
#include "upstream/health_walk.hpp"
#include "upstream/request_budget.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>
#include <span>

namespace zelvane::upstream {

namespace {

constexpr std::string_view k_target = k_doh_target;

void log_budget_spent(unsigned spent, std::size_t untried) {
    ZLOG_DEBUG(k_target, "request budget of the query spent", log::kv("requests", spent), log::kv("untried", untried));
}

asio::awaitable<ForwardResult> no_resolvers() { co_return Failure::no_resolvers(); }

// With health off: the ring from `start`, each resolver once, within the
// request budget. Apart from the walk with health so that its frame stays
// small (a frame past glibc's per-thread cache of small blocks costs a slow
// malloc for every query).
asio::awaitable<ForwardResult> ring_walk(const WalkState& state, ByteView query, std::uint64_t start) {
    const std::size_t n = state.kinds.size();
    // Reduced first, so that the walk stays a true ring where start + k
    // would wrap at 2^64.
    const std::uint64_t first = start % n;
    std::optional<Failure> last;
    unsigned spent = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>((first + k) % n);
        const unsigned allowance = exchange_allowance(k_request_budget, spent);
        if (allowance == 0) {
            log_budget_spent(spent, n - k);
            break;
        }
        ForwardResult r = co_await state.kinds[i]->exchange(query, Clock::time_point::max(), allowance);
        if (r) co_return std::move(r);
        spent += r.error().requests;
        const bool more = k + 1 < n && exchange_allowance(k_request_budget, spent) > 0;
        log_failed(state, i, r.error(), more ? Next::Trying : Next::None);
        last = std::move(r).error();
    }
    if (!last) co_return Failure::all_down();
    co_return std::move(*last);
}

asio::awaitable<ForwardResult> health_walk(const WalkState& state, ByteView query, std::uint64_t start,
                                           std::chrono::milliseconds budget);

}  // namespace

// Not a coroutine: the walk's own frame is the only one held.
asio::awaitable<ForwardResult> walk(const WalkState& state, ByteView query, std::uint64_t start,
                                    std::chrono::milliseconds budget) {
    if (state.kinds.empty()) return no_resolvers();
    if (!state.health) return ring_walk(state, query, start);
    return health_walk(state, query, start, budget);
}

namespace {

asio::awaitable<ForwardResult> health_walk(const WalkState& state, ByteView query, std::uint64_t start,
                                           std::chrono::milliseconds budget) {
    const std::size_t n = state.kinds.size();
    ResolverHealth* const health = state.health.get();

    // With health, the order ResolverHealth::walk gives; without, the ring
    // from `start`, reduced first so that the walk stays a true ring even
    // where start + k would wrap at 2^64.
    std::array<std::uint16_t, 16> small{};
    std::vector<std::uint16_t> large;
    std::span<std::uint16_t> order{small};
    const std::uint64_t first = start % n;
    const auto at = [&](std::size_t k) {
        return health ? std::size_t{order[k]} : static_cast<std::size_t>((first + k) % n);
    };
    std::size_t count = n;
    Clock::time_point deadline = Clock::time_point::max();
    if (health) {
        const Clock::time_point began = Clock::now();
        health->note_query();
        if (n > small.size()) {
            large.resize(n);
            order = large;
        }
        count = health->walk(start, order);
        if (count < n) start_due_probes(state.shared_from_this(), co_await asio::this_coro::executor, began);
        if (count == 0) co_return Failure::all_down();
        deadline = began + budget;
    }

    std::optional<Failure> last;
    unsigned spent = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = at(k);
        // Marked down since the walk began (by this query or another): passed
        // over, like the ones the walk left out.
        if (health && k > 0 && health->down(i)) continue;
        if (health && k > 0 && Clock::now() >= deadline) break;
        const unsigned allowance = exchange_allowance(k_request_budget, spent);
        if (allowance == 0) {
            log_budget_spent(spent, count - k);
            break;
        }
        if (k == 0 && state.hedge) {
            std::size_t next = count;
            for (std::size_t m = 1; m < count && next == count; ++m) {
                if (!health->down(at(m))) next = m;
            }
            if (next < count) {
                bool more_after = false;
                for (std::size_t m = next + 1; m < count && !more_after; ++m) more_after = !health->down(at(m));
                RaceEnd end =
                    co_await hedged(state.shared_from_this(), query, i, at(next), deadline, spent, more_after);
                if (end.answer) co_return std::move(*end.answer);
                last = std::move(end.last);
                // A hedge used the next resolver too: the walk goes on after it.
                if (end.hedged) k = next;
                continue;
            }
        }
        const Clock::time_point asked = health ? Clock::now() : Clock::time_point{};
        // Apart from any initializer: GCC mishandles a co_await's temporary inside braces.
        ForwardResult r = co_await state.kinds[i]->exchange(query, deadline, allowance);
        if (health) {
            Exchanged x = timed(std::move(r), asked);
            // Whether the loop below takes another resolver: one not down
            // after this one, within the deadline and the request budget.
            bool more =
                !x.result && Clock::now() < deadline && exchange_allowance(k_request_budget, spent + x.requests()) > 0;
            if (more) {
                more = false;
                for (std::size_t m = k + 1; m < count && !more; ++m) more = !health->down(at(m));
            }
            settle(state, i, query, x, more ? Next::Trying : Next::None);
            r = std::move(x.result);
        } else if (!r) {
            const bool more = k + 1 < count && exchange_allowance(k_request_budget, spent + r.error().requests) > 0;
            log_failed(state, i, r.error(), more ? Next::Trying : Next::None);
        }
        if (r) co_return std::move(r);
        spent += r.error().requests;
        last = std::move(r).error();
    }
    if (!last) co_return Failure::all_down();
    co_return std::move(*last);
}

}  // namespace

}  // namespace zelvane::upstream
