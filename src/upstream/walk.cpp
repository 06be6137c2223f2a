#include "upstream/walk.hpp"

#include "core/log.hpp"
#include "upstream/request_budget.hpp"

#include <optional>

namespace zelvane::upstream {

namespace {

constexpr std::string_view k_target = k_doh_target;

// The failure of a resolver the walk moves on from, with its event.
Failure next_after(const ResolverEntry& resolver, Failure f) {
    ZLOG_WARN(k_target, "resolver failed, trying next", log::kv("resolver", resolver.name),
              log::kv("error", f.message()));
    return f;
}

}  // namespace

Exchanged timed(ForwardResult result, std::chrono::steady_clock::time_point began) {
    Exchanged x;
    if (result) {
        x.latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    }
    x.result = std::move(result);
    return x;
}

void log_budget_spent(unsigned spent, std::size_t untried) {
    ZLOG_DEBUG(k_target, "request budget of the query spent", log::kv("requests", spent), log::kv("untried", untried));
}

asio::awaitable<ForwardResult> walk_ring(const WalkState& state, ByteView query, std::uint64_t start) {
    const std::uint64_t n = state.kinds.size();
    if (n == 0) co_return Failure::no_resolvers();
    std::optional<Failure> last;
    unsigned spent = 0;
    // Reducing the start first keeps the walk a true ring even where start + i
    // would wrap at 2^64 (there, (start + i) % n could revisit a resolver).
    const std::uint64_t first = start % n;
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned allowance = exchange_allowance(k_request_budget, spent);
        if (allowance == 0) {
            log_budget_spent(spent, n - i);
            break;
        }
        const auto at = static_cast<std::size_t>((first + i) % n);
        ForwardResult r =
            co_await state.kinds[at]->exchange(query, std::chrono::steady_clock::time_point::max(), allowance);
        if (r) co_return std::move(r);
        spent += r.error().requests;
        last = next_after(state.resolvers[at], std::move(r).error());
    }
    co_return std::move(*last);
}

}  // namespace zelvane::upstream
