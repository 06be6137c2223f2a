/*
 * Decides how a query over its client's rate is logged, WARN or DEBUG; it is reached after the
 * bucket has already refused the query. The bucket's atomic is asked first, and a caller that
 * passes it goes on to the table that spaces warnings by address.
 */
#include "ratelimit/limiter.hpp"

#include "core/log.hpp"

namespace zelvane::ratelimit {

// Sized from buckets_.size(), not from the `buckets` argument, so buckets_ must stay declared
// before quiet_until_. The slots start at zero.
RateLimiter::RateLimiter(std::uint64_t per_second, std::size_t buckets, std::uint64_t seed)
    : buckets_{per_second, buckets, seed},
      quiet_until_{std::make_unique<std::atomic<std::uint32_t>[]>(buckets_.size())} {}

bool RateLimiter::warn_due(const boost::asio::ip::address& client, std::size_t bucket, Clock::time_point now) {
    const auto second =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    const auto interval = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(access::WarnSpacing::k_interval).count());
    std::atomic<std::uint32_t>& quiet = quiet_until_[bucket];
    std::uint32_t until = quiet.load(std::memory_order_relaxed);
    // One caller a bucket a minute goes on to the table; the others stop here.
    do {
        // With an interval of 60, a pass at second 1000 stores 1060: 1059 stops here, 1060 passes.
        // A lost exchange reloads `until`, so the loser is tested against the winner's value.
        if (second < until) return false;
    } while (!quiet.compare_exchange_weak(until, second + interval, std::memory_order_relaxed));
    return warnings_.due(client, now);
}

bool RateLimiter::over_rate(const boost::asio::ip::address& seen, std::size_t bucket, access::Front front,
                            Clock::time_point now) {
    // The level is tested first, so a disabled WARN does not use up the bucket's turn.
    const bool warn = ZLOG_ENABLED(log::Level::Warn, k_target) && warn_due(access::unmapped(seen), bucket, now);
    // A client text only when a line is written: a flood costs no formatting.
    if (warn) {
        ZLOG_WARN(k_target, "client over its query rate limit", log::kv("from", access::unmapped(seen).to_string()),
                  log::kv("front", access::front_name(front)), log::kv("rate_limit", rate()));
    } else {
        ZLOG_DEBUG(k_target, "query over the client's rate limit", log::kv("from", access::unmapped(seen).to_string()),
                   log::kv("front", access::front_name(front)));
    }
    return warn;
}

}  // namespace zelvane::ratelimit
