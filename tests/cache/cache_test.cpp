// The store: fresh, stale and gone by the clock it is given; the entry and
// byte bounds with LRU eviction; what a hit carries of another client;
// prefetch picked once; identical queries joined to one leader across
// threads, and refused past the bounds; limits changed while it serves.
#include "cache/cache.hpp"

#include "messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zelvane::cache {
namespace {

using namespace std::chrono_literals;
using test::build;
using test::Message;

struct Query {
    explicit Query(std::string n, std::uint16_t id = 1) : name{std::move(n)} {
        Message m;
        m.id = id;
        m.questions[0].first = name;
        wire = build(m);
        parsed = *dns::parse_dns_message(wire);
        key = *cache_key(parsed);
    }
    Bytes answer(std::uint32_t ttl) const {
        Message m = test::answer(0, {{.name = "@", .ttl = ttl}});
        m.questions[0].first = name;
        return build(m);
    }
    std::string name;
    Bytes wire;
    dns::MessageView parsed;
    CacheKey key;
};

const Clock::time_point t0 = Clock::now();

TEST(Cache, AnEntryIsFreshForItsLifetimeThenStaleForStaleSecsThenGone) {
    Cache cache{{.max_entries = 100, .max_ttl_secs = 3600, .stale_secs = 100}};
    const Query q{"example.com"};
    EXPECT_FALSE(cache.lookup(q.key, q.parsed, t0));
    ASSERT_TRUE(cache.store(q.key, q.answer(60), q.parsed, t0));

    const auto hit = cache.lookup(q.key, q.parsed, t0 + 10500ms);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->age, 10u);
    EXPECT_FALSE(cache.stale(q.key, q.parsed, t0 + 10s));  // fresh: no stale answer

    EXPECT_FALSE(cache.lookup(q.key, q.parsed, t0 + 60s));
    const auto stale = cache.stale(q.key, q.parsed, t0 + 70s);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->expired_for, 10u);
    EXPECT_FALSE(cache.stale(q.key, q.parsed, t0 + 160s));

    const auto f = cache.figures();
    EXPECT_EQ(f.hits, 1u);
    EXPECT_EQ(f.misses, 2u);
    EXPECT_EQ(f.stale_answers, 1u);
    EXPECT_EQ(f.entries, 1u);
}

TEST(Cache, AnAnswerThatIsNotStorableLeavesTheEntryAsItWas) {
    Cache cache{{.max_entries = 100}};
    const Query q{"example.com"};
    ASSERT_TRUE(cache.store(q.key, q.answer(60), q.parsed, t0));
    EXPECT_FALSE(cache.store(q.key, q.answer(0), q.parsed, t0));
    EXPECT_FALSE(cache.store(q.key, Bytes{1, 2, 3}, q.parsed, t0));
    // An answer section holding only an OPT record (RFC 6891 allows it in the
    // additional section alone): no TTL to live by.
    Message only_opt = test::answer(0, {});
    only_opt.opt = test::Opt{};
    Bytes wire = build(only_opt);
    std::swap(wire[7], wire[11]);  // ANCOUNT 1, ARCOUNT 0
    EXPECT_FALSE(cache.store(q.key, wire, q.parsed, t0));
    EXPECT_TRUE(cache.lookup(q.key, q.parsed, t0 + 1s));
}

TEST(Cache, AHitCarriesNoOptionOfTheClientWhoseQueryFilledTheEntry) {
    Cache cache{{.max_entries = 100}};
    Message m;
    m.opt = test::Opt{.cookie = true};
    const Bytes wire = build(m);
    const auto parsed = *dns::parse_dns_message(wire);
    const CacheKey key = *cache_key(parsed);
    Message a = test::answer(0, {{.name = "@"}});
    a.opt = test::Opt{.cookie = true, .udp_size = 4096};
    ASSERT_TRUE(cache.store(key, build(a), parsed, t0));
    const auto hit = cache.lookup(key, parsed, t0);
    ASSERT_TRUE(hit);
    a.opt = test::Opt{.udp_size = 4096};
    EXPECT_EQ(hit->reply, build(a));
}

// One entry's charge: its answer and key bytes and the fixed overhead.
std::size_t charge(const Query& q, std::size_t answer_bytes) {
    return Cache::k_entry_overhead + answer_bytes + q.key.view().size();
}

