// The process's answer cache: kept answers by key (codec.hpp), at most
// `max_entries` of them taking at most `max_bytes`, the least recently used
// evicted first when either bound is reached; expired ones kept `stale_secs`
// longer for when no resolver answers (RFC 8767); and the queries under way
// per key, so that identical queries wait for one upstream exchange instead
// of each making their own, and past the waiter bound are refused rather
// than sent upstream.
//
// Thread safety: every member may be called from any thread at once. The
// entries are spread over shards by key hash, each with its own short lock,
// so workers rarely meet. Time comes in as `now`, so a test decides it.
// The limits may change while the cache serves (set_limits); the number of
// shards does not.
#pragma once

#include "cache/codec.hpp"
#include "core/bytes.hpp"
#include "core/warn_spacing.hpp"
#include "dns/wire.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvane::cache {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

struct CacheOptions {
    std::size_t max_entries = 10000;
    // What the entries may take: their answers and keys, and each entry's
    // own bookkeeping (Cache::k_entry_overhead).
    std::size_t max_bytes = 10'240'000;
    std::uint32_t max_ttl_secs = 300;
    // How long past its expiry an entry may still answer when every resolver
    // fails; 0: never.
    std::uint32_t stale_secs = 86'400;
    // Refresh popular entries shortly before they expire.
    bool prefetch = true;
};

// Counts since start (entries: now), each read on its own with a relaxed load.
struct CacheFigures {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;  // what the entries take, as counted against max_bytes
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;  // entries dropped for room
    std::uint64_t stale_answers = 0;
    std::uint64_t coalesced = 0;         // queries that waited for another's exchange
    std::uint64_t prefetches = 0;        // background refreshes begun
    std::uint64_t shard_waits = 0;       // calls that found their shard's lock held
    std::uint64_t coalesce_refused = 0;  // identical queries past the waiter bound
};

// Who sent a query, for the share of waiters one client may take: an IPv4
// address, or the /64 of an IPv6 one (one host's usual allocation); 0 when
// not known (every such query counts as one client's).
using ClientTag = std::uint64_t;
ClientTag client_tag(const boost::asio::ip::address& address);

class Cache {
public:
    // Queries that may wait for one exchange, and of them from one client;
    // further ones are refused. A waiter costs the query it is (which is in
    // flight anyway) and some 80 bytes here; what the bound spares is the
    // burst of answer copies when the exchange ends, up to 64 KiB each.
    static constexpr std::size_t k_max_waiters = 1024;
    static constexpr std::size_t k_max_waiters_per_client = k_max_waiters / 4;
    // A hit in the last tenth of an entry's life counts towards a prefetch;
    // this many start one.
    static constexpr std::uint32_t k_prefetch_hits = 4;
    // What an entry costs besides its answer and key bytes, counted against
    // max_bytes: its list node, index node and bucket, the allocator's
    // headers and rounding for those and for the answer and key (cache.cpp
    // checks the sum against the types), and the allocator's spare room
    // measured in the running process (bench/cache_fill.sh).
    static constexpr std::size_t k_entry_overhead = 320;
    // Refusals are logged at WARN at most this often per key, for at most
    // k_warn_tracked keys at once.
    static constexpr Clock::duration k_warn_interval = WarnSpacing<std::string>::k_interval;
    static constexpr std::size_t k_warn_tracked = WarnSpacing<std::string>::k_tracked;

    explicit Cache(CacheOptions options);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The limits now in force.
    CacheOptions options() const;

    // Changes every limit in place. The shard count stays as built, and each
    // shard takes its share of the new bounds: a cache grown far past its
    // built size has few locks for its entries, one shrunk far below it has
    // shards too small for the largest answers; a restart sizes them anew.
    // A shard over its new bounds drops its least recently used entries,
    // under its own lock, one shard after another. Kept entries whose TTL is
    // over a lowered max_ttl_secs stay until they expire: their answers are
    // still right, and they expire within the old maximum. Returns how many
    // entries were dropped (counted as evictions).
    std::size_t set_limits(const CacheOptions& limits);

    struct Hit {
        Bytes reply;        // rewritten for the query (codec.hpp rewrite_for)
        std::uint32_t age;  // whole seconds
        // True for the one hit that should refresh the entry in the
        // background (then store what comes back).
        bool prefetch;
    };
    // The fresh entry under `key`, rewritten for `query`; counts a hit, or a
    // miss unless told not to (a caller that looks again on a miss).
    std::optional<Hit> lookup(const CacheKey& key, const dns::MessageView& query, Clock::time_point now,
                              bool count_miss = true);

    struct Stale {
        Bytes reply;                // TTLs k_stale_ttl
        std::uint32_t expired_for;  // whole seconds
    };
    // The expired entry under `key` still within `stale_secs`; counts a stale answer.
    std::optional<Stale> stale(const CacheKey& key, const dns::MessageView& query, Clock::time_point now);

    // Keeps `answer` (the upstream's, to `query`) under `key` when it is
    // storable (codec.hpp), replacing what was there. False when not kept.
    bool store(const CacheKey& key, ByteView answer, const dns::MessageView& query, Clock::time_point now);

    // What the leading query of a key hands its waiters.
    struct Outcome {
        virtual ~Outcome() = default;
    };
    enum class Role {
        Lead,     // go upstream, then call finish()
        Wait,     // another query went: `outcome` is its result (null: it was abandoned, try again)
        Refused,  // too many wait already, or too many of this client's: answer SERVFAIL
    };
    struct Joined {
        Role role;
        std::shared_ptr<const Outcome> outcome;
        // Refused: the first refusal for this key in k_warn_interval, to log
        // at WARN.
        bool warn = false;
    };
    // Joins the queries under way for `key`. Completes on the caller's
    // executor: at once for Lead and Refused, after the leader's finish() for Wait.
    asio::awaitable<Joined> join(const CacheKey& key, ClientTag client = 0);
    // Ends the lead of `key`: every waiter resumes with `outcome`.
    void finish(const CacheKey& key, const std::shared_ptr<const Outcome>& outcome) {
        finish_with(key, [&outcome] { return outcome; });
    }
    // The same with the outcome made only when someone waits (on the
    // caller's thread, before this returns): a large answer is then copied
    // for the waiters only when there are some.
    void finish_with(const CacheKey& key, const std::function<std::shared_ptr<const Outcome>()>& make_outcome);

    void count_prefetch();
    CacheFigures figures() const;

    struct Shard;

private:
    Shard& shard_of(const CacheKey& key, std::size_t& hash) const;

    // Read on the query path without a lock, each on its own: a query that
    // meets a change halfway sees some old limits and some new, each of
    // which was in force a moment ago.
    std::atomic<std::size_t> max_entries_;
    std::atomic<std::size_t> max_bytes_;
    std::atomic<std::uint32_t> max_ttl_secs_;
    std::atomic<std::uint32_t> stale_secs_;
    std::atomic<bool> prefetch_;
    std::size_t shard_mask_;
    std::unique_ptr<Shard[]> shards_;
    std::atomic<std::uint64_t> prefetches_{0};
    WarnSpacing<std::string> warnings_;
};

}  // namespace zelvane::cache
