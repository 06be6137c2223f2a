// The process's answer cache: kept answers by key (codec.hpp), at most
// `max_entries` of them, the least recently used evicted first; expired ones
// kept `stale_secs` longer for when no resolver answers (RFC 8767); and the
// queries under way per key, so that identical queries wait for one upstream
// exchange instead of each making their own.
//
// Thread safety: every member may be called from any thread at once. The
// entries are spread over shards by key hash, each with its own short lock,
// so workers rarely meet. Time comes in as `now`, so a test decides it.
#pragma once

#include "cache/codec.hpp"
#include "core/bytes.hpp"
#include "dns/wire.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelvane::cache {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

struct CacheOptions {
    std::size_t max_entries = 10000;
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
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;  // entries dropped for room
    std::uint64_t stale_answers = 0;
    std::uint64_t coalesced = 0;    // queries that waited for another's exchange
    std::uint64_t prefetches = 0;   // background refreshes begun
    std::uint64_t shard_waits = 0;  // calls that found their shard's lock held
};

class Cache {
public:
    // Queries that may wait for one exchange; further ones go upstream alone.
    static constexpr std::size_t k_max_waiters = 1024;
    // A hit in the last tenth of an entry's life counts towards a prefetch;
    // this many start one.
    static constexpr std::uint32_t k_prefetch_hits = 4;

    explicit Cache(CacheOptions options);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    const CacheOptions& options() const { return options_; }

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
        Lead,   // go upstream, then call finish()
        Wait,   // another query went: `outcome` is its result (null: it was abandoned, try again)
        Alone,  // too many wait already: go upstream, without finish()
    };
    struct Joined {
        Role role;
        std::shared_ptr<const Outcome> outcome;
    };
    // Joins the queries under way for `key`. Completes on the caller's
    // executor: at once for Lead and Alone, after the leader's finish() for Wait.
    asio::awaitable<Joined> join(const CacheKey& key);
    // Ends the lead of `key`: every waiter resumes with `outcome`.
    void finish(const CacheKey& key, const std::shared_ptr<const Outcome>& outcome);

    void count_prefetch();
    CacheFigures figures() const;

    struct Shard;

private:
    Shard& shard_of(const CacheKey& key, std::size_t& hash) const;

    CacheOptions options_;
    std::size_t shard_mask_;
    std::unique_ptr<Shard[]> shards_;
    std::atomic<std::uint64_t> prefetches_{0};
};

}  // namespace zelvane::cache
