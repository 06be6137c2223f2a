// https resolvers end to end, through DohClient and UpstreamClient, against
// the scripted upstream over TLS (HTTP/2 or HTTP/1.1 by ALPN): the answers,
// the certificate failures and their DEBUG causes, one multiplexed HTTP/2
// connection, the server's GOAWAY, RST_STREAM and idle closes, the answer
// bound, and CONNECT proxies.
#include "connect_proxy.hpp"
#include "fixture.hpp"

#include "core/base64.hpp"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace zelvane::upstream::test {
namespace {

using upstream::ResolverEntry;
using namespace std::chrono_literals;
using zelvane::test::ScriptedUpstream;
using zelvane::test::ScriptedUpstreamOptions;
using zelvane::test::TestCert;
using zelvane::test::Transport;

// The default query, with the fixed id 0x2a2a. forward_many builds its own queries instead,
// because there each one needs an id of its own.
const Bytes k_query = zelvane::test::make_query(0x2a2a, "example.com");

// Adds to the shared fixture what TLS tests need: clients that trust the tests' CA, a way to start
// many forwards at once, and a way to let the io_context work while no query runs. The tests drive
// ctx_ themselves, so client-side work such as reading a server's close goes on only while one of
// these helpers, or a run of the base fixture, is running it.
class HttpsTest : public UpstreamTest {
protected:
    // A client that trusts the tests' CA.
    DohClient https_client(std::vector<ResolverEntry> resolvers, HttpClientOptions options = {},
                           ProxyConfig proxies = {}) {
        // Options come in by value, so this changes the copy alone. It replaces any CA file the
        // caller has set and keeps the other options, such as a shorter total_timeout.
        options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
        return DohClient{std::move(resolvers), http(options, std::move(proxies))};
    }

    // `n` forwards at once; how many succeeded.
    std::size_t forward_many(const UpstreamClient& client, std::size_t n) {
        // The coroutines hold references to both counters, so these must outlive them. That is why
        // the loop below runs until left reaches 0 before returning.
        std::size_t ok = 0, left = n;
        for (std::size_t i = 0; i < n; ++i) {
            // The index is captured by value: the coroutine body runs once the context does, and
            // by then the for loop has moved on. The rest is captured by reference.
            asio::co_spawn(
                ctx_,
                [&, i]() -> asio::awaitable<void> {
                    // The index serves as the query id, so 64 forwards carry ids 0 to 63. Each
                    // result is compared with the echo of its own query, so an answer handed to
                    // the wrong forward is not counted.
                    const Bytes q = zelvane::test::make_query(static_cast<std::uint16_t>(i), "example.com");
                    auto r = co_await client.forward(q);
                    if (r && *r == zelvane::test::make_echo_answer(q)) ++ok;
                    // Counted down on failure as well as on success, or a single failed forward
                    // would keep the loop below waiting.
                    --left;
                },
                asio::detached);
        }
        // An io_context that has stopped or run out of work stays stopped, and run_one would
        // return 0 at once. Restarting it first lets the helper be called after earlier runs.
        ctx_.restart();
        // One handler at a time, so that the loop ends with the last forward. A plain run() would
        // also wait for whatever else is pending, such as reads on a connection kept open. A
        // return of 0 means the context has nothing left to run.
        while (left > 0 && ctx_.run_one() > 0) {
        }
        return ok;
    }

