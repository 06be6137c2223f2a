// The client against upstreams that misbehave: answers longer than any DNS
// message, interim heads, loops back into ourselves, servers that fan one
// query out into many requests, servers that close idle keep-alive
// connections, and HTTP/2 servers that allow no stream or flood frames. Each
// case ends with a normal query served.
#include "fixture.hpp"

#include "upstream/health.hpp"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <map>

namespace zelvane::upstream::test {
namespace {

using upstream::ResolverEntry;
using zelvane::test::Framing;
using namespace std::chrono_literals;

const Bytes k_query = zelvane::test::make_query(0x4242, "example.com");

// Runs the context until `done` holds or `limit` passes.
template <typename Pred>
bool run_until(asio::io_context& ctx, Pred done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        ctx.restart();
        ctx.run_for(10ms);
    }
    return done();
}

TEST_F(UpstreamTest, AnswersLongerThanADnsMessageFailAndTheNextResolverAnswers) {
    struct Case {
        const char* name;
        zelvane::test::Script script;
        std::size_t size;  // of the answer relayed; 0 with `fails`
        bool fails;
    };
    const std::string max(65535, 'a'), over(65536, 'a');
    const Case cases[] = {
        {"length at the limit", {.body = max}, 65535, false},
        {"length over", {.body = over}, 0, true},
        {"length 100 MB", {.filler = 100'000'000}, 0, true},
        {"chunked at the limit", {.body = max, .framing = Framing::Chunked}, 65535, false},
        {"chunked over", {.body = over, .framing = Framing::Chunked}, 0, true},
        {"chunked endless", {.body = "", .framing = Framing::Chunked, .endless = true}, 0, true},
        {"close-delimited at the limit", {.body = max, .framing = Framing::Close}, 65535, false},
        {"close-delimited over", {.body = over, .framing = Framing::Close}, 0, true},
        {"not DNS, kept", {.body = "hello"}, 5, false},
    };
    HttpClientOptions patient;
    patient.total_timeout = 60s;  // so only the size limit can end these quickly
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        up_.set("/odd", c.script);
        const auto sent_before = up_.body_bytes_sent();
        UpstreamClient client{doh({{"odd", up_.url("/odd")}, {"good", up_.url()}}, patient)};
        auto r = forward(client, k_query);
        ASSERT_TRUE(r) << r.error().message();
        if (c.fails) {
            EXPECT_EQ(*r, zelvane::test::make_echo_answer(k_query));
            EXPECT_EQ(lines_with({"resolver failed, trying next resolver=odd error=HTTP error from upstream odd: "
                                  "error decoding response body"})
                          .size(),
                      1u);
            // The client hung up early: what the server got out is its socket
            // buffers' worth, not the 100 MB or the endless stream.
            EXPECT_LT(up_.body_bytes_sent() - sent_before, 32u << 20);
        } else {
            EXPECT_EQ(r->size(), c.size);
            EXPECT_TRUE(lines_with({"WARN"}).empty());
        }
        // The next query on the same client is served.
        auto next = forward(client, k_query);
        ASSERT_TRUE(next);
    }
}

TEST_F(UpstreamTest, InterimHeadsAreSkipped) {
    struct Case {
        std::vector<unsigned> interim;
        bool fails;  // else the echo answer
    };
    const Case cases[] = {
        {{100}, false},
        {{100, 103, 102}, false},
        {std::vector<unsigned>(16, 103), false},
        {std::vector<unsigned>(17, 103), true},  // more than we skip: taken as no answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interim.size());
        SetUp();
        up_.set("/early", {.interim = c.interim});
        UpstreamClient client{doh({{"early", up_.url("/early")}})};
        const auto opened = up_.connections();
        auto r = forward(client, k_query);
        if (!c.fails) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, zelvane::test::make_echo_answer(k_query));
            // The final answer left the connection in step: it is reused.
            ASSERT_TRUE(forward(client, k_query));
            EXPECT_EQ(up_.connections() - opened, 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      "HTTP error from upstream early: error sending request for url (" + up_.url("/early") + ")");
        }
    }

    // 101 is final (we never ask to switch): a status error, and the
    // connection is not pooled.
    up_.set("/switch", {.status = 101, .body = ""});
    UpstreamClient client{doh({{"switch", up_.url("/switch")}, {"good", up_.url()}})};
    ASSERT_TRUE(forward(client, k_query));
    EXPECT_EQ(lines_with({"upstream returned error status resolver=switch status=101 Switching Protocols"}).size(), 1u);
    EXPECT_EQ(client.doh().http()->idle_connections(), 1u);
}

