// TLS dialing and the HTTP/2 connection against the scripted upstream over
// TLS: certificate checks, ALPN, resumption, CONNECT tunnels, and the stream
// semantics that the client's retries rely on (which failures are safe to
// send again).
#include "connect_proxy.hpp"
#include "scripted_upstream.hpp"
#include "upstream/dial.hpp"
#include "upstream/h2_connection.hpp"
#include "upstream/h2_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zelvane::upstream::test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedUpstream;
using testing::ScriptedUpstreamOptions;
using testing::TestCert;
using testing::TestPki;
using testing::Transport;

// Checks TLS dialing, the HTTP/2 connection and its pool by running real handshakes and exchanges
// against a local scripted server. A test starts a server, dials it through the fixture, and
// compares results, exact cause strings and what the server recorded. One io_context is turned by
// hand from the test, so a connection's background reads and timers advance only while a helper or
// a test's own loop is running it.
const Bytes k_query = testing::make_query(0x4242, "example.com");

class H2Test : public ::testing::Test {
protected:
    // Blocks until the task has finished and hands back its value. Other work on ctx_, such as the
    // reads of open connections, moves forward in the meantime.
    template <typename T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T v) {
            // Thrown from inside run_one, so the exception comes out of run and fails the test
            // that made the call.
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(v));
        });
        // A context that has run out of work stays stopped, and run_one would then return 0 at
        // once. Restarting lets one test call run many times.
        ctx_.restart();
        // Stops on the result, not on an empty queue: an open connection can keep a read pending,
        // and waiting for the queue to drain could then hang.
        while (!out && ctx_.run_one() > 0) {
        }
        return std::move(*out);
    }
    // Runs the loop for a while (idle connections reading in the background).
    void run_for(std::chrono::milliseconds d) {
        ctx_.restart();
        // Returns sooner than d if the context has no work left.
        ctx_.run_for(d);
    }

    static std::shared_ptr<TlsContext> trusting_test_ca() {
        auto built = TlsContext::build({.extra_ca_file = TestPki::get().ca_file()});
        return *built;
    }
    static DialTarget target(const ScriptedUpstream& up, std::string host = "127.0.0.1") {
        return DialTarget{.host = std::move(host), .port = up.port()};
    }
    // The first value is an absolute deadline, so this is called afresh for a dial; a stored copy
    // would run out 3 s after it was made.
    static DialLimits limits() { return {Clock::now() + 3s, 3000ms}; }

    // Dials without starting HTTP/2, so a test can look at the ALPN choice, resumption or the
    // failure itself. With no cache given, no session is offered for resumption.
    boost::system::result<TlsConnection, DialFailure> dial(const DialTarget& t, TlsContext& tls,
                                                           TlsSessionCache* cache = nullptr) {
        std::optional<boost::system::result<TlsConnection, DialFailure>> out;
        // The result leaves through the captured optional and the coroutine yields a mere bool,
        // because co_spawn needs a default value of the returned type when a task throws. The
        // closure is a temporary that lives until run returns, which keeps its captures valid
        // while the coroutine is suspended.
        run([&]() -> asio::awaitable<bool> {
            out.emplace(co_await dial_tls(t, limits(), tls, cache));
            co_return true;
        }());
        return std::move(*out);
    }

    // Dials with the fixture's cache_, then starts HTTP/2 on the stream. Gives null after a failed
    // dial, so callers assert on the pointer before using it.
    std::shared_ptr<H2Connection> connect(const ScriptedUpstream& up, H2Options options = {}) {
        auto c = dial(target(up), *tls_, &cache_);
        EXPECT_TRUE(c) << c.error().cause;
        if (!c) return nullptr;
        EXPECT_EQ(c->alpn, Alpn::H2);
        auto h2 = H2Connection::make(std::move(c->stream), options);
        // An empty string means success; other text is the cause of the failure.
        const std::string failed = run(h2->start(Clock::now() + 3s));
        EXPECT_EQ(failed, "");
        return h2;
    }

    // The path comes in as a view, so callers keep its text alive until the exchange is over.
    // concurrently does this by owning paths for its whole run.
    H2Request request(std::string_view path) {
        return H2Request{.post = true, .authority = authority_, .path = path, .content_type = "application/dns-message",
                         .accept = "application/dns-message", .authorization = {}, .body = k_query};
    }

    // `n` exchanges at once on `c`, results in order of issue.
    std::vector<H2Result> concurrently(H2Connection& c, std::vector<std::string> paths,
                                       std::chrono::milliseconds timeout = 3000ms) {
        // One slot per path, filled in whatever order the exchanges finish, so the results can
        // still be returned in order of issue.
        std::vector<std::optional<H2Result>> out(paths.size());
        std::size_t left = paths.size();
        std::vector<H2Request> reqs;
        // All requests are built before the first exchange starts, so no later push_back can move
        // one that is in use.
        for (const auto& p : paths) reqs.push_back(request(p));
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            // i is copied because the loop changes it. The rest is captured by reference and stays
            // valid since this function does not return until left reaches 0.
            asio::co_spawn(ctx_, c.exchange(reqs[i], Clock::now() + timeout), [&, i](std::exception_ptr e, H2Result r) {
                if (e) std::rethrow_exception(e);
                out[i].emplace(std::move(r));
                --left;
            });
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        std::vector<H2Result> results;
        for (auto& r : out) results.push_back(std::move(*r));
        return results;
    }

    // Declared first, so it is destroyed after the other members; connections held by a test body
    // are gone before that.
    asio::io_context ctx_{1};
    std::shared_ptr<TlsContext> tls_ = trusting_test_ca();
    TlsSessionCache cache_;
    std::string authority_ = "127.0.0.1";
};