    // Lets background work go on for up to d, for example noticing a close or answering a PING. A
    // thread sleep would pass the same time with the client doing nothing. It returns early if the
    // context runs out of work.
    void run_for(std::chrono::milliseconds d) {
        ctx_.restart();
        ctx_.run_for(d);
    }
};

// Each faulty server fails with the usual text, the next resolver answers,
// and the DEBUG event says why.
TEST_F(HttpsTest, FailedHandshakesFallThroughAndSayWhy) {
    // Declared outside the loop, so one good server stands behind all the cases that trust the CA.
    ScriptedUpstream good{ScriptedUpstreamOptions{.transport = Transport::H2}};
    struct Case {
        const char* name;
        ScriptedUpstreamOptions server;
        // False builds the client without the tests' CA. The server's certificate is then the
        // ordinary one, and only the missing trust makes the handshake fail.
        bool trust_test_ca;
        std::string cause;
    };
    const Case cases[] = {
        {"self-signed",
         {.transport = Transport::H2, .cert = TestCert::SelfSigned},
         true,
         "certificate verify failed: self-signed certificate"},
        {"wrong host",
         {.transport = Transport::H2, .cert = TestCert::WrongHost},
         true,
         "certificate verify failed: IP address mismatch"},
        {"expired",
         {.transport = Transport::H2, .cert = TestCert::Expired},
         true,
         "certificate verify failed: certificate has expired"},
        {"private CA not trusted",
         {.transport = Transport::H2},
         false,
         "certificate verify failed: unable to get local issuer certificate"},
        // An HTTP/1.1 server reads the ClientHello as a bad request and closes.
        {"no TLS at all", {.transport = Transport::Plain}, true, "TLS handshake failed: connection closed by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls this once before the test body. The loop calls it again so that each
        // case starts from a fresh set-up and its log lines can be counted on their own.
        SetUp();
        ScriptedUpstream bad{c.server};
        // The https scheme is written out rather than taken from the server, so that the last case
        // starts a TLS handshake with a server that speaks plain HTTP.
        const std::string bad_url = fmt::format("https://127.0.0.1:{}/dns-query", bad.port());
        // The good resolver shares the CA; an untrusting client cannot use it, so it gets a plain one.
        ScriptedUpstream plain;
        const std::vector<ResolverEntry> list{{"bad", bad_url}, {"good", c.trust_test_ca ? good.url() : plain.url()}};
        UpstreamClient client{c.trust_test_ca ? https_client(list) : doh(list)};
        auto r = forward(client, k_query);
        ASSERT_TRUE(r) << r.error().message();
        // The warning has the same wording for each kind of failure; only the DEBUG event checked
        // next carries the cause.
        EXPECT_EQ(lines_with({"WARN",
                              "resolver failed, trying next resolver=bad error=HTTP error from upstream "
                              "bad: error sending request for url (" +
                                  bad_url + ")"})
                      .size(),
                  1u);
        EXPECT_EQ(lines_with({"DEBUG zelvane::upstream::doh_client: upstream exchange failed resolver=bad url=" +
                              bad_url + " cause=" + c.cause})
                      .size(),
                  1u);
    }
}

// A resolver by address whose certificate names only its service: with
// tls_name the handshake verifies that name (and sends it as SNI), and its
// connections stay apart from those to the same address without it.
TEST_F(HttpsTest, TlsNameIsTheNameTheCertificateMustCarry) {
    // This certificate fails for the bare address but carries other.example, which is the name
    // given to the first client as its tls_name.
    ScriptedUpstream server{ScriptedUpstreamOptions{.transport = Transport::H2, .cert = TestCert::WrongHost}};
    const std::string url = fmt::format("https://127.0.0.1:{}/dns-query", server.port());
    UpstreamClient named{https_client({{"named", url, "other.example"}})};
    auto r = forward(named, k_query);
    ASSERT_TRUE(r) << r.error().message();
    // The tls_name affects the handshake only: the request still names the URL's own host and port
    // as its authority.
    EXPECT_EQ(server.requests().at(0).header(":authority"), fmt::format("127.0.0.1:{}", server.port()));

    // The first resolver asks for a name the certificate lacks, the second gives none and so is
    // checked by address. Both must fail for the forward to fail, which also shows that neither is
    // let in by the other's settings.
    UpstreamClient wrong{https_client({{"wrong", url, "elsewhere.example"}, {"bare", url}})};
    auto failed = forward(wrong, k_query);
    ASSERT_FALSE(failed);
    EXPECT_EQ(lines_with({"upstream exchange failed resolver=wrong", "cause=certificate verify failed: "}).size(), 1u);
    EXPECT_EQ(lines_with({"upstream exchange failed resolver=bare", "cause=certificate verify failed: IP address "
                                                                   "mismatch"})
                  .size(),
              1u);
}

TEST_F(HttpsTest, Http2RequestFromTheUrl) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    // The user name holds a colon, which has to be written %3A because the first plain colon ends
    // the user name. Decoded, user and password give us:er:pw, the text encoded in the
    // authorization field below.
    const std::string url = fmt::format("https://us%3Aer:pw@127.0.0.1:{}/dns-query?ct#fragment", up.port());
    UpstreamClient client{https_client({{"h2", url}})};
    auto r = forward(client, k_query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, zelvane::test::make_echo_answer(k_query));
    // The fragment is never sent, nor the user information logged.
    EXPECT_EQ(
        lines_with({"forwarding query to upstream", fmt::format("url=https://127.0.0.1:{}/dns-query?ct", up.port())})
            .size(),
        1u);
    EXPECT_TRUE(lines_with({"fragment"}).empty());
    EXPECT_TRUE(lines_with({"WARN"}).empty());

    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].protocol, "HTTP/2");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Vectors of pairs compare in order, so this fixes the sequence of the fields as well as their
    // values. HTTP/2 requires the pseudo-header fields, those starting with a colon, to come
    // before the regular ones. The authority has no user information, and the valueless query ?ct
    // stays in the path.
    EXPECT_EQ(reqs[0].headers, (Fields{{":method", "POST"},
                                       {":scheme", "https"},
                                       {":authority", fmt::format("127.0.0.1:{}", up.port())},
                                       {":path", "/dns-query?ct"},
                                       {"content-type", "application/dns-message"},
                                       {"accept", "application/dns-message"},
                                       {"content-length", std::to_string(k_query.size())},
                                       {"authorization", "Basic " + base64::encode("us:er:pw")}}));
    EXPECT_EQ(reqs[0].body, text(k_query));
}