TEST_F(UpstreamTest, LoopsThroughOurOwnListenerAreRefused) {
    using asio::ip::make_address;
    using asio::ip::tcp;
    const std::uint16_t port = up_.port();
    const std::string self = up_.url();  // stands for our own DoH listener below
    struct Case {
        std::vector<tcp::endpoint> own;
        std::string url;
        bool refused;
    };
    const std::vector<tcp::endpoint> exact{{make_address("127.0.0.1"), port}};
    const Case cases[] = {
        {exact, self, true},
        {exact, fmt::format("http://localhost:{}/dns-query", port), true},  // after resolution
        {exact, fmt::format("http://0.0.0.0:{}/dns-query", port), true},    // Linux: the local host
        {{{make_address("0.0.0.0"), port}}, self, true},                    // any local address
        {{{make_address("::"), port}}, self, true},                         // dual-stack
        {{{make_address("0.0.0.0"), port}}, fmt::format("http://[::ffff:127.0.0.1]:{}/dns-query", port), true},
        {{{make_address("127.0.0.2"), port}}, self, false},  // another address
        {{{make_address("127.0.0.1"), static_cast<std::uint16_t>(port + 1)}}, self, false},
        {{{make_address("::1"), port}}, self, false},  // IPv6 only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " own " + c.own[0].address().to_string());
        SetUp();
        DohClient client = doh({{"me", c.url}});
        client.set_own_endpoints(c.own);
        const auto accepted = up_.connections();
        auto r = run(client.query_resolver(client.resolvers()[0], k_query));
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      "HTTP error from upstream me: error sending request for url (" + c.url + ")");
            EXPECT_EQ(up_.connections(), accepted);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
    }

    // Named at startup when the URL shows it without resolution; a name is
    // refused when connecting.
    SetUp();
    DohClient configured = doh({{"lit", self},
                                {"loc", fmt::format("http://localhost:{}/q", port)},
                                {"named", fmt::format("http://ip6-localhost.invalid:{}/q", port)},
                                {"other", fmt::format("http://127.0.0.1:{}/q", port + 1)}});
    configured.set_own_endpoints(exact);
    const auto warned = lines_with({" WARN ", "resolver URL names this server's own DoH listener"});
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[0].find("resolver=lit url=" + self), std::string::npos);
    EXPECT_NE(warned[1].find("resolver=loc"), std::string::npos);

    // A redirect into ourselves, by address or by name; and a proxy that is us.
    zelvane::test::ScriptedUpstream other;
    other.set("/to-self", {.status = 307, .location = self});
    other.set("/to-localhost", {.status = 307, .location = fmt::format("http://localhost:{}/dns-query", port)});
    for (const std::string path : {"/to-self", "/to-localhost"}) {
        SCOPED_TRACE(path);
        DohClient client = doh({{"r", other.url(path)}});
        client.set_own_endpoints(exact);
        const auto accepted = up_.connections();
        auto r = run(client.query_resolver(client.resolvers()[0], k_query));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "HTTP error from upstream r: error following redirect for url (" + other.url(path) + ")");
        EXPECT_EQ(up_.connections(), accepted);
    }
    const auto via_self = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view{name} == "HTTP_PROXY") return "http://127.0.0.1:" + std::to_string(port);
        return std::nullopt;
    };
    DohClient proxied{{{"p", other.url()}}, http({}, ProxyConfig::from_env(via_self))};
    proxied.set_own_endpoints(exact);
    EXPECT_EQ(lines_with({"resolver's proxy is this server's own DoH listener", "resolver=p"}).size(), 1u);
    auto r = run(proxied.query_resolver(proxied.resolvers()[0], k_query));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP error from upstream p: error sending request for url (" + other.url() + ")");

    // The next query to a resolver that is not us goes through.
    EXPECT_TRUE(run(doh({{"fine", other.url()}}).forward_from(k_query, 0)));
}