TEST(Cache, TheByteBoundEvictsTheLeastRecentlyUsedAndIsCountedInTheFigures) {
    const Query a{"a.example"}, b{"b.example"}, c{"c.example"}, big{"big.example"};
    const std::size_t small = a.answer(60).size();
    // Room for two small entries, not three; below k_min_shard_bytes the
    // cache is one shard, so the order is exact.
    Cache cache{{.max_entries = 100, .max_bytes = 2 * charge(a, small) + 10}};
    ASSERT_TRUE(cache.store(a.key, a.answer(60), a.parsed, t0));
    ASSERT_TRUE(cache.store(b.key, b.answer(60), b.parsed, t0));
    EXPECT_EQ(cache.figures().bytes, charge(a, small) + charge(b, small));
    EXPECT_TRUE(cache.lookup(a.key, a.parsed, t0));  // b is now the oldest
    ASSERT_TRUE(cache.store(c.key, c.answer(60), c.parsed, t0));
    EXPECT_FALSE(cache.lookup(b.key, b.parsed, t0));
    EXPECT_TRUE(cache.lookup(a.key, a.parsed, t0));
    EXPECT_TRUE(cache.lookup(c.key, c.parsed, t0));
    EXPECT_EQ(cache.figures().evictions, 1u);
    EXPECT_EQ(cache.figures().entries, 2u);

    // Replacing an entry with a larger answer makes room around it.
    Message longer = test::answer(0, {{.name = "@"}, {.name = "@"}});
    longer.questions[0].first = "c.example";
    ASSERT_TRUE(cache.store(c.key, build(longer), c.parsed, t0));
    EXPECT_FALSE(cache.lookup(a.key, a.parsed, t0));
    EXPECT_EQ(cache.figures().bytes, charge(c, build(longer).size()));

    // An answer larger than the bound is not kept, and evicts nothing.
    Message huge = test::answer(0, std::vector<test::Rr>(100, test::Rr{.name = "@"}));
    huge.questions[0].first = "big.example";
    EXPECT_FALSE(cache.store(big.key, build(huge), big.parsed, t0));
    EXPECT_TRUE(cache.lookup(c.key, c.parsed, t0));
    EXPECT_EQ(cache.figures().entries, 1u);
}

TEST(Cache, TheEntryBoundEvictsTheLeastRecentlyUsed) {
    // Below 64 entries the cache is one shard, so the order is exact.
    Cache cache{{.max_entries = 3}};
    const Query a{"a.example"}, b{"b.example"}, c{"c.example"}, d{"d.example"};
    for (const Query* q : {&a, &b, &c}) ASSERT_TRUE(cache.store(q->key, q->answer(60), q->parsed, t0));
    EXPECT_TRUE(cache.lookup(a.key, a.parsed, t0));  // b is now the oldest
    ASSERT_TRUE(cache.store(d.key, d.answer(60), d.parsed, t0));
    EXPECT_FALSE(cache.lookup(b.key, b.parsed, t0));
    for (const Query* q : {&a, &c, &d}) EXPECT_TRUE(cache.lookup(q->key, q->parsed, t0));
    EXPECT_EQ(cache.figures().entries, 3u);
    EXPECT_EQ(cache.figures().evictions, 1u);

    Cache big{{.max_entries = 1000}};
    for (int i = 0; i < 5000; ++i) {
        const Query q{"n" + std::to_string(i) + ".example"};
        big.store(q.key, q.answer(60), q.parsed, t0);
    }
    EXPECT_LE(big.figures().entries, 1000u);
    EXPECT_GE(big.figures().entries, 900u);
}

TEST(Cache, PrefetchIsAskedOnceAfterFourHitsInTheLastTenth) {
    Cache cache{{.max_entries = 10, .max_ttl_secs = 3600}};
    const Query q{"example.com"};
    ASSERT_TRUE(cache.store(q.key, q.answer(100), q.parsed, t0));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(cache.lookup(q.key, q.parsed, t0 + 50s)->prefetch);
    int asked = 0;
    for (int i = 0; i < 10; ++i) asked += cache.lookup(q.key, q.parsed, t0 + 91s)->prefetch ? 1 : 0;
    EXPECT_EQ(asked, 1);
    // The refreshed entry starts over.
    ASSERT_TRUE(cache.store(q.key, q.answer(100), q.parsed, t0 + 95s));
    EXPECT_EQ(cache.lookup(q.key, q.parsed, t0 + 150s)->age, 55u);

    Cache off{{.max_entries = 10, .prefetch = false}};
    ASSERT_TRUE(off.store(q.key, q.answer(100), q.parsed, t0));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(off.lookup(q.key, q.parsed, t0 + 95s)->prefetch);
}

