#include "cache/cache.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelvane::cache {

namespace {

struct Entry {
    std::string key;
    std::size_t hash;
    Bytes answer;  // TTLs capped at `lifetime`
    TtlOffsets ttl_offsets;
    Clock::time_point stored;
    std::uint32_t lifetime;
    std::uint32_t late_hits = 0;  // hits in the last tenth of its life
    bool prefetching = false;
};
using Lru = std::list<Entry>;  // most recently used first

// The index borrows each entry's key; the hash, taken once per call, picks
// the shard and the bucket both.
struct Ref {
    std::string_view key;
    std::size_t hash;
};
struct RefHash {
    std::size_t operator()(const Ref& r) const { return r.hash; }
};
struct RefEqual {
    bool operator()(const Ref& a, const Ref& b) const { return a.key == b.key; }
};

// Written only under the shard's lock, read from anywhere: a plain store
// after a load is enough, and costs no locked instruction.
struct Counter {
    std::atomic<std::uint64_t> value{0};
    void bump() { value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(Cache::Joined)> handler;
};

void resume(Waiter waiter, Cache::Joined joined) {
    asio::post(waiter.executor, [h = std::move(waiter.handler), joined = std::move(joined)]() mutable {
        std::move(h)(std::move(joined));
    });
}

}  // namespace

struct alignas(64) Cache::Shard {
    std::mutex mutex;
    std::size_t capacity = 0;
    Lru lru;
    std::unordered_map<Ref, Lru::iterator, RefHash, RefEqual> index;
    std::unordered_map<std::string, std::vector<Waiter>> flights;
    std::atomic<std::uint64_t> entries{0};
    Counter hits, misses, evictions, stale, coalesced, waits;

    std::unique_lock<std::mutex> lock() {
        std::unique_lock held{mutex, std::try_to_lock};
        if (!held.owns_lock()) {
            held.lock();
            waits.bump();
        }
        return held;
    }

