// DohClient with resolver health and hedging against scripted upstreams: a
// slow resolver taken after the fast one, hedges that win and lose (the loser
// cancelled on the wire, no WARN), the hedge budget when every resolver is
// slow, the probes that bring a resolver back, the health a list built anew
// keeps, and the state the metrics read, for as long as the client lives.
// Unreachable resolvers are covered through the real binary
// (tests/integration/resolver_health_test.cpp).
#include "fixture.hpp"

#include "upstream/health.hpp"

#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <optional>

namespace zelvane::upstream::test {
namespace {

using namespace std::chrono_literals;
using zelvane::test::make_echo_answer;
using zelvane::test::make_query;
using zelvane::test::Script;
using zelvane::test::ScriptedUpstream;
using zelvane::test::ScriptedUpstreamOptions;
using zelvane::test::Transport;

bool asks_root_ns(ByteView q) { return q.size() >= 17 && q[12] == 0 && q[13] == 0 && q[14] == 2; }

class HealthWalkTest : public UpstreamTest {
protected:
    DohClient client(std::vector<upstream::ResolverEntry> resolvers, DohOptions options) {
        HttpClientOptions http_options;
        http_options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
        return DohClient{std::move(resolvers), http(http_options), options};
    }

    // Forwards with these start positions, all at once; each one's result
    // and how long it took.
    struct Timed {
        ForwardResult result = Failure::no_resolvers();
        std::chrono::milliseconds took{0};
    };
    std::vector<Timed> forward_all(const DohClient& c, const std::vector<std::uint64_t>& starts) {
        std::vector<Timed> out(starts.size());
        std::size_t left = starts.size();
        for (std::size_t k = 0; k < starts.size(); ++k) {
            asio::co_spawn(
                ctx_,
                [&, k]() -> asio::awaitable<void> {
                    const Bytes q = zelvane::test::make_query(static_cast<std::uint16_t>(k + 1), "example.com");
                    const auto t0 = Clock::now();
                    out[k].result = co_await c.forward_from(q, starts[k]);
                    out[k].took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
                    --left;
                },
                asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        return out;
    }

    // Runs the context until `done` holds or `limit` passes.
    template <typename F>
    bool run_until(F done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        ctx_.restart();
        while (!done() && Clock::now() < end) ctx_.run_for(20ms);
        return done();
    }
};

TEST_F(HealthWalkTest, SlowResolverIsTakenAfterTheFastOne) {
    up_.set("/slow", {.delay_head = 1000ms});
    const DohClient c = client({{"slow", up_.url("/slow")}, {"fast", up_.url("/fast")}}, {.health = true});
    // Four answers of each: the slow one's median is known, and far above.
    for (const auto& t : forward_all(c, {0, 1, 2, 3, 4, 5, 6, 7})) ASSERT_TRUE(t.result);
    ASSERT_EQ(lines_with({"WARN zelvane::upstream::doh_client: resolver degraded resolver=slow median="}).size(), 1u)
        << log_capture::text();
    EXPECT_TRUE(c.health()->degraded(0));

    up_.clear_requests();
    // Queries that would start at the slow one go to the fast one first.
    for (const auto& t : forward_all(c, {10, 12, 14, 16, 18, 20})) {
        ASSERT_TRUE(t.result);
        EXPECT_LT(t.took, 500ms);
    }
    for (const auto& r : up_.requests()) EXPECT_EQ(r.target, "/fast");
}

// The first resolver is slow; the hedge goes to the second after the first's
// delay (250 ms while its answer times are unknown). Whichever answers first
// wins; the other exchange is abandoned on the wire and writes no WARN.
TEST_F(HealthWalkTest, HedgeWinsOrLosesAndTheLoserIsCancelled) {
    struct Case {
        const char* name;
        Transport transport;
        std::chrono::milliseconds first_delay, second_delay;
        bool second_wins;
    };
    const Case cases[] = {
        {"hedge wins, HTTP/1.1", Transport::Plain, 5000ms, 0ms, true},
        {"hedge wins, HTTP/2", Transport::H2, 5000ms, 0ms, true},
        {"hedge loses, HTTP/1.1", Transport::Plain, 600ms, 5000ms, false},
        {"hedge loses, HTTP/2", Transport::H2, 600ms, 5000ms, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log_capture::clear();
        ScriptedUpstream first{ScriptedUpstreamOptions{.transport = k.transport}};
        ScriptedUpstream second{ScriptedUpstreamOptions{.transport = k.transport}};
        first.set_default({.delay_head = k.first_delay});
        second.set_default({.delay_head = k.second_delay});
        const DohClient c = client({{"one", first.url()}, {"two", second.url()}}, {.health = true, .hedge = true});

        const auto done = forward_all(c, {0});
        ASSERT_TRUE(done[0].result) << done[0].result.error().message();
        EXPECT_EQ(*done[0].result, zelvane::test::make_echo_answer(zelvane::test::make_query(1, "example.com")));
        // Well before the slow one could have answered.
        EXPECT_LT(done[0].took, 3000ms);
        EXPECT_EQ(lines_with({"DEBUG zelvane::upstream::doh_client: query hedged resolver=one after=250 ms"}).size(),
                  1u);
        EXPECT_EQ(first.request_count(), 1u);
        EXPECT_EQ(second.request_count(), 1u);
        const ScriptedUpstream& loser = k.second_wins ? first : second;
        EXPECT_TRUE(run_until([&] { return loser.abandoned() == 1; }, 2000ms))
            << "the losing exchange was not cancelled";
        EXPECT_EQ((k.second_wins ? second : first).abandoned(), 0u);
        EXPECT_TRUE(lines_with({"WARN"}).empty()) << log_capture::text();
        EXPECT_FALSE(c.health()->down(0));
        EXPECT_FALSE(c.health()->down(1));
    }
}

TEST_F(HealthWalkTest, HedgeBudgetHoldsWhenEveryResolverIsSlow) {
    // Every answer takes longer than any hedge delay learnt so far.
    up_.set_default({.delay_head = 300ms});
    const DohClient c = client({{"a", up_.url("/a")}, {"b", up_.url("/b")}}, {.health = true, .hedge = true});
    std::vector<std::uint64_t> starts;
    for (std::uint64_t s = 0; s < 100; ++s) starts.push_back(s);
    for (const auto& t : forward_all(c, starts)) ASSERT_TRUE(t.result);
    const std::size_t hedges = lines_with({"query hedged"}).size();
    // 5 % of the queries plus the saved burst, never one per query.
    EXPECT_LE(hedges, 100 / ResolverHealth::k_queries_per_hedge + ResolverHealth::k_hedge_burst);
    EXPECT_GE(hedges, 1u);
    EXPECT_EQ(up_.request_count(), 100 + hedges);
    EXPECT_TRUE(lines_with({"WARN"}).empty()) << log_capture::text();
}

// A server that refuses every stream (REFUSED_STREAM: not processed) is up
// and declining: its forwards fail, but it is never marked down for it.
TEST_F(HealthWalkTest, RefusedStreamsDoNotMarkAResolverDown) {
    ScriptedUpstream refusing{ScriptedUpstreamOptions{.transport = Transport::H2}};
    refusing.set_default({.refuse = 1000});
    const DohClient c = client({{"busy", refusing.url()}}, {.health = true});
    for (const auto& t : forward_all(c, {0, 1, 2, 3, 4})) ASSERT_FALSE(t.result);
    EXPECT_FALSE(c.health()->down(0));
    EXPECT_TRUE(lines_with({"resolver marked down"}).empty()) << log_capture::text();
}

// A resolver that failed every query until it was marked down, then answers
// as the case's script says: queries start the probes (after 1 s, then 2 s),
// and the first DNS answer to one brings it back.
TEST_F(HealthWalkTest, ProbesBringBackAResolverThatAnswers) {
    struct Case {
        const char* name;
        Script script;
        std::size_t ns_probes;  // ". NS" probes sent before it came back
        std::size_t replays;    // probes that were the failed query
    };
    const Case cases[] = {
        {"\". NS\" answered with rcode REFUSED",
         {.answer =
              [](ByteView q) {
                  Bytes a = make_echo_answer(q);
                  a[3] = static_cast<std::uint8_t>((a[3] & 0xf0) | 5);
                  return a;
              }},
         1,
         0},
        {"\". NS\" refused with 403, real queries answered",
         {.status_of = [](ByteView q) { return asks_root_ns(q) ? 403u : 200u; }},
         1,
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log_capture::clear();
        ScriptedUpstream up;
        up.set_default({.status = 503});
        const DohClient c = client({{"picky", up.url()}}, {.health = true});
        const Bytes failed = make_query(7, "picky.example");
        for (int n = 0; n < 3; ++n) EXPECT_FALSE(run(c.forward_from(failed, 0)));
        ASSERT_TRUE(c.health()->down(0));
        up.clear_requests();
        up.set_default(k.script);

        const Bytes other = make_query(8, "other.example");
        const auto end = Clock::now() + 6s;
        while (c.health()->down(0) && Clock::now() < end) {
            EXPECT_FALSE(run(c.forward_from(other, 0))) << "every resolver is down";
            run_until([&] { return !c.health()->down(0); }, 100ms);
        }
        ASSERT_FALSE(c.health()->down(0)) << log_capture::text();
        std::size_t ns = 0, replays = 0;
        for (const auto& r : up.requests()) {
            ns += asks_root_ns(ByteView{reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()});
            replays += r.body == std::string(failed.begin(), failed.end());
        }
        EXPECT_EQ(ns, k.ns_probes);
        EXPECT_EQ(replays, k.replays);
        EXPECT_EQ(up.request_count(), k.ns_probes + k.replays);
        EXPECT_EQ(lines_with({"INFO zelvane::upstream::doh_client: resolver back up resolver=picky down_for="}).size(),
                  1u);
        EXPECT_EQ(lines_with({"INFO zelvane::upstream::doh_client: resolver still down resolver=picky cause=status 403 "
                              "Forbidden next_probe_in="})
                      .size(),
                  k.replays);
        EXPECT_TRUE(run(c.forward_from(other, 0)));
    }
}

// A list built anew from the old one keeps the health of each resolver whose
// entry it kept: one that was down stays down, with its probe time and the
// query it would replay; a new or changed one starts up; a removed one is gone.
TEST_F(HealthWalkTest, RebuiltListKeepsTheHealthOfUnchangedResolvers) {
    up_.set("/dead", {.status = 503});
    const DohClient old = client({{"dead", up_.url("/dead")}, {"gone", up_.url("/gone")}}, {.health = true});
    const Bytes q = make_query(9, "rebuilt.example");
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(run(old.forward_from(q, 0)));
    ASSERT_TRUE(old.health()->down(0));

    const DohClient fresh = client({{"new", up_.url("/new")}, {"dead", up_.url("/dead")}, {"dead", up_.url("/moved")}},
                                   {.health = true, .previous = &old});
    const ResolverHealth& h = *fresh.health();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_FALSE(h.down(0)) << "a new resolver starts up";
    EXPECT_TRUE(h.down(1));
    EXPECT_EQ(h.next_probe(1), old.health()->next_probe(0)) << "no probe reset";
    EXPECT_EQ(h.failed_query(1), q);
    EXPECT_FALSE(h.down(2)) << "a resolver whose URL changed is a new one";
    // From the down one on: passed over, the moved one answers.
    up_.clear_requests();
    ASSERT_TRUE(run(fresh.forward_from(q, 1)));
    ASSERT_EQ(up_.request_count(), 1u);
    EXPECT_EQ(up_.requests()[0].target, "/moved");
}

// A walk passes over down resolvers, so the WARN of its last exchange says
// no "trying next" even where the list has resolvers after it.
TEST_F(HealthWalkTest, NoTryingNextWhenTheOthersAreDown) {
    up_.set("/b", {.status = 503});
    const DohClient c = client({{"a", up_.url("/a")}, {"b", up_.url("/b")}}, {.health = true});
    // Starting at b: it fails (a is next), three times in a row, and is down.
    for (const auto& t : forward_all(c, {1})) ASSERT_TRUE(t.result);
    for (const auto& t : forward_all(c, {1})) ASSERT_TRUE(t.result);
    for (const auto& t : forward_all(c, {1})) ASSERT_TRUE(t.result);
    ASSERT_TRUE(c.health()->down(1)) << log_capture::text();
    EXPECT_EQ(lines_with({"resolver failed, trying next resolver=b"}).size(), 3u);

    up_.set("/a", {.status = 500});
    for (const auto& t : forward_all(c, {0})) ASSERT_FALSE(t.result);
    EXPECT_EQ(lines_with({" WARN zelvane::upstream::doh_client: resolver failed resolver=a error=upstream a returned "
                          "status 500"})
                  .size(),
              1u)
        << log_capture::text();
    EXPECT_TRUE(lines_with({"trying next resolver=a"}).empty());
}

// Without health, hedge is ignored (with a WARN), and nothing is learnt.
// A reload's overlap: the old client and the new one both hold "b" while
// queries of the old configuration finish; the metrics read the newest one's
// state, and nothing of a client once it is gone (ASan sees a read of its
// freed health).
TEST_F(HealthWalkTest, MetricsReadTheStateOfTheNewestClientWhileItLives) {
    metrics::Metrics m{1};
    ASSERT_TRUE(m.set_current({"a", "b"}, {}));
    const std::size_t a = *m.resolver_index("a");
    const std::size_t b = *m.resolver_index("b");
    const auto down = [&m](std::string_view name) -> std::optional<bool> {
        const std::string text = m.scrape();
        const std::string key = fmt::format("zelvane_upstream_resolver_state{{resolver=\"{}\",state=\"down\"}} ", name);
        const auto at = text.find(key);
        if (at == std::string::npos) return std::nullopt;
        return text[at + key.size()] == '1';
    };
    std::optional<DohClient> old_client{client({{"a", up_.url("/a")}, {"b", up_.url("/b")}},
                                               {.health = true, .metrics = &m, .metric_indices = {a, b}})};
    old_client->health()->record_failure(1, FailureKind::ConnectTimeout, Clock::now());
    EXPECT_EQ(down("a"), false);
    EXPECT_EQ(down("b"), true);
    {
        const DohClient new_client =
            client({{"b", up_.url("/b")}}, {.health = true, .metrics = &m, .metric_indices = {b}});
        ASSERT_TRUE(m.set_current({"b"}, {}));
        EXPECT_EQ(down("b"), false);
        old_client.reset();
        EXPECT_EQ(down("b"), false);
        EXPECT_EQ(down("a"), std::nullopt);  // no longer configured
    }
    EXPECT_EQ(down("b"), std::nullopt);  // no client left: no state written
}

TEST_F(HealthWalkTest, HedgeWithoutHealthIsOff) {
    const DohClient c = client({{"a", up_.url()}}, {.hedge = true});
    EXPECT_EQ(lines_with({"WARN zelvane::upstream::doh_client: hedging needs resolver health; hedge is off"}).size(),
              1u);
    EXPECT_EQ(c.health(), nullptr);
    EXPECT_TRUE(forward_all(c, {0})[0].result);
}

}  // namespace
}  // namespace zelvane::upstream::test