TEST(Cache, NewLimitsDropTheLeastRecentlyUsedOverThemAndKeepTheRestAnswering) {
    // Below 64 entries and k_min_shard_bytes the cache is one shard, so the
    // order is exact.
    const CacheOptions built{.max_entries = 10, .max_bytes = 100'000};
    Cache cache{built};
    std::vector<Query> qs;  // reserved: a Query's parsed view points into its own wire
    qs.reserve(5);
    for (const char* name : {"a.example", "b.example", "c.example", "d.example", "e.example"}) qs.emplace_back(name);
    for (const Query& q : qs) ASSERT_TRUE(cache.store(q.key, q.answer(60), q.parsed, t0));
    EXPECT_TRUE(cache.lookup(qs[0].key, qs[0].parsed, t0));  // most recent first: a e d c b
    const std::size_t one = charge(qs[0], qs[0].answer(60).size());

    const auto answering = [&] {
        std::string out;
        for (const Query& q : qs) {
            if (cache.lookup(q.key, q.parsed, t0, false)) out += q.name.front();
        }
        return out;
    };
    EXPECT_EQ(cache.set_limits(built), 0u);
    EXPECT_EQ(cache.set_limits({.max_entries = 3, .max_bytes = 100'000}), 2u);  // b and c go
    // answering() moves what it finds to the front in alphabetical order:
    // a is the least recently used next.
    EXPECT_EQ(answering(), "ade");
    EXPECT_EQ(cache.set_limits({.max_entries = 3, .max_bytes = 2 * one}), 1u);
    EXPECT_EQ(answering(), "de");
    EXPECT_EQ(cache.figures().evictions, 3u);
    EXPECT_EQ(cache.figures().entries, 2u);
    EXPECT_EQ(cache.figures().bytes, 2 * one);
    // The new bounds hold for what comes next.
    ASSERT_TRUE(cache.store(qs[0].key, qs[0].answer(60), qs[0].parsed, t0));
    EXPECT_EQ(answering(), "ae");

    // Growing keeps everything, and the room is there for more.
    EXPECT_EQ(cache.set_limits(built), 0u);
    EXPECT_EQ(answering(), "ae");
    for (const Query& q : qs) ASSERT_TRUE(cache.store(q.key, q.answer(60), q.parsed, t0));
    EXPECT_EQ(answering(), "abcde");
    EXPECT_EQ(cache.figures().evictions, 4u);
    EXPECT_EQ(cache.options().max_entries, 10u);

    // Sharded: every shard comes down to its share.
    Cache big{{.max_entries = 1000}};
    for (int i = 0; i < 2000; ++i) {
        const Query q{"n" + std::to_string(i) + ".example"};
        big.store(q.key, q.answer(60), q.parsed, t0);
    }
    const std::uint64_t full = big.figures().entries;
    const std::size_t dropped = big.set_limits({.max_entries = 100});
    EXPECT_LE(big.figures().entries, 100u);
    EXPECT_GE(big.figures().entries, 80u);
    EXPECT_EQ(full - dropped, big.figures().entries);
}

TEST(Cache, NewTtlStaleAndPrefetchLimitsTakeEffectOnTheNextQuery) {
    const CacheOptions built{.max_entries = 10, .max_ttl_secs = 3600, .stale_secs = 100};
    Cache cache{built};
    const Query q{"example.com"}, later{"later.example"};
    ASSERT_TRUE(cache.store(q.key, q.answer(100), q.parsed, t0));

    cache.set_limits({.max_entries = 10, .max_ttl_secs = 30, .stale_secs = 0, .prefetch = false});
    // An entry kept before a lower TTL cap lives out its own TTL; what is
    // stored now is capped.
    EXPECT_TRUE(cache.lookup(q.key, q.parsed, t0 + 50s));
    ASSERT_TRUE(cache.store(later.key, later.answer(100), later.parsed, t0));
    EXPECT_FALSE(cache.lookup(later.key, later.parsed, t0 + 30s));
    int asked = 0;
    for (int i = 0; i < 10; ++i) asked += cache.lookup(q.key, q.parsed, t0 + 95s)->prefetch ? 1 : 0;
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(cache.stale(q.key, q.parsed, t0 + 110s));

    cache.set_limits(built);
    EXPECT_TRUE(cache.stale(q.key, q.parsed, t0 + 110s)) << "the entry is still kept";
    ASSERT_TRUE(cache.store(q.key, q.answer(100), q.parsed, t0));
    for (int i = 0; i < 10; ++i) asked += cache.lookup(q.key, q.parsed, t0 + 95s)->prefetch ? 1 : 0;
    EXPECT_EQ(asked, 1);
}

TEST(Cache, LimitsChangeWhileOtherThreadsStoreAndLookUp) {
    Cache cache{{.max_entries = 4096}};
    std::vector<Query> qs;
    qs.reserve(512);
    for (int i = 0; i < 512; ++i) qs.emplace_back("n" + std::to_string(i) + ".example");
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; !done.load() || round < 20; ++round) {
                for (std::size_t i = w; i < qs.size(); i += 3) {
                    cache.store(qs[i].key, qs[i].answer(60), qs[i].parsed, t0);
                    (void)cache.lookup(qs[i].key, qs[i].parsed, t0 + 55s);
                    (void)cache.stale(qs[i].key, qs[i].parsed, t0 + 70s);
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        cache.set_limits(
            {.max_entries = i % 2 == 0 ? 64u : 4096u, .stale_secs = i % 3 == 0 ? 0u : 100u, .prefetch = i % 2 == 0});
    }
    done = true;
    for (auto& t : workers) t.join();
    cache.set_limits({.max_entries = 64});
    EXPECT_LE(cache.figures().entries, 64u);
}

struct FakeOutcome final : Cache::Outcome {
    int value = 0;
};

TEST(Cache, IdenticalQueriesWaitForTheLeaderOnTheirOwnThreadsAndPastTheBoundsAreRefused) {
    Cache cache{{.max_entries = 10}};
    const Query q{"example.com"};
    asio::io_context leader_io, waiter_io;
    const auto join = [&](asio::io_context& io, ClientTag client = 0) {
        return asio::co_spawn(io, cache.join(q.key, client), asio::use_future);
    };
    // Waiting coroutines keep their io_context busy: poll, never run.
    const auto drain = [](asio::io_context& io) {
        io.restart();
        for (int i = 0; i < 10; ++i) io.poll();
    };
    auto lead = join(leader_io);
    drain(leader_io);
    EXPECT_EQ(lead.get().role, Cache::Role::Lead);

    // One client's share, then one more of its queries, then the other
    // clients up to the bound, then one more from a new client.
    std::vector<std::future<Cache::Joined>> waiting;
    const auto refused = [&](ClientTag client) {
        auto f = join(waiter_io, client);
        drain(waiter_io);
        EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
        const auto joined = f.get();
        EXPECT_EQ(joined.role, Cache::Role::Refused);
        return joined.warn;
    };
    for (std::size_t i = 0; i < Cache::k_max_waiters_per_client; ++i) waiting.push_back(join(waiter_io, 1));
    EXPECT_TRUE(refused(1));
    EXPECT_FALSE(refused(1)) << "one WARN a minute per name";
    for (ClientTag client = 2; waiting.size() < Cache::k_max_waiters; ++client) {
        waiting.push_back(join(waiter_io, client));
    }
    EXPECT_FALSE(refused(1'000'000));
    drain(waiter_io);
    EXPECT_EQ(waiting.front().wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(waiting.back().wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(cache.figures().coalesce_refused, 3u);

    auto outcome = std::make_shared<FakeOutcome>();
    outcome->value = 42;
    std::thread{[&] { cache.finish(q.key, outcome); }}.join();
    drain(waiter_io);
    for (auto& w : waiting) {
        const auto joined = w.get();
        EXPECT_EQ(joined.role, Cache::Role::Wait);
        EXPECT_EQ(static_cast<const FakeOutcome&>(*joined.outcome).value, 42);
    }
    EXPECT_EQ(cache.figures().coalesced, Cache::k_max_waiters);

    // The next query leads again.
    auto again = join(leader_io);
    drain(leader_io);
    EXPECT_EQ(again.get().role, Cache::Role::Lead);
    cache.finish(q.key, nullptr);
}

}  // namespace
}  // namespace zelvane::cache