// Statuses and redirects over HTTP/2, as over HTTP/1.1: a 307 keeps the
// POST, a 303 turns it into a GET without a body, a 503 is a Status error.
TEST_F(HttpsTest, StatusesAndRedirectsOverHttp2) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    // The locations are paths without a host, so they resolve against the server that sent them
    // and can be followed on the connection already open.
    up.set("/keep", {.status = 307, .location = "/dns-query"});
    up.set("/get", {.status = 303, .location = "/answer"});
    up.set("/answer", {.body = "got"});
    up.set("/busy", {.status = 503, .body = "later"});
    // The resolvers are asked one by one through query_resolver, so each result is that resolver's
    // own and no failover to the next one hides an error.
    const DohClient base =
        https_client({{"keep", up.url("/keep")}, {"get", up.url("/get")}, {"busy", up.url("/busy")}});
    auto kept = run(base.query_resolver(base.resolvers()[0], k_query));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, zelvane::test::make_echo_answer(k_query));
    auto got = run(base.query_resolver(base.resolvers()[1], k_query));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(text(*got), "got");
    auto busy = run(base.query_resolver(base.resolvers()[2], k_query));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "upstream busy returned status 503");

    const auto reqs = up.requests();
    // In order of arrival: 0 is /keep, 1 its target /dns-query, 2 is /get, 3 its target /answer,
    // and 4 is /busy. The indexes below rely on the three queries having run one after another.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/dns-query");
    EXPECT_EQ(reqs[1].body, text(k_query));
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[3].target, "/answer");
    EXPECT_EQ(reqs[3].body, "");
    // With the body gone, fields that describe a body must go too.
    for (const auto& [name, value] : reqs[3].headers) {
        EXPECT_NE(name, "content-type");
        EXPECT_NE(name, "content-length");
    }
    EXPECT_EQ(up.connections(), 1u);
}