// A server that refuses each request once (REFUSED_STREAM) and answers the
// resend with a 307 to a new path: without a bound, 22 requests per resolver
// (11 hops, each sent twice), times the resolvers. The query's request
// budget counts the resends, 4 per resolver and 8 in all, with health on or
// off; besides them each hop's first request goes: 7 per resolver (4
// counted, 3 hops), two resolvers.
TEST_F(UpstreamTest, RefusalsAndRedirectsStayWithinTheRequestBudget) {
    using zelvane::test::ScriptedUpstream;
    using zelvane::test::ScriptedUpstreamOptions;
    using zelvane::test::Transport;
    HttpClientOptions options;
    options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
    for (const bool health : {false, true}) {
        SCOPED_TRACE(health ? "health on" : "health off");
        SetUp();
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
        for (const char r : {'a', 'b', 'c'}) {
            for (int hop = 0; hop <= 11; ++hop) {
                up.set(fmt::format("/{}{}", r, hop),
                       {.status = 307, .location = fmt::format("/{}{}", r, hop + 1), .refuse = 1});
            }
        }
        DohClient client{{{"a", up.url("/a0")}, {"b", up.url("/b0")}, {"c", up.url("/c0")}, {"good", up.url()}},
                         http(options),
                         {.health = health}};
        auto r = run(client.forward_from(k_query, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "HTTP error from upstream b: error sending request for url (" + up.url("/b3") + ")");
        std::map<char, std::size_t> per_resolver;
        for (const auto& req : up.requests()) ++per_resolver[req.target[1]];
        EXPECT_EQ(per_resolver, (std::map<char, std::size_t>{{'a', 7}, {'b', 7}}));
        EXPECT_EQ(lines_with({"upstream exchange failed resolver=a", "cause=request budget spent (4 requests)"}).size(),
                  1u);
        EXPECT_EQ(lines_with({"DEBUG", "request budget of the query spent requests=8 untried=2"}).size(), 1u);

        // The next query, to a resolver that answers, goes through.
        up.clear_requests();
        EXPECT_TRUE(run(client.forward_from(k_query, 3)));
        EXPECT_EQ(up.request_count(), 1u);
    }
}

// A resolver that answers every request with a 307 to another of the 200
// addresses it also serves. Once pooled per address, that kept a connection
// for every address seen; now a redirect target's connection closes after
// its exchange, and after the load the client holds the resolver's own
// connection alone.
TEST_F(UpstreamTest, RedirectsToEverNewAddressesLeaveNoConnectionsBehind) {
    using zelvane::test::ScriptedUpstream;
    using zelvane::test::ScriptedUpstreamOptions;
    using zelvane::test::Transport;
    constexpr unsigned k_addresses = 200;
    constexpr int k_rounds = 25;
    HttpClientOptions options;
    options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
    options.idle_timeout = 60s;  // the resolver's connections outlast the test
    for (const Transport t : {Transport::H2, Transport::Plain}) {
        SCOPED_TRACE(t == Transport::H2 ? "HTTP/2" : "HTTP/1.1");
        SetUp();
        ScriptedUpstream up{ScriptedUpstreamOptions{
            .transport = t, .cert = zelvane::test::TestCert::Loopback, .loopback_aliases = k_addresses}};
        const auto client = http(options);
        UpstreamClient doh_client{DohClient{{{"r", up.url("/q")}, {"good", up.url()}}, client}};
        unsigned next = 0;
        const auto address = [&] { return 2 + next++ % k_addresses; };
        std::uint64_t most_open = 0;
        for (int round = 0; round < k_rounds; ++round) {
            // The resolver's 307 and each hop's lead to new addresses, the
            // fourth hop's to an answer.
            // Empty bodies, so that HTTP/1.1 connections could be kept too.
            up.set("/q", {.status = 307, .body = "", .location = up.url_at(address(), "/a")});
            up.set("/a", {.status = 307, .body = "", .location = up.url_at(address(), "/b")});
            up.set("/b", {.status = 307, .body = "", .location = up.url_at(address(), "/c")});
            up.set("/c", {.status = 307, .body = "", .location = up.url_at(address(), "/d")});
            std::size_t done = 0, good = 0;
            for (int i = 0; i < 8; ++i) {
                asio::co_spawn(
                    ctx_,
                    [&]() -> asio::awaitable<void> {
                        auto r = co_await doh_client.doh().forward_from(k_query, 0);
                        good += r.has_value();
                        ++done;
                    },
                    asio::detached);
            }
            ASSERT_TRUE(run_until(ctx_, [&] {
                most_open = std::max(most_open, client->open_connections());
                return done == 8;
            }));
            EXPECT_EQ(good, 8u);
        }
        // The resolver's own connections (HTTP/2: one; HTTP/1.1: one per
        // query in flight), and at most one per exchange in flight besides.
        const std::uint64_t resolver = t == Transport::H2 ? 1 : 8;
        EXPECT_LE(most_open, resolver + 8);
        EXPECT_TRUE(run_until(
            ctx_, [&] { return client->open_connections() <= resolver; }, 1s))
            << client->open_connections() << " connections open";
        EXPECT_LE(client->idle_connections(), t == Transport::H2 ? 0 : resolver);
        EXPECT_EQ(client->connections_opened(), resolver + k_rounds * 8 * 4);

        // The next normal query goes out on a connection of the resolver's.
        const auto opened = client->connections_opened();
        ASSERT_TRUE(run(doh_client.doh().forward_from(k_query, 1)));
        EXPECT_EQ(client->connections_opened(), opened);
    }
}

// Past the connection cap, a new connection first closes the oldest idle
// one; with none idle the exchange fails at once, says why, and counts
// nothing against the resolver's health.
TEST_F(UpstreamTest, ConnectionCapClosesIdleOnesFirstThenFails) {
    up_.set_default({.delay_head = 200ms});
    zelvane::test::ScriptedUpstream second;
    HttpClientOptions options;
    options.max_connections = 2;
    const auto shared = http(options);
    DohClient a{{{"a", up_.url()}}, shared, {.health = true}};
    DohClient b{{{"b", second.url()}}, shared, {.health = true}};

    // Five at once to a slow server: two connections; the other three fail
    // at once, which would have marked the resolver down (three failures in
    // a row) were they counted.
    std::size_t done = 0, good = 0;
    std::vector<std::string> errors;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            ctx_,
            [&]() -> asio::awaitable<void> {
                auto r = co_await a.forward_from(k_query, 0);
                if (r) ++good;
                else errors.push_back(r.error().message());
                ++done;
            },
            asio::detached);
    }
    ASSERT_TRUE(run_until(ctx_, [&] { return done == 5; }));
    EXPECT_EQ(good, 2u);
    EXPECT_EQ(errors, std::vector<std::string>(
                          3, "HTTP error from upstream a: error sending request for url (" + up_.url() + ")"));
    EXPECT_EQ(lines_with({"upstream exchange failed resolver=a", "cause=too many upstream connections (2)"}).size(),
              3u);
    EXPECT_FALSE(a.health()->down(0));
    EXPECT_EQ(up_.connections(), 2u);
    EXPECT_EQ(shared->idle_connections(), 2u);
    EXPECT_EQ(shared->open_connections(), 2u);

    // Both idle now: another origin's connection closes the oldest of them.
    ASSERT_TRUE(run(b.forward_from(k_query, 0)));
    EXPECT_EQ(shared->open_connections(), 2u);
    EXPECT_EQ(shared->idle_connections(), 2u);
    EXPECT_TRUE(run_until(ctx_, [&] { return up_.open_connections() == 1; }));
    EXPECT_TRUE(run(a.forward_from(k_query, 0)));
}