TEST_F(H2Test, CertificateChecks) {
    struct Case {
        const char* name;
        TestCert cert;
        std::string host;
        bool trust_ca;
        std::string cause;  // empty: the handshake succeeds
    };
    // The WrongHost certificate is tried by address and by name because the two checks report
    // different causes.
    const Case cases[] = {
        {"good by address", TestCert::Good, "127.0.0.1", true, ""},
        {"good by name", TestCert::Good, "localhost", true, ""},
        {"CA not trusted", TestCert::Good, "127.0.0.1", false,
         "certificate verify failed: unable to get local issuer certificate"},
        {"self-signed", TestCert::SelfSigned, "127.0.0.1", true, "certificate verify failed: self-signed certificate"},
        {"other address", TestCert::WrongHost, "127.0.0.1", true, "certificate verify failed: IP address mismatch"},
        {"other name", TestCert::WrongHost, "localhost", true, "certificate verify failed: hostname mismatch"},
        {"expired", TestCert::Expired, "127.0.0.1", true, "certificate verify failed: certificate has expired"},
    };
    // Built without the extra CA file, so the chain of the Good certificate ends at an issuer this
    // context does not know.
    auto built = TlsContext::build();
    ASSERT_TRUE(built);
    auto system_only = *built;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .cert = c.cert}};
        // No session cache is passed: a resumed TLS session skips the certificate, and these cases
        // need it presented and checked.
        auto r = dial(target(up, c.host), c.trust_ca ? *tls_ : *system_only);
        if (c.cause.empty()) {
            ASSERT_TRUE(r) << r.error().cause;
            EXPECT_EQ(r->alpn, Alpn::H2);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().cause, c.cause);
        }
    }
}

TEST_F(H2Test, SslCertFileNamesAPrivateCa) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    const char* saved = std::getenv("SSL_CERT_FILE");
    // Copied into a string, since the pointer from getenv may stop being valid once setenv
    // replaces the value.
    const std::optional<std::string> old = saved ? std::optional<std::string>{saved} : std::nullopt;
    ::setenv("SSL_CERT_FILE", TestPki::get().ca_file().c_str(), 1);
    // The variable is put back before the first assertion, because a failing ASSERT_TRUE returns
    // at once and would leave it changed for later tests. The dial below still has to trust the CA
    // after that, so build must take the setting in.
    auto tls = TlsContext::build();
    if (old) {
        ::setenv("SSL_CERT_FILE", old->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    ASSERT_TRUE(tls);
    auto r = dial(target(up), **tls);
    EXPECT_TRUE(r) << r.error().cause;
}

TEST_F(H2Test, AlpnFallsBackToHttp11AndSessionsResume) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::Tls}};
    auto first = dial(target(up), *tls_, &cache_);
    ASSERT_TRUE(first) << first.error().cause;
    EXPECT_EQ(first->alpn, Alpn::Http11);
    // cache_ is new for each test, so the first dial has no session to offer.
    EXPECT_FALSE(first->resumed);

    // TLS 1.3 tickets come after the handshake: an exchange reads them.
    ScriptedUpstream h2up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto c = connect(h2up);
    ASSERT_TRUE(c);
    ASSERT_TRUE(run(c->exchange(request("/dns-query"), Clock::now() + 3s)));
    // A second connection to the same server while c is still open. It can resume because connect
    // stored its session in the same cache_.
    auto again = dial(target(h2up), *tls_, &cache_);
    ASSERT_TRUE(again) << again.error().cause;
    EXPECT_TRUE(again->resumed);
}