TEST_F(HttpsTest, ConcurrentForwardsShareOneConnection) {
    struct Case {
        const char* name;
        ScriptedUpstreamOptions server;
        std::size_t forwards;
        std::size_t connections;
    };
    // In the second row the server allows one open stream, so the eight forwards have to take
    // turns on the connection; opening more connections to get round the limit would fail the
    // count.
    const Case cases[] = {
        {"HTTP/2", {.transport = Transport::H2}, 64, 1},
        {"HTTP/2, one stream at a time", {.transport = Transport::H2, .h2_max_concurrent_streams = 1}, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream up{c.server};
        UpstreamClient client{https_client({{"a", up.url()}})};
        // No connection exists yet when the forwards start, so those that arrive during the first
        // handshake must wait for it instead of dialling too.
        EXPECT_EQ(forward_many(client, c.forwards), c.forwards);
        EXPECT_EQ(up.connections(), c.connections);
        // Counted on the client's side as well as the server's.
        EXPECT_EQ(client.doh().http()->connections_opened(), c.connections);
    }
}

// The server's GOAWAY, RST_STREAM and idle close: what each costs.
TEST_F(HttpsTest, ServerEndsStreamsAndConnections) {
    // All three clients below use this server, so its connection count adds up through the test:
    // 2, then 3, then 5.
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    // The delay keeps the first answer back long enough for the eight requests to overlap, so that
    // the GOAWAY meets streams still in flight.
    up.set("/goaway", {.delay_head = 50ms, .goaway = true});
    up.set("/reset", {.reset_stream = true});
    up.set("/close", {.close_without_answer = true});

    // Streams above the GOAWAY's last-stream-id go again on a new connection.
    UpstreamClient going{https_client({{"g", up.url("/goaway")}})};
    EXPECT_EQ(forward_many(going, 8), 8u);
    EXPECT_EQ(up.connections(), 2u);
    EXPECT_TRUE(lines_with({"WARN"}).empty());

    // A reset fails that exchange alone; the next resolver answers on the same connection.
    UpstreamClient resetting{https_client({{"r", up.url("/reset")}, {"ok", up.url()}})};
    auto r = forward(resetting, k_query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lines_with({"resolver failed, trying next resolver=r error=HTTP error from upstream r: error sending "
                          "request for url (" +
                          up.url("/reset") + ")"})
                  .size(),
              1u);
    // INTERNAL_ERROR does not tell whether the server had acted on the request. REFUSED_STREAM
    // does promise that it had not, which is why only that one may be sent again freely.
    EXPECT_EQ(
        lines_with({"upstream exchange failed resolver=r", "cause=stream reset by server (INTERNAL_ERROR)"}).size(),
        1u);
    // One more than before: the new client's single connection carried both the reset request and
    // the one that was answered.
    EXPECT_EQ(up.connections(), 3u);

    // A connection that breaks before any byte of the answer: sent once more
    // on a fresh connection, then the failure stands.
    up.clear_requests();
    // The only resolver in its list, so the failure reaches the caller instead of being covered by
    // another's answer.
    UpstreamClient breaking{https_client({{"c", up.url("/close")}})};
    ASSERT_FALSE(forward(breaking, k_query));
    EXPECT_EQ(lines_with({"upstream exchange failed resolver=c", "cause=connection closed by server"}).size(), 1u);
    // Two more than before: the first attempt's connection and the fresh one for the resend.
    EXPECT_EQ(up.connections(), 5u);

    // The request list was cleared after the reset case, so a /reset found here would be a late
    // resend. The two /close requests are the original and its one repeat.
    std::size_t resets = 0, closes = 0;
    for (const auto& req : up.requests()) {
        resets += req.target == "/reset";
        closes += req.target == "/close";
    }
    EXPECT_EQ(resets, 0u);  // the reset one was never sent again
    EXPECT_EQ(closes, 2u);
}

// A refused stream (REFUSED_STREAM) goes again on the same connection, up to
// three times; the fourth refusal fails the exchange, and the error says
// that the server refused it rather than failed.
TEST_F(HttpsTest, RefusedStreamsGoAgainThreeTimes) {
    struct Case {
        const char* name;
        unsigned refusals;
        bool answered;
        // Compared only when the exchange fails, so the answered rows leave it at 0 although they
        // too had refusals.
        unsigned refused_streams;
    };
    const Case cases[] = {
        {"refused once", 1, true, 0},
        {"refused three times", 3, true, 0},
        {"refused four times", 4, false, 4},
    };
    HttpClientOptions options;
    options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
        // The server refuses this many requests for the path and then answers normally.
        up.set("/refusing", {.refuse = c.refusals});
        auto client = http(options);
        const auto url = client->prepare(up.url("/refusing"));
        ASSERT_TRUE(url);
        // Goes straight to the HTTP client, below DohClient, because the cause and the number of
        // refused streams are fields of its error and can be checked directly here.
        auto r = run(client->post(*url, k_query, "application/dns-message", "application/dns-message"));
        ASSERT_EQ(bool(r), c.answered);
        if (r) {
            EXPECT_EQ(r->status, 200u);
        } else {
            EXPECT_EQ(r.error().message(), "error sending request for url (" + up.url("/refusing") + ")");
            EXPECT_EQ(r.error().cause, "stream refused by server");
            EXPECT_TRUE(r.error().refused());
            EXPECT_EQ(r.error().refused_streams, c.refused_streams);
        }
        // One request per refusal plus the one answered, capped at the first try and three
        // repeats: 1 refusal gives 2 requests, 3 give 4, and 4 give min(5, 4) = 4.
        EXPECT_EQ(up.request_count(), std::min(c.refusals + 1, 4u));
        EXPECT_EQ(up.connections(), 1u);
    }
}