// An HTTP/2 server that serves nothing fails the query on that resolver
// alone, with the cause in the log, and the next resolver answers: a server
// that allows no stream once the stall timeout (2 s) has passed, a flood
// well before the query's deadline. With health off nothing takes the
// resolver out, so the pool holds off redialling it: the queries after
// fail on it at once, without a new connection each.
TEST_F(UpstreamTest, Http2ServersThatServeNothingFailOverToTheNextResolver) {
    using zelvane::test::ScriptedUpstream;
    using zelvane::test::ScriptedUpstreamOptions;
    using zelvane::test::Transport;
    struct Case {
        const char* name;
        ScriptedUpstreamOptions server;
        zelvane::test::Script script;
        std::string cause;
        std::string held_off;
    };
    const Case cases[] = {
        {"no stream allowed",
         {.transport = Transport::H2, .h2_max_concurrent_streams = 0},
         {},
         "server allowed no stream for 2 s (SETTINGS_MAX_CONCURRENT_STREAMS 0)",
         "not redialled after the server allowed no stream (retry in 1 s)"},
        {"PING flood",
         {.transport = Transport::H2},
         {.flood = zelvane::test::H2Flood::Ping},
         "HTTP/2 flood: more than 500 frames without progress in 1 s (PING)",
         "not redialled after an HTTP/2 flood (retry in 1 s)"},
    };
    HttpClientOptions options;
    options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ScriptedUpstream bad{c.server};
        bad.set_default(c.script);
        ScriptedUpstream good{ScriptedUpstreamOptions{.transport = Transport::H2}};
        UpstreamClient client{doh({{"bad", bad.url()}, {"good", good.url()}}, options)};
        const auto began = std::chrono::steady_clock::now();
        auto r = forward(client, k_query);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, zelvane::test::make_echo_answer(k_query));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        EXPECT_EQ(lines_with({"upstream exchange failed resolver=bad", "cause=" + c.cause}).size(), 1u);
        EXPECT_EQ(lines_with({"resolver failed, trying next resolver=bad"}).size(), 1u);
        EXPECT_EQ(bad.connections(), 1u);  // not sent again to the same server
        for (int i = 0; i < 20; ++i) {
            auto again = forward(client, k_query);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(*again, zelvane::test::make_echo_answer(k_query));
        }
        EXPECT_LE(bad.connections(), 2u);
        // Every query that went to bad since (every other one) was held off.
        const auto held_off = lines_with({"upstream exchange failed resolver=bad", "cause=" + c.held_off}).size();
        EXPECT_GE(held_off, 1u);
        EXPECT_EQ(lines_with({"upstream exchange failed resolver=bad"}).size(), 1 + held_off);
    }
}

