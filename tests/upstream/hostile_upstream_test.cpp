// The client against upstreams that misbehave: answers longer than any DNS
// message, interim heads, loops back into ourselves, servers that close
// idle keep-alive connections, and HTTP/2 servers that allow no stream or
// flood frames. Each case ends with a normal query served.
#include "fixture.hpp"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>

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

// An HTTP/2 server that serves nothing fails the query on that resolver
// alone, with the cause in the log, and the next resolver answers: a server
// that allows no stream once the stall timeout (2 s) has passed, a flood
// well before the query's deadline.
TEST_F(UpstreamTest, Http2ServersThatServeNothingFailOverToTheNextResolver) {
    using zelvane::test::ScriptedUpstream;
    using zelvane::test::ScriptedUpstreamOptions;
    using zelvane::test::Transport;
    struct Case {
        const char* name;
        ScriptedUpstreamOptions server;
        zelvane::test::Script script;
        std::string cause;
    };
    const Case cases[] = {
        {"no stream allowed",
         {.transport = Transport::H2, .h2_max_concurrent_streams = 0},
         {},
         "server allowed no stream for 2 s (SETTINGS_MAX_CONCURRENT_STREAMS 0)"},
        {"PING flood",
         {.transport = Transport::H2},
         {.flood = zelvane::test::H2Flood::Ping},
         "HTTP/2 flood: more than 500 frames without progress in 1 s (PING)"},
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
        ASSERT_TRUE(forward(client, k_query));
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