TEST_F(HttpsTest, IdleConnectionClosedByTheServer) {
    for (Transport t : {Transport::H2, Transport::Tls}) {
        SCOPED_TRACE(t == Transport::H2 ? "HTTP/2" : "HTTP/1.1");
        SetUp();
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = t, .idle_close = 100ms}};
        UpstreamClient client{https_client({{"a", up.url()}})};
        ASSERT_TRUE(forward(client, k_query));
        // Three times the server's idle limit of 100 ms. The context has to run meanwhile, so that
        // the client can read the close and drop the connection before the next query picks it.
        run_for(300ms);  // the server closes while we are idle
        up.clear_requests();
        auto r = forward(client, k_query);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(up.request_count(), 1u);  // the first attempt, on a new connection
        // One connection for the query before the pause and one for the query after it.
        EXPECT_EQ(up.connections(), 2u);
        EXPECT_TRUE(lines_with({"WARN"}).empty());
        EXPECT_TRUE(lines_with({"upstream exchange failed"}).empty());
    }
}

// An idle HTTP/2 connection keeps answering the server's PINGs and stays in use.
TEST_F(HttpsTest, IdleConnectionAnswersPings) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .h2_ping_interval = 50ms}};
    UpstreamClient client{https_client({{"a", up.url()}})};
    ASSERT_TRUE(forward(client, k_query));
    // Runs in slices of 20 ms so the count can be checked in between. It stops at three
    // acknowledged PINGs, about 150 ms at the server's interval, and gives up after 100 slices, or
    // 2 s.
    for (int i = 0; i < 100 && up.pings_acked() < 3; ++i) run_for(20ms);
    EXPECT_GE(up.pings_acked(), 3u);
    ASSERT_TRUE(forward(client, k_query));
    EXPECT_EQ(up.connections(), 1u);
}