asio::awaitable<void> forward_into(const UpstreamClient& client, const Bytes& query, std::size_t& good) {
    auto r = co_await client.forward(query);
    if (r && *r == zelvane::test::make_echo_answer(query)) ++good;
}

// Opens `n` pooled connections at once with concurrent forwards.
void burst(asio::io_context& ctx, const UpstreamClient& client, std::size_t n) {
    std::size_t good = 0;
    for (std::size_t i = 0; i < n; ++i) asio::co_spawn(ctx, forward_into(client, k_query, good), asio::detached);
    ASSERT_TRUE(run_until(ctx, [&] { return good == n; }));
}

TEST_F(UpstreamTest, IdleConnectionsTheServerClosesAreDropped) {
    zelvane::test::ScriptedUpstream closing{{.idle_close = 200ms}};
    closing.set_default({.delay_head = 50ms});  // so the burst needs a connection each
    HttpClientOptions options;
    options.idle_timeout = 60s;  // only the server's close can empty the pool here
    UpstreamClient client{doh({{"a", closing.url()}}, options)};
    const auto& http = *client.doh().http();
    burst(ctx_, client, 8);
    EXPECT_EQ(http.idle_connections(), 8u);
    EXPECT_EQ(closing.open_connections(), 8u);

    // The server closes them; each is closed on our side too (no CLOSE-WAIT).
    EXPECT_TRUE(run_until(ctx_, [&] { return http.idle_connections() == 0 && closing.open_connections() == 0; }));

    // The next query goes out on a fresh connection at the first attempt.
    const auto opened = http.connections_opened();
    closing.clear_requests();
    ASSERT_TRUE(forward(client, k_query));
    EXPECT_EQ(http.connections_opened(), opened + 1);
    EXPECT_EQ(closing.request_count(), 1u);
    EXPECT_TRUE(lines_with({"WARN"}).empty());
}

