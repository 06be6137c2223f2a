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
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelvane::cache {

namespace {

struct Entry {
    std::string key;
    std::size_t hash;
    Bytes answer;  // shareable() for its key, TTLs capped at `lifetime`
    TtlOffsets ttl_offsets;
    Clock::time_point stored;
    std::uint32_t lifetime;
    std::uint32_t late_hits = 0;  // hits in the last tenth of its life
    bool prefetching = false;
    std::size_t charge = 0;  // counted against the shard's bytes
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

// The queries waiting for one key's exchange, and how many come from each
// client (a short list: a burst comes from a few clients, and at most
// k_max_waiters are in it).
struct Flight {
    std::vector<Waiter> waiters;
    std::vector<std::pair<ClientTag, std::uint32_t>> clients;

    std::uint32_t waiting_from(ClientTag client) const {
        for (const auto& [tag, n] : clients) {
            if (tag == client) return n;
        }
        return 0;
    }
    void add(Waiter waiter, ClientTag client) {
        waiters.push_back(std::move(waiter));
        for (auto& [tag, n] : clients) {
            if (tag == client) {
                ++n;
                return;
            }
        }
        clients.emplace_back(client, 1);
    }
};

// What glibc's malloc takes for `n` bytes: an 8-byte header, rounded up to
// 16, 32 at least.
constexpr std::size_t allocated(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// Node sizes: a list node holds two links and the entry; an unordered_map
// node a link, the value and the cached hash; one bucket pointer an entry
// at load factor 1. The answer and a key too long for the string's own
// buffer are an allocation each; their headers and rounding average 16.
constexpr std::size_t k_bookkeeping =
    allocated(2 * sizeof(void*) + sizeof(Entry)) +
    allocated(sizeof(void*) + sizeof(std::pair<const Ref, Lru::iterator>) + sizeof(std::size_t)) + sizeof(void*) +
    2 * 16;
static_assert(k_bookkeeping <= Cache::k_entry_overhead);

std::size_t charge_of(const Entry& e) {
    const std::size_t offsets =
        e.ttl_offsets.capacity() > TtlOffsets::static_capacity ? e.ttl_offsets.capacity() * sizeof(std::uint16_t) : 0;
    return Cache::k_entry_overhead + e.answer.capacity() + e.key.size() + offsets;
}

void resume(Waiter waiter, Cache::Joined joined) {
    asio::post(waiter.executor, [h = std::move(waiter.handler), joined = std::move(joined)]() mutable {
        std::move(h)(std::move(joined));
    });
}

}  // namespace

struct alignas(64) Cache::Shard {
    std::mutex mutex;
    std::size_t capacity = 0;
    std::size_t byte_capacity = 0;
    std::size_t bytes = 0;
    Lru lru;
    std::unordered_map<Ref, Lru::iterator, RefHash, RefEqual> index;
    std::unordered_map<std::string, Flight> flights;
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> bytes_figure{0};
    Counter hits, misses, evictions, stale, coalesced, refused, waits;

    std::unique_lock<std::mutex> lock() {
        std::unique_lock held{mutex, std::try_to_lock};
        if (!held.owns_lock()) {
            held.lock();
            waits.bump();
        }
        return held;
    }

    void published() {
        entries.store(lru.size(), std::memory_order_relaxed);
        bytes_figure.store(bytes, std::memory_order_relaxed);
    }

    void erase(Lru::iterator it) {
        bytes -= it->charge;
        index.erase(Ref{it->key, it->hash});
        lru.erase(it);
        published();
    }

    // Evicts the least recently used until `incoming` more entries taking
    // `extra` more bytes fit both bounds.
    void make_room(std::size_t incoming, std::size_t extra) {
        while (!lru.empty() && (lru.size() + incoming > capacity || bytes + extra > byte_capacity)) {
            erase(std::prev(lru.end()));
            evictions.bump();
        }
    }
};

namespace {

// A shard holds at least this many bytes: four of the largest answers, so
// that one large answer does not empty a shard by itself.
constexpr std::size_t k_min_shard_bytes = 4 * (dns::k_max_message_size + 1024);

std::size_t share(std::size_t total, std::size_t shards, std::size_t i) {
    return total / shards + (i < total % shards ? 1 : 0);
}

}  // namespace

Cache::Cache(CacheOptions options)
    : max_entries_{options.max_entries},
      max_bytes_{options.max_bytes},
      max_ttl_secs_{options.max_ttl_secs},
      stale_secs_{options.stale_secs},
      prefetch_{options.prefetch} {
    // About 32 entries a shard at least, so that the LRU order of a shard
    // stays close to the whole cache's; 64 shards at most.
    const std::size_t by_entries = options.max_entries / 32;
    const std::size_t by_bytes = options.max_bytes / k_min_shard_bytes;
    const std::size_t shards = std::bit_floor(std::clamp<std::size_t>(std::min(by_entries, by_bytes), 1, 64));
    shard_mask_ = shards - 1;
    shards_ = std::make_unique<Shard[]>(shards);
    for (std::size_t i = 0; i < shards; ++i) {
        shards_[i].capacity = share(options.max_entries, shards, i);
        shards_[i].byte_capacity = share(options.max_bytes, shards, i);
    }
}

CacheOptions Cache::options() const {
    return {.max_entries = max_entries_.load(std::memory_order_relaxed),
            .max_bytes = max_bytes_.load(std::memory_order_relaxed),
            .max_ttl_secs = max_ttl_secs_.load(std::memory_order_relaxed),
            .stale_secs = stale_secs_.load(std::memory_order_relaxed),
            .prefetch = prefetch_.load(std::memory_order_relaxed)};
}

std::size_t Cache::set_limits(const CacheOptions& limits) {
    max_entries_.store(limits.max_entries, std::memory_order_relaxed);
    max_bytes_.store(limits.max_bytes, std::memory_order_relaxed);
    max_ttl_secs_.store(limits.max_ttl_secs, std::memory_order_relaxed);
    stale_secs_.store(limits.stale_secs, std::memory_order_relaxed);
    prefetch_.store(limits.prefetch, std::memory_order_relaxed);
    const std::size_t shards = shard_mask_ + 1;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < shards; ++i) {
        Shard& s = shards_[i];
        const auto held = s.lock();
        s.capacity = share(limits.max_entries, shards, i);
        s.byte_capacity = share(limits.max_bytes, shards, i);
        const std::size_t before = s.lru.size();
        s.make_room(0, 0);
        dropped += before - s.lru.size();
    }
    return dropped;
}

ClientTag client_tag(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_uint();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
    const auto bytes = v6.to_bytes();
    ClientTag tag = 0;
    for (std::size_t i = 0; i < 8; ++i) tag = tag << 8 | bytes[i];
    // The top bit set: no IPv6 tag equals an IPv4 one.
    return tag | (ClientTag{1} << 63);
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
        if (elapsed >= lifetime + std::chrono::seconds{stale_secs_.load(std::memory_order_relaxed)}) s.erase(it);
        if (count_miss) s.misses.bump();
        return std::nullopt;
    }
    s.lru.splice(s.lru.begin(), s.lru, it);
    Hit hit{Bytes(e.answer.begin(), e.answer.end()), whole_seconds(elapsed), false};
    rewrite_for(hit.reply, e.ttl_offsets, query, {.kind = TtlRewrite::Kind::Aged, .age = hit.age});
    if (prefetch_.load(std::memory_order_relaxed) && !e.prefetching && (lifetime - elapsed) * 10 <= lifetime &&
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
    if (elapsed < lifetime || elapsed >= lifetime + std::chrono::seconds{stale_secs_.load(std::memory_order_relaxed)})
        return std::nullopt;
    Stale out{Bytes(e.answer.begin(), e.answer.end()), whole_seconds(elapsed - lifetime)};
    rewrite_for(out.reply, e.ttl_offsets, query, {.kind = TtlRewrite::Kind::Stale});
    s.stale.bump();
    return out;
}

bool Cache::store(const CacheKey& key, ByteView answer, const dns::MessageView& query, Clock::time_point now) {
    auto parsed = dns::parse_dns_message(answer);
    if (!parsed) return false;
    Bytes bytes(answer.begin(), answer.end());
    if (const std::size_t size = make_shareable(bytes, *parsed, key); size != bytes.size()) {
        bytes.resize(size);
        bytes.shrink_to_fit();
        parsed = dns::parse_dns_message(bytes);
        if (!parsed) return false;
    }
    // `parsed` views `answer` when nothing moved, else `bytes`: either way
    // its offsets are those of `bytes`.
    auto kept = storable(*parsed, query, max_ttl_secs_.load(std::memory_order_relaxed));
    if (!kept) return false;
    cap_ttls(bytes, kept->ttl_offsets, kept->lifetime);
    Entry fresh{.key = std::string{key.view()},
                .hash = 0,
                .answer = std::move(bytes),
                .ttl_offsets = std::move(kept->ttl_offsets),
                .stored = now,
                .lifetime = kept->lifetime};
    fresh.charge = charge_of(fresh);

    std::size_t hash = 0;
    Shard& s = shard_of(key, hash);
    fresh.hash = hash;
    const auto held = s.lock();
    if (s.capacity == 0 || fresh.charge > s.byte_capacity) return false;
    if (const auto found = s.index.find(Ref{key.view(), hash}); found != s.index.end()) {
        // Out of the list while room is made, so that it is not what goes.
        Lru mine;
        mine.splice(mine.begin(), s.lru, found->second);
        s.bytes -= mine.front().charge;
        s.make_room(0, fresh.charge);
        s.lru.splice(s.lru.begin(), mine);
        Entry& e = s.lru.front();
        e.answer = std::move(fresh.answer);
        e.ttl_offsets = std::move(fresh.ttl_offsets);
        e.stored = now;
        e.lifetime = fresh.lifetime;
        e.late_hits = 0;
        e.prefetching = false;
        e.charge = fresh.charge;
        s.bytes += e.charge;
        s.published();
        return true;
    }
    s.make_room(1, fresh.charge);
    s.bytes += fresh.charge;
    s.lru.push_front(std::move(fresh));
    s.index.emplace(Ref{s.lru.front().key, hash}, s.lru.begin());
    s.published();
    return true;
}

asio::awaitable<Cache::Joined> Cache::join(const CacheKey& key, ClientTag client) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Joined)>(
        [this, &key, client](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            std::size_t hash = 0;
            Shard& s = shard_of(key, hash);
            Joined joined{Role::Lead, nullptr};
            {
                const auto held = s.lock();
                auto [it, inserted] = s.flights.try_emplace(std::string{key.view()});
                if (!inserted) {
                    Flight& flight = it->second;
                    if (flight.waiters.size() >= k_max_waiters ||
                        flight.waiting_from(client) >= k_max_waiters_per_client) {
                        joined.role = Role::Refused;
                        s.refused.bump();
                    } else {
                        flight.add(Waiter{executor, std::move(handler)}, client);
                        s.coalesced.bump();
                        return;
                    }
                }
            }
            if (joined.role == Role::Refused) joined.warn = warnings_.due(std::string{key.view()}, Clock::now());
            // Never inline: the coroutine is still suspending.
            asio::post(executor, [h = std::move(handler), joined]() mutable { std::move(h)(joined); });
        },
        asio::use_awaitable);
}

void Cache::finish_with(const CacheKey& key, const std::function<std::shared_ptr<const Outcome>()>& make_outcome) {
    std::size_t hash = 0;
    Shard& s = shard_of(key, hash);
    std::vector<Waiter> waiters;
    {
        const auto held = s.lock();
        const auto it = s.flights.find(std::string{key.view()});
        if (it == s.flights.end()) return;
        waiters = std::move(it->second.waiters);
        s.flights.erase(it);
    }
    if (waiters.empty()) return;
    const std::shared_ptr<const Outcome> outcome = make_outcome();
    for (Waiter& w : waiters) resume(std::move(w), Joined{Role::Wait, outcome});
}

void Cache::count_prefetch() { prefetches_.fetch_add(1, std::memory_order_relaxed); }

CacheFigures Cache::figures() const {
    CacheFigures f;
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        const Shard& s = shards_[i];
        f.entries += s.entries.load(std::memory_order_relaxed);
        f.bytes += s.bytes_figure.load(std::memory_order_relaxed);
        f.coalesce_refused += s.refused.get();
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
