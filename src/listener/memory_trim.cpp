/*
 * Returns freed heap pages to the system once a burst of queries or connections has died down.
 * Once a period the coroutine feeds each gauge's count and high water to a policy of its own, and
 * one malloc_trim call serves both.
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

// With min_burst 1024 and a peak of 4000 the threshold is 500: at 501 in flight it waits, at 500
// it returns 4000. The peak then restarts from 500, so the same burst does not trigger twice.
std::optional<std::size_t> TrimPolicy::tick(std::size_t in_flight, std::size_t high_water) {
    peak_ = std::max({peak_, high_water, in_flight});
    if (peak_ < min_burst_ || in_flight > peak_ / 8) return std::nullopt;
    return std::exchange(peak_, in_flight);
}

asio::awaitable<void> trim_after_bursts(std::shared_ptr<QueryGauge> queries, std::shared_ptr<BurstGauge> connections,
                                        TrimOptions options) {
#if defined(__GLIBC__)
    asio::steady_timer timer{co_await asio::this_coro::executor};
    TrimPolicy by_queries{options.min_burst};
    TrimPolicy by_connections{options.min_connection_burst};
    for (;;) {
        timer.expires_after(options.period);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::size_t query_high = queries->take_high_water();
        const auto query_peak = by_queries.tick(queries->in_flight(), query_high);
        const std::size_t connection_high = connections->take_high_water();
        const auto connection_peak = by_connections.tick(connections->in_flight(), connection_high);
        // Both policies have ticked by here, so a trim set off by one still leaves the other's
        // peak up to date.
        if (!query_peak && !connection_peak) continue;
        const auto start = std::chrono::steady_clock::now();
        ::malloc_trim(0);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (query_peak) {
            ZLOG_DEBUG(k_target, "memory trimmed after a burst", log::kv("peak_in_flight", *query_peak),
                       log::kv("ms", ms));
        } else {
            ZLOG_DEBUG(k_target, "memory trimmed after a burst", log::kv("peak_connections", *connection_peak),
                       log::kv("ms", ms));
        }
    }
#else
    (void)queries;
    (void)connections;
    (void)options;
    // Keeps the function a coroutine where nothing is awaited.
    co_return;
#endif
}

}  // namespace zelvane::dns::listener