// A burst's connections stay idle for the next burst as large, however
// many it took; under a connection cap, idle ones leave a quarter of it free.
TEST_F(UpstreamTest, IdleConnectionsServeTheNextBurst) {
    up_.set_default({.delay_head = 50ms});  // so a burst needs a connection each
    struct Case {
        const char* name;
        std::size_t max_connections;
        std::size_t burst;
        std::size_t idle;  // after each burst
    };
    const Case cases[] = {
        {"no cap", 0, 200, 200},
        {"cap of 8", 8, 8, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        HttpClientOptions options;
        options.max_connections = c.max_connections;
        UpstreamClient client{doh({{"a", up_.url()}}, options)};
        const auto& http = *client.doh().http();
        burst(ctx_, client, c.burst);
        EXPECT_EQ(http.idle_connections(), c.idle);
        const auto opened = http.connections_opened();
        burst(ctx_, client, c.burst);
        EXPECT_EQ(http.connections_opened(), opened + (c.burst - c.idle));
        EXPECT_EQ(http.idle_connections(), c.idle);
        EXPECT_TRUE(run_until(ctx_, [&] { return http.open_connections() == c.idle; }));
    }
}

TEST_F(UpstreamTest, IdleConnectionsExpireAndAreCapped) {
    up_.set_default({.delay_head = 50ms});
    zelvane::test::ScriptedUpstream second;
    second.set_default({.delay_head = 50ms});
    HttpClientOptions options;
    options.idle_timeout = 200ms;
    options.max_idle_per_key = 3;
    options.max_idle_per_shard = 5;
    const auto shared = http(options);
    UpstreamClient a{DohClient{{{"a", up_.url()}}, shared}};
    UpstreamClient b{DohClient{{{"b", second.url()}}, shared}};

    burst(ctx_, a, 8);
    EXPECT_EQ(shared->idle_connections(), 3u);  // per key
    burst(ctx_, b, 8);
    EXPECT_EQ(shared->idle_connections(), 5u);  // per shard
    EXPECT_TRUE(run_until(ctx_, [&] { return up_.open_connections() == 3 && second.open_connections() == 2; }));

    // Unused for the idle timeout: closed, and the servers see it.
    EXPECT_TRUE(run_until(ctx_, [&] {
        return shared->idle_connections() == 0 && up_.open_connections() == 0 && second.open_connections() == 0;
    }));
    ASSERT_TRUE(forward(a, k_query));
    EXPECT_EQ(shared->idle_connections(), 1u);
}

}  // namespace
}  // namespace zelvane::upstream::test