TEST_F(HttpsTest, AnswerBodyBoundAndHttp11OverTls) {
    for (Transport t : {Transport::H2, Transport::Tls}) {
        SCOPED_TRACE(t == Transport::H2 ? "HTTP/2" : "HTTP/1.1");
        SetUp();
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = t}};
        // 65535 bytes is the longest DNS message a two-byte length can express. This body sits
        // exactly on the bound and the next one a single byte over it.
        up.set("/max", {.body = std::string(65535, 'x')});
        up.set("/over", {.body = std::string(65536, 'x')});
        const DohClient base = https_client({{"max", up.url("/max")}, {"over", up.url("/over")}, {"echo", up.url()}});
        auto max = run(base.query_resolver(base.resolvers()[0], k_query));
        ASSERT_TRUE(max) << max.error().message();
        EXPECT_EQ(max->size(), 65535u);
        auto over = run(base.query_resolver(base.resolvers()[1], k_query));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), "HTTP error from upstream over: error decoding response body");
        EXPECT_EQ(lines_with({"upstream exchange failed resolver=over", "cause=answer body over 65535 bytes"}).size(),
                  1u);
        // Queries after the oversized answer show what it did to the connection: they reuse it
        // over HTTP/2 and need a new one over HTTP/1.1.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(base.query_resolver(base.resolvers()[2], k_query)));
        // Confirms that ALPN chose the protocol the case is meant to test.
        for (const auto& req : up.requests()) EXPECT_EQ(req.protocol, t == Transport::H2 ? "HTTP/2" : "HTTP/1.1");
        // HTTP/2 keeps its one connection; HTTP/1.1 loses the one whose body was cut short.
        EXPECT_EQ(up.connections(), t == Transport::H2 ? 1u : 2u);
    }
}

TEST_F(HttpsTest, TimedOutStreamKeepsItsConnection) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    up.set("/silent", {.silent = true});
    HttpClientOptions quick;
    // Short, so that the silent path runs into it quickly. The echo query that follows has to
    // finish within the same 300 ms.
    quick.total_timeout = 300ms;
    const DohClient base = https_client({{"silent", up.url("/silent")}, {"echo", up.url()}}, quick);
    auto r = run(base.query_resolver(base.resolvers()[0], k_query));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "HTTP error from upstream silent: error sending request for url (" + up.url("/silent") + ")");
    EXPECT_EQ(lines_with({"upstream exchange failed resolver=silent", "cause=timed out after 300 ms"}).size(), 1u);
    // The timeout gives up one stream, not the connection under it, so this query needs no new
    // handshake.
    ASSERT_TRUE(run(base.query_resolver(base.resolvers()[1], k_query)));
    EXPECT_EQ(up.connections(), 1u);
}

TEST_F(HttpsTest, ThroughAConnectProxy) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    zelvane::test::ConnectProxy open;
    zelvane::test::ConnectProxy refusing{{.status = 407}};
    zelvane::test::ConnectProxy closing{{.close_without_answer = true}};
    struct Case {
        const char* name;
        // A reference, so the proxies are declared before the table and outlive it.
        const zelvane::test::ConnectProxy& proxy;
        std::string cause;  // empty: answered
    };
    const Case cases[] = {
        {"tunnel", open, ""},
        {"407", refusing, "proxy answered CONNECT with 407"},
        {"closes", closing, "proxy closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string proxy_url = fmt::format("http://pu:pp@127.0.0.1:{}", c.proxy.port());
        const auto getenv = [&](const char* name) -> std::optional<std::string> {
            if (std::string_view{name} == "HTTPS_PROXY") return proxy_url;
            return std::nullopt;
        };
        const DohClient base = https_client({{"p", up.url()}}, {}, ProxyConfig::from_env(getenv));
        auto r = run(base.query_resolver(base.resolvers()[0], k_query));
        if (c.cause.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            const auto heads = c.proxy.heads();
            // One tunnel was opened, so the proxy saw one request head. The credentials from its
            // URL must appear there as Basic authorization, which is meant for the proxy and not
            // for the resolver.
            ASSERT_EQ(heads.size(), 1u);
            EXPECT_NE(heads[0].find("Proxy-Authorization: Basic " + base64::encode("pu:pp") + "\r\n"),
                      std::string::npos);
        } else {
            // The returned error names only the resolver and its URL. That the proxy was at fault
            // shows in the logged cause alone.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      "HTTP error from upstream p: error sending request for url (" + up.url() + ")");
            EXPECT_EQ(lines_with({"upstream exchange failed resolver=p", "cause=" + c.cause}).size(), 1u);
        }
    }
}

}  // namespace
}  // namespace zelvane::upstream::test
