// The per-client query rate at a front end: admit() says whether this query
// of `client` is within its rate (buckets.hpp). One over it is logged at
// DEBUG and, at most once a minute per client address, at WARN; the front
// end then drops it (UDP) or refuses it (REFUSED, HTTP 429) and counts it.
//
// Thread-safe. A query within the rate costs the bucket's compare-and-swap
// and nothing else. One over it writes nothing either, unless its WARN is
// due: a per-bucket atomic lets one caller a minute through to the bounded
// table that spaces WARNs per address (access/warn_spacing.hpp), so a flood
// over the rate takes that table's lock about once a minute per bucket.
#pragma once

#include "access/gate.hpp"
#include "access/warn_spacing.hpp"
#include "ratelimit/buckets.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zelvane::ratelimit {

inline constexpr std::string_view k_target = "zelvane::ratelimit";

class RateLimiter {
public:
    explicit RateLimiter(std::uint64_t per_second, std::size_t buckets = RateBuckets::k_default_buckets,
                         std::uint64_t seed = RateBuckets::random_seed());

    std::uint64_t rate() const noexcept { return buckets_.rate(); }
    // From the next query on (RateBuckets::set_rate); the WARN spacing stays.
    void set_rate(std::uint64_t per_second) noexcept { buckets_.set_rate(per_second); }

    bool admit(const boost::asio::ip::address& client, access::Front front, Clock::time_point now) {
        const std::size_t bucket = buckets_.bucket_of(client);
        if (buckets_.take(bucket, now)) return true;
        over_rate(client, bucket, front, now);
        return false;
    }

    // The path of a query over the rate, logged; true when at WARN (tests).
    bool over_rate(const boost::asio::ip::address& client, std::size_t bucket, access::Front front,
                   Clock::time_point now);

private:
    bool warn_due(const boost::asio::ip::address& client, std::size_t bucket, Clock::time_point now);

    RateBuckets buckets_;
    // Per bucket: the clock's second before which it has no WARN to give.
    std::unique_ptr<std::atomic<std::uint32_t>[]> quiet_until_;
    access::WarnSpacing warnings_;
};

// A front end's check, where no limiter means no limit: one branch.
inline bool within_rate(const std::shared_ptr<RateLimiter>& limiter, const boost::asio::ip::address& client,
                        access::Front front, Clock::time_point now) {
    return !limiter || limiter->admit(client, front, now);
}

}  // namespace zelvane::ratelimit