TEST_F(H2Test, RequestCarriesExactlyTheseHeaders) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto c = connect(up);
    ASSERT_TRUE(c);
    auto req = request("/dns-query?x=1");
    req.authorization = "Basic dTpw";
    auto r = run(c->exchange(req, Clock::now() + 3s));
    ASSERT_TRUE(r) << r.error().cause;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, testing::make_echo_answer(k_query));

    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].protocol, "HTTP/2");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Compares the whole list, so an extra, missing or reordered header fails the test. HTTP/2
    // requires the pseudo-headers, those starting with a colon, to come before the others.
    EXPECT_EQ(reqs[0].headers, (Fields{{":method", "POST"},
                                       {":scheme", "https"},
                                       {":authority", "127.0.0.1"},
                                       {":path", "/dns-query?x=1"},
                                       {"content-type", "application/dns-message"},
                                       {"accept", "application/dns-message"},
                                       {"content-length", std::to_string(k_query.size())},
                                       {"authorization", "Basic dTpw"}}));
    EXPECT_EQ(reqs[0].body, std::string(k_query.begin(), k_query.end()));
}

TEST_F(H2Test, StreamsShareOneConnection) {
    struct Case {
        const char* name;
        std::uint32_t max_streams;
        std::size_t exchanges;
    };
    // With a limit of 1, eight exchanges have to take turns: one is on the wire and the others
    // wait inside the client instead of failing or opening a second connection.
    for (const Case& k : {Case{"64 at once", 100, 64}, Case{"queued behind a limit of 1", 1, 8}}) {
        SCOPED_TRACE(k.name);
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .h2_max_concurrent_streams = k.max_streams}};
        auto c = connect(up);
        ASSERT_TRUE(c);
        // The server's limit is already known when start has returned, before any exchange is
        // made.
        EXPECT_EQ(c->max_streams(), k.max_streams);
        for (auto& r : concurrently(*c, std::vector<std::string>(k.exchanges, "/dns-query"))) {
            ASSERT_TRUE(r) << r.error().cause;
        }
        EXPECT_EQ(up.connections(), 1u);
        EXPECT_EQ(up.request_count(), k.exchanges);
        EXPECT_TRUE(c->open());
        // Finished streams must give their slots back, or a connection would slowly use up its
        // limit.
        EXPECT_EQ(c->active(), 0u);
    }
}

TEST_F(H2Test, AnswerBodyBound) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    // The two sizes sit on either side of the bound: 65535 bytes is accepted and 65536, one more,
    // is refused.
    up.set("/max", {.body = std::string(65535, 'x')});
    up.set("/over", {.body = std::string(65536, 'x')});
    auto c = connect(up);
    ASSERT_TRUE(c);
    auto results = concurrently(*c, {"/max", "/over", "/max"});
    ASSERT_TRUE(results[0]) << results[0].error().cause;
    EXPECT_EQ(results[0]->body.size(), 65535u);
    ASSERT_FALSE(results[1]);
    // The head had arrived before the body grew too long, which sets this apart from a failure
    // with no answer at all.
    EXPECT_TRUE(results[1].error().after_head);
    EXPECT_EQ(results[1].error().cause, "answer body over 65535 bytes");
    EXPECT_TRUE(results[2]);
    EXPECT_TRUE(c->open());
}

