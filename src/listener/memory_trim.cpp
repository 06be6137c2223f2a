/*
 * Decides when memory freed by a burst goes back to the system. Queries raise an atomic count and
 * its mark from any thread; once a period the trimming coroutine takes the mark, passes it with
 * the present count to the policy, and calls malloc_trim when the policy hands back a peak. The
 * policy lives in that one coroutine, so its state needs no atomics.
 */
#include "listener/memory_trim.hpp"

#include "core/log.hpp"
#include "listener/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

namespace zelvane::dns::listener {

void QueryGauge::enter() {
    const std::size_t now = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
    // A load, and a store only while the count climbs past its mark.
    if (now > high_water_.load(std::memory_order_relaxed)) high_water_.store(now, std::memory_order_relaxed);
}

std::size_t QueryGauge::take_high_water() {
    const std::size_t now = in_flight();
    return std::max(now, high_water_.exchange(now, std::memory_order_relaxed));
}

// The peak is carried from tick to tick because the gauge forgets its mark at each reading, and a
// burst may take several periods to drain. With min_burst 1024 and a peak of 4000, 501 in flight
// gives nothing; 500 returns 4000 and leaves 500 as the new peak, too low to trim again.
std::optional<std::size_t> TrimPolicy::tick(std::size_t in_flight, std::size_t high_water) {
    peak_ = std::max({peak_, high_water, in_flight});
    if (peak_ < min_burst_ || in_flight > peak_ / 8) return std::nullopt;
    return std::exchange(peak_, in_flight);
}

asio::awaitable<void> trim_after_bursts(std::shared_ptr<QueryGauge> gauge, TrimOptions options) {
#if defined(__GLIBC__)
    asio::steady_timer timer{co_await asio::this_coro::executor};
    TrimPolicy policy{options.min_burst};
    for (;;) {
        timer.expires_after(options.period);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::size_t high_water = gauge->take_high_water();
        const auto peak = policy.tick(gauge->in_flight(), high_water);
        if (!peak) continue;
        const auto start = std::chrono::steady_clock::now();
        ::malloc_trim(0);
        ZLOG_DEBUG(k_target, "memory trimmed after a burst", log::kv("peak_in_flight", *peak),
                   log::kv("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()));
    }
#else
    (void)gauge;
    (void)options;
    co_return;
#endif
}

}  // namespace zelvane::dns::listener