    void erase(Lru::iterator it) {
        index.erase(Ref{it->key, it->hash});
        lru.erase(it);
        entries.store(lru.size(), std::memory_order_relaxed);
    }
};

Cache::Cache(CacheOptions options) : options_{options} {
    // About 32 entries a shard at least, so that the LRU order of a shard
    // stays close to the whole cache's; 64 shards at most.
    const std::size_t shards = std::bit_floor(std::clamp<std::size_t>(options_.max_entries / 32, 1, 64));
    shard_mask_ = shards - 1;
    shards_ = std::make_unique<Shard[]>(shards);
    for (std::size_t i = 0; i < shards; ++i) {
        shards_[i].capacity = options_.max_entries / shards + (i < options_.max_entries % shards ? 1 : 0);
    }
}

Cache::~Cache() = default;

Cache::Shard& Cache::shard_of(const CacheKey& key, std::size_t& hash) const {
    hash = std::hash<std::string_view>{}(key.view());
    return shards_[(hash ^ (hash >> 29)) & shard_mask_];
}

namespace {

Clock::duration elapsed_since(Clock::time_point stored, Clock::time_point now) {
    return now > stored ? now - stored : Clock::duration::zero();
}

std::uint32_t whole_seconds(Clock::duration d) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::optional<Cache::Hit> Cache::lookup(const CacheKey& key, const dns::MessageView& query, Clock::time_point now,
                                        bool count_miss) {
    std::size_t hash = 0;
    Shard& s = shard_of(key, hash);
    const auto held = s.lock();
    const auto found = s.index.find(Ref{key.view(), hash});
    if (found == s.index.end()) {
        if (count_miss) s.misses.bump();
        return std::nullopt;
    }
    const Lru::iterator it = found->second;
    Entry& e = *it;
    const Clock::duration elapsed = elapsed_since(e.stored, now);
    const Clock::duration lifetime = std::chrono::seconds{e.lifetime};
    if (elapsed >= lifetime) {
        if (elapsed >= lifetime + std::chrono::seconds{options_.stale_secs}) s.erase(it);
        if (count_miss) s.misses.bump();
        return std::nullopt;
    }
    s.lru.splice(s.lru.begin(), s.lru, it);
    Hit hit{Bytes(e.answer), whole_seconds(elapsed), false};
    rewrite_for(hit.reply, e.ttl_offsets, query, {.kind = TtlRewrite::Kind::Aged, .age = hit.age});
    if (options_.prefetch && !e.prefetching && (lifetime - elapsed) * 10 <= lifetime &&
        ++e.late_hits >= k_prefetch_hits) {
        e.prefetching = true;
        hit.prefetch = true;
    }
    s.hits.bump();
    return hit;
}

std::optional<Cache::Stale> Cache::stale(const CacheKey& key, const dns::MessageView& query, Clock::time_point now) {
    std::size_t hash = 0;
    Shard& s = shard_of(key, hash);
    const auto held = s.lock();
    const auto found = s.index.find(Ref{key.view(), hash});
    if (found == s.index.end()) return std::nullopt;
    const Entry& e = *found->second;
    const Clock::duration elapsed = elapsed_since(e.stored, now);
    const Clock::duration lifetime = std::chrono::seconds{e.lifetime};
    // A fresh entry found here was stored by a query that ended meanwhile;
    // it is no stale answer, and the failure stands.
    if (elapsed < lifetime || elapsed >= lifetime + std::chrono::seconds{options_.stale_secs}) return std::nullopt;
    Stale out{Bytes(e.answer), whole_seconds(elapsed - lifetime)};
    rewrite_for(out.reply, e.ttl_offsets, query, {.kind = TtlRewrite::Kind::Stale});
    s.stale.bump();
    return out;
}

bool Cache::store(const CacheKey& key, ByteView answer, const dns::MessageView& query, Clock::time_point now) {
    const auto parsed = dns::parse_dns_message(answer);
    if (!parsed) return false;
    auto kept = storable(*parsed, query, options_.max_ttl_secs);
    if (!kept) return false;
    Bytes bytes(answer.begin(), answer.end());
    cap_ttls(bytes, kept->ttl_offsets, kept->lifetime);

    std::size_t hash = 0;
    Shard& s = shard_of(key, hash);
    const auto held = s.lock();
    if (s.capacity == 0) return false;
    if (const auto found = s.index.find(Ref{key.view(), hash}); found != s.index.end()) {
        Entry& e = *found->second;
        e.answer = std::move(bytes);
        e.ttl_offsets = std::move(kept->ttl_offsets);
        e.stored = now;
        e.lifetime = kept->lifetime;
        e.late_hits = 0;
        e.prefetching = false;
        s.lru.splice(s.lru.begin(), s.lru, found->second);
        return true;
    }
    if (s.lru.size() >= s.capacity) {
        s.erase(std::prev(s.lru.end()));
        s.evictions.bump();
    }
    s.lru.push_front(Entry{.key = std::string{key.view()},
                           .hash = hash,
                           .answer = std::move(bytes),
                           .ttl_offsets = std::move(kept->ttl_offsets),
                           .stored = now,
                           .lifetime = kept->lifetime});
    s.index.emplace(Ref{s.lru.front().key, hash}, s.lru.begin());
    s.entries.store(s.lru.size(), std::memory_order_relaxed);
    return true;
}

asio::awaitable<Cache::Joined> Cache::join(const CacheKey& key) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Joined)>(
        [this, &key](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            std::size_t hash = 0;
            Shard& s = shard_of(key, hash);
            Role role = Role::Lead;
            {
                const auto held = s.lock();
                auto [it, inserted] = s.flights.try_emplace(std::string{key.view()});
                if (!inserted) {
                    if (it->second.size() >= k_max_waiters) {
                        role = Role::Alone;
                    } else {
                        it->second.push_back(Waiter{executor, std::move(handler)});
                        s.coalesced.bump();
                        return;
                    }
                }
            }
            // Never inline: the coroutine is still suspending.
            asio::post(executor, [h = std::move(handler), role]() mutable { std::move(h)(Joined{role, nullptr}); });
        },
        asio::use_awaitable);
}

void Cache::finish(const CacheKey& key, const std::shared_ptr<const Outcome>& outcome) {
    std::size_t hash = 0;
    Shard& s = shard_of(key, hash);
    std::vector<Waiter> waiters;
    {
        const auto held = s.lock();
        const auto it = s.flights.find(std::string{key.view()});
        if (it == s.flights.end()) return;
        waiters = std::move(it->second);
        s.flights.erase(it);
    }
    for (Waiter& w : waiters) resume(std::move(w), Joined{Role::Wait, outcome});
}

void Cache::count_prefetch() { prefetches_.fetch_add(1, std::memory_order_relaxed); }

CacheFigures Cache::figures() const {
    CacheFigures f;
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        const Shard& s = shards_[i];
        f.entries += s.entries.load(std::memory_order_relaxed);
        f.hits += s.hits.get();
        f.misses += s.misses.get();
        f.evictions += s.evictions.get();
        f.stale_answers += s.stale.get();
        f.coalesced += s.coalesced.get();
        f.shard_waits += s.waits.get();
    }
    f.prefetches = prefetches_.load(std::memory_order_relaxed);
    return f;
}

}  // namespace zelvane::cache