// How each way a stream can fail is reported, and that it costs no other stream.
TEST_F(H2Test, FailuresStayWithTheirStream) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    up.set("/reset", {.reset_stream = true});
    up.set("/silent", {.silent = true});
    auto c = connect(up);
    ASSERT_TRUE(c);
    // The 300 ms deadline applies to all three, but only the silent stream should reach it.
    auto results = concurrently(*c, {"/reset", "/silent", "/dns-query"}, 300ms);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().cause, "stream reset by server (INTERNAL_ERROR)");
    // A reset with INTERNAL_ERROR does not say that the server left the request alone, so it must
    // not be reported as unprocessed. The same goes for the timeout below: silence proves nothing.
    EXPECT_FALSE(results[0].error().unprocessed);
    ASSERT_FALSE(results[1]);
    EXPECT_TRUE(results[1].error().timed_out);
    EXPECT_FALSE(results[1].error().unprocessed);
    EXPECT_TRUE(results[2]);
    // The timed-out stream was reset; the connection carries on.
    EXPECT_TRUE(c->open());
    EXPECT_TRUE(run(c->exchange(request("/dns-query"), Clock::now() + 3s)));
    EXPECT_EQ(up.connections(), 1u);
}

TEST_F(H2Test, GoawayFailsOnlyTheStreamsAboveItsLastStreamId) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    // The delay keeps the first stream unanswered for 100 ms, time for the other five requests to
    // be under way when the GOAWAY comes.
    up.set("/goaway", {.delay_head = 100ms, .goaway = true});
    auto c = connect(up);
    ASSERT_TRUE(c);
    auto results = concurrently(*c, std::vector<std::string>(6, "/goaway"));
    ASSERT_TRUE(results[0]) << results[0].error().cause;  // stream 1, at the last-stream-id: finished
    // Client streams take odd ids in order of issue, so results 1 to 5 are streams 3 to 11, all
    // above the last id of 1. HTTP/2 guarantees that the server did not act on those, hence
    // unprocessed.
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().cause, "GOAWAY from server");
        EXPECT_TRUE(results[i].error().unprocessed);
    }
    // After a GOAWAY the connection takes no new streams, even though stream 1 was allowed to
    // finish on it.
    EXPECT_FALSE(c->open());
}

TEST_F(H2Test, BrokenOrIdleClosedConnections) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .idle_close = 150ms}};
    up.set("/close", {.close_without_answer = true});
    auto c = connect(up);
    ASSERT_TRUE(c);
    auto broken = run(c->exchange(request("/close"), Clock::now() + 3s));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().unprocessed);  // no byte of an answer: safe to retry
    EXPECT_EQ(broken.error().cause, "connection closed by server");
    EXPECT_TRUE(c->closed());

    // A server that closes an idle connection is noticed while it is idle.
    auto idle = connect(up);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(run(idle->exchange(request("/dns-query"), Clock::now() + 3s)));
    // Turns the loop in short steps, as the close is seen only while it runs. The wait ends as
    // soon as the close is noticed and is capped at 50 steps of 20 ms, about 1 s against the
    // server's 150 ms.
    for (int i = 0; i < 50 && !idle->closed(); ++i) run_for(20ms);
    EXPECT_TRUE(idle->closed());
    EXPECT_FALSE(idle->open());
}

TEST_F(H2Test, OurIdleTimeoutSendsGoaway) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto c = connect(up, H2Options{.idle_timeout = 100ms});
    ASSERT_TRUE(c);
    ASSERT_TRUE(run(c->exchange(request("/dns-query"), Clock::now() + 3s)));
    // The idle timer also needs a running loop. It is due after 100 ms, well within the cap of
    // about 1 s.
    for (int i = 0; i < 50 && !c->closed(); ++i) run_for(20ms);
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(c->close_cause(), "closed while idle");
}

