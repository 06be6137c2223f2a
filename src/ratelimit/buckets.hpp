// Per-client query rates as token buckets: `per_second` queries a second for
// each client, and a burst of one second's worth (a client silent for a
// second may send `per_second` queries at once). A client is an IPv4
// address (/32; a v4-mapped IPv6 address counts as its IPv4) or an IPv6 /64,
// the block one subscriber or host is given.
//
// The buckets are a fixed table of 64-bit atomics, indexed by a keyed hash of
// the client: memory is the table's whatever the number of sources, and
// forged sources cannot grow it. Unrelated clients whose hashes meet share a
// bucket and its rate: neither gets more than the limit, and a client that
// shares with a busy one may be limited with it. The hash key is drawn at
// start, so an outsider cannot choose addresses that meet a given client's;
// with the default table and N busy clients, a given client shares with one
// of them with a chance of about N / 65,536. (Sharing is the safe side: a
// bucket that went to whichever client came last would let two colliding
// addresses that take turns through without limit.)
//
// Thread-safe and lock-free: take() is a load and, for a query let through,
// one compare-and-swap; a query over the rate writes nothing, so a flood from
// one source keeps its bucket's cache line shared among the workers. Time
// comes in as `now`, never from the clock. The rate may change while the
// buckets serve (set_rate): each take() reads it once.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelvane::ratelimit {

using Clock = std::chrono::steady_clock;

class RateBuckets {
public:
    static constexpr std::size_t k_default_buckets = std::size_t{1} << 16;
    // The highest rate a bucket holds (a second's debt in milli-queries fits
    // its 28 bits); higher ones are taken as this, which no single client
    // reaches against the whole service anyway.
    static constexpr std::uint64_t k_max_rate = 250'000;

    // `per_second` at least 1 (0 is taken as 1: callers check for "no
    // limit" before making one); `buckets` rounded up to a power of two.
    explicit RateBuckets(std::uint64_t per_second, std::size_t buckets = k_default_buckets,
                         std::uint64_t seed = random_seed());

    std::uint64_t rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
    // The new rate, clamped as the constructor does, holds from the next
    // take(), with every client's debt kept: a bucket is never emptier than
    // empty, so a client that was at a higher rate is held to the new one at
    // once (its debt counted as a full second of the new rate's) and one
    // below it keeps what it had not spent.
    void set_rate(std::uint64_t per_second) noexcept;
    std::size_t size() const noexcept { return mask_ + 1; }

    // The bucket `client` draws from.
    std::size_t bucket_of(const boost::asio::ip::address& client) const noexcept;
    // True, and one query taken, when the bucket holds one at `now`; false,
    // and nothing changed, when it is empty.
    bool take(std::size_t bucket, Clock::time_point now) noexcept;
    bool take(const boost::asio::ip::address& client, Clock::time_point now) noexcept {
        return take(bucket_of(client), now);
    }

    static std::uint64_t random_seed();

private:
    // The burst, one second's worth in milli-queries, follows from it.
    std::atomic<std::uint64_t> rate_;
    std::uint64_t seed_;
    std::size_t mask_;
    // Each: when it was last drawn from (ms, 36 bits) and what its clients
    // owe (milli-queries, 28 bits; 0 is a full bucket, so a zeroed table
    // starts every client with its burst).
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
};

}  // namespace zelvane::ratelimit
