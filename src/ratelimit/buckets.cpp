#include "ratelimit/buckets.hpp"

#include <algorithm>
#include <bit>
#include <random>

namespace zelvane::ratelimit {

namespace {

constexpr unsigned k_debt_bits = 28;
constexpr std::uint64_t k_debt_mask = (std::uint64_t{1} << k_debt_bits) - 1;
constexpr unsigned k_stamp_bits = 64 - k_debt_bits;
constexpr std::uint64_t k_stamp_mask = (std::uint64_t{1} << k_stamp_bits) - 1;
// One query, in milli-queries: a millisecond refills `rate` of them, exactly.
constexpr std::uint64_t k_cost = 1000;
// Workers read the clock at slightly different moments, so a bucket may have
// been stamped a little after the `now` a caller holds; within this, that is
// no refill. Further back is a stamp that wrapped (2^36 ms, about two years,
// ago): a bucket that long idle is full.
constexpr std::int64_t k_clock_skew_ms = 1000;

static_assert(RateBuckets::k_max_rate * k_cost <= k_debt_mask, "a second's debt must fit its bits");

// The finaliser of MurmurHash3: every input bit moves every output bit.
constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// The 36-bit difference now - stamp, as a signed number.
constexpr std::int64_t since(std::uint64_t now, std::uint64_t stamp) {
    const std::uint64_t d = (now - stamp) & k_stamp_mask;
    return d >= (std::uint64_t{1} << (k_stamp_bits - 1))
               ? static_cast<std::int64_t>(d) - (std::int64_t{1} << k_stamp_bits)
               : static_cast<std::int64_t>(d);
}

}  // namespace

RateBuckets::RateBuckets(std::uint64_t per_second, std::size_t buckets, std::uint64_t seed)
    : rate_{std::clamp<std::uint64_t>(per_second, 1, k_max_rate)},
      seed_{seed},
      mask_{std::bit_ceil(std::max<std::size_t>(buckets, 1)) - 1},
      buckets_{std::make_unique<std::atomic<std::uint64_t>[]>(mask_ + 1)} {}

void RateBuckets::set_rate(std::uint64_t per_second) noexcept {
    rate_.store(std::clamp<std::uint64_t>(per_second, 1, k_max_rate), std::memory_order_relaxed);
}

std::uint64_t RateBuckets::random_seed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

std::size_t RateBuckets::bucket_of(const boost::asio::ip::address& client) const noexcept {
    std::uint64_t key = 0;
    std::uint64_t family_seed = seed_;
    const auto as_v4 = [&](std::uint32_t v4) {
        key = v4;
        // IPv4 keys apart from IPv6 /64s of the same value.
        family_seed = mix(seed_ ^ 0x9e3779b97f4a7c15ULL);
    };
    if (client.is_v4()) {
        as_v4(client.to_v4().to_uint());
    } else {
        const auto bytes = client.to_v6().to_bytes();
        if (client.to_v6().is_v4_mapped()) {
            as_v4((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                  (std::uint32_t{bytes[14]} << 8) | bytes[15]);
        } else {
            for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | bytes[i];
        }
    }
    return static_cast<std::size_t>(mix(key ^ family_seed)) & mask_;
}

bool RateBuckets::take(std::size_t bucket, Clock::time_point now) noexcept {
    const auto now_ms = static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()) &
                        k_stamp_mask;
    const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
    const std::uint64_t burst = rate * k_cost;
    std::atomic<std::uint64_t>& slot = buckets_[bucket & mask_];
    std::uint64_t word = slot.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t stamp = word >> k_debt_bits;
        // More than a burst owed: a client of a rate since lowered.
        std::uint64_t debt = std::min(word & k_debt_mask, burst);
        std::uint64_t at = now_ms;
        const std::int64_t elapsed = since(now_ms, stamp);
        if (elapsed >= 0) {
            // Past a second the bucket is full; the clamp keeps the product small.
            const auto refill = std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed), 1000) * rate;
            debt = debt > refill ? debt - refill : 0;
        } else if (elapsed > -k_clock_skew_ms) {
            at = stamp;
        } else {
            debt = 0;
        }
        if (debt + k_cost > burst) return false;
        // The bucket holds nothing but itself: relaxed is enough.
        const std::uint64_t next = (at << k_debt_bits) | (debt + k_cost);
        if (slot.compare_exchange_weak(word, next, std::memory_order_relaxed)) return true;
    }
}

}  // namespace zelvane::ratelimit