TEST_F(H2Test, DialCauses) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    testing::ConnectProxy proxy;
    testing::ConnectProxy refusing{{.status = 407}};
    testing::ConnectProxy closing{{.close_without_answer = true}};
    // Port 0 lets the system pick a free port. The acceptor is closed when the lambda returns, so
    // nothing listens there and a connect is refused.
    const std::uint16_t closed_port = [] {
        asio::io_context ctx;
        asio::ip::tcp::acceptor a{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
        return a.local_endpoint().port();
    }();
    struct Case {
        const char* name;
        DialTarget target;
        std::string cause;
    };
    // A connect that fails on the way to the proxy carries the prefix "proxy: ", which tells it
    // from the same error on a direct dial in the first case.
    const Case cases[] = {
        {"refused", {.host = "127.0.0.1", .port = closed_port}, "Connection refused (os error 111)"},
        {"through a proxy",
         {.host = "127.0.0.1", .port = up.port(), .proxy_host = "127.0.0.1", .proxy_port = proxy.port(),
          .proxy_authorization = "Basic cDpx"},
         ""},
        {"proxy refuses",
         {.host = "127.0.0.1", .port = up.port(), .proxy_host = "127.0.0.1", .proxy_port = refusing.port()},
         "proxy answered CONNECT with 407"},
        {"proxy closes",
         {.host = "127.0.0.1", .port = up.port(), .proxy_host = "127.0.0.1", .proxy_port = closing.port()},
         "proxy closed the connection"},
        {"proxy refused", {.host = "127.0.0.1", .port = up.port(), .proxy_host = "127.0.0.1", .proxy_port = closed_port},
         "proxy: Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dial(c.target, *tls_);
        if (c.cause.empty()) {
            ASSERT_TRUE(r) << r.error().cause;
            EXPECT_EQ(r->alpn, Alpn::H2);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().cause, c.cause);
        }
    }
    const auto heads = proxy.heads();
    // Just one case goes through this proxy; the others use refusing, closing or a closed port.
    // One head also means that the dial sent a single CONNECT.
    ASSERT_EQ(heads.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(up.port());
    // The whole head is compared byte for byte. Both the request line and Host name the origin
    // with its port, not the proxy.
    EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nProxy-Authorization: Basic cDpx\r\n\r\n");
}

// Many exchanges that start together on an empty pool open one connection
// between them; an origin that picks HTTP/1.1 is handed back as such; a dial
// that fails fails everyone who waited for it.
TEST_F(H2Test, PoolOpensOneConnectionPerOrigin) {
    ScriptedUpstream h2up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    ScriptedUpstream h1up{ScriptedUpstreamOptions{.transport = Transport::Tls}};
    const std::uint16_t closed_port = [] {
        asio::io_context ctx;
        asio::ip::tcp::acceptor a{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
        return a.local_endpoint().port();
    }();
    struct Case {
        const char* name;
        std::uint16_t port;
        // Each row adds up to 16. For HTTP/1.1 one exchange receives the connection that was
        // dialed, and the other 15 learn the protocol without getting a connection.
        std::size_t h2, http1, failed, told_http1;  // outcomes of the 16 exchanges
    };
    const Case cases[] = {
        {"HTTP/2", h2up.port(), 16, 0, 0, 0},
        {"HTTP/1.1", h1up.port(), 0, 1, 0, 15},
        {"refused", closed_port, 0, 0, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool for each case, so the 16 exchanges find it empty and none benefits from an
        // earlier case.
        H2Pool pool{tls_, {}};
        const std::string origin = "127.0.0.1:" + std::to_string(c.port);
        const DialTarget t{.host = "127.0.0.1", .port = c.port};
        std::size_t h2 = 0, http1 = 0, failed = 0, told = 0, left = 16;
        for (int i = 0; i < 16; ++i) {
            // The lambda itself is passed, not its result: co_spawn then keeps the closure alive
            // as long as the coroutine. The counters it refers to outlive it because the loop
            // below runs until left is 0.
            asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
                auto lease = co_await pool.acquire(origin, t, limits());
                if (lease.h2) {
                    auto r = co_await lease.h2->exchange(request("/dns-query"), Clock::now() + 3s);
                    if (r) ++h2;
                } else if (lease.http1) {
                    ++http1;
                } else if (!lease.failure.empty()) {
                    EXPECT_EQ(lease.failure, "Connection refused (os error 111)");
                    ++failed;
                } else {
                    // No connection and no failure: the lease merely says that the origin speaks
                    // HTTP/1.1.
                    ++told;
                }
                --left;
            }, asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        EXPECT_EQ(h2, c.h2);
        EXPECT_EQ(http1, c.http1);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(told, c.told_http1);
        // The pool has to remember the origin's protocol after the leases are gone, and must not
        // take a refused dial for HTTP/1.1.
        EXPECT_EQ(pool.speaks_http1(origin), c.http1 > 0);
    }
    // Checked on the server's side: the 16 requests arrived over a single connection, so no spare
    // one was dialed and dropped.
    EXPECT_EQ(h2up.connections(), 1u);
    EXPECT_EQ(h2up.request_count(), 16u);
}

}  // namespace
}  // namespace zelvane::upstream::test
