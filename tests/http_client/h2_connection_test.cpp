// The pieces under the https client, against the scripted upstream over TLS:
// dialing (name checks, ALPN, session resumption, causes, the CONNECT head),
// our idle expiry of an HTTP/2 connection, servers that allow no stream or
// flood frames, answers that break their content-length, and the pool's
// sharing of one dial. The behaviour through the client itself is in
// tests/upstream/https_test.cpp.
#include "http_client/h2_connection.hpp"
#include "connect_proxy.hpp"
#include "helpers.hpp"
#include "http_client/dial.hpp"
#include "http_client/h2_pool.hpp"
#include "run_task.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>

namespace zelvane::http_client::test {
namespace {

using namespace std::chrono_literals;
using zelvane::test::H2Flood;
using zelvane::test::run_task;
using zelvane::test::ScriptedUpstream;
using zelvane::test::ScriptedUpstreamOptions;
using zelvane::test::TestCert;
using zelvane::test::TestPki;
using zelvane::test::Transport;

const Bytes k_query = zelvane::test::make_query(0x4242, "example.com");

class H2Test : public ::testing::Test {
protected:
    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_task(ctx_, std::move(task));
    }
    // Runs the loop for a while (idle connections reading in the background).
    void run_for(std::chrono::milliseconds d) {
        ctx_.restart();
        ctx_.run_for(d);
    }

    static std::shared_ptr<TlsContext> trusting_test_ca() {
        auto built = TlsContext::build({.extra_ca_file = TestPki::get().ca_file()});
        return *built;
    }
    static DialTarget target(const ScriptedUpstream& up, std::string host = "127.0.0.1") {
        return DialTarget{.host = std::move(host), .port = up.port()};
    }
    static DialLimits limits() { return {Clock::now() + 3s, 3000ms}; }

    boost::system::result<TlsConnection, Failure> dial(const DialTarget& t, TlsContext& tls,
                                                       TlsSessionCache* cache = nullptr) {
        std::optional<boost::system::result<TlsConnection, Failure>> out;
        run([&]() -> asio::awaitable<bool> {
            out.emplace(co_await dial_tls(t, limits(), tls, cache));
            co_return true;
        }());
        return std::move(*out);
    }

    std::shared_ptr<H2Connection> connect(const ScriptedUpstream& up, H2Options options = {}) {
        auto c = dial(target(up), *tls_, &cache_);
        EXPECT_TRUE(c) << c.error().cause;
        if (!c) return nullptr;
        EXPECT_EQ(c->alpn, Alpn::H2);
        auto h2 = H2Connection::make(std::move(c->stream), options);
        const auto started = run(h2->start(Clock::now() + 3s));
        EXPECT_TRUE(started) << started.error().cause;
        return h2;
    }

    // `n` exchanges at once on `c`, each bounded by `within` from now.
    std::vector<H2Result> exchange_all(H2Connection& c, int n, std::chrono::milliseconds within,
                                       std::string_view path = "/dns-query") {
        std::vector<std::optional<H2Result>> out(n);
        int left = n;
        const auto deadline = Clock::now() + within;
        for (int i = 0; i < n; ++i) {
            asio::co_spawn(
                ctx_,
                [&, i]() -> asio::awaitable<void> {
                    out[i].emplace(co_await c.exchange(request(path), deadline));
                    --left;
                },
                asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        std::vector<H2Result> results;
        for (auto& r : out) results.push_back(std::move(r.value()));
        return results;
    }

    // Runs the loop until `c` is closed, for 3 s at most.
    void run_until_closed(const H2Connection& c) {
        for (int i = 0; i < 150 && !c.closed(); ++i) run_for(20ms);
    }

    H2Request request(std::string_view path) {
        return H2Request{.post = true,
                         .authority = authority_,
                         .path = path,
                         .content_type = "application/dns-message",
                         .accept = "application/dns-message",
                         .authorization = {},
                         .body = k_query};
    }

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
    const Case cases[] = {
        {"good by address", TestCert::Good, "127.0.0.1", true, ""},
        {"good by name", TestCert::Good, "localhost", true, ""},
        {"CA not trusted", TestCert::Good, "127.0.0.1", false,
         "certificate verify failed: unable to get local issuer certificate"},
        {"other name", TestCert::WrongHost, "localhost", true, "certificate verify failed: hostname mismatch"},
    };
    auto built = TlsContext::build();
    ASSERT_TRUE(built);
    auto system_only = *built;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .cert = c.cert}};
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

TEST_F(H2Test, AlpnFallsBackToHttp11AndSessionsResume) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::Tls}};
    auto first = dial(target(up), *tls_, &cache_);
    ASSERT_TRUE(first) << first.error().cause;
    EXPECT_EQ(first->alpn, Alpn::Http11);
    EXPECT_FALSE(first->resumed);

    // TLS 1.3 tickets come after the handshake: an exchange reads them.
    ScriptedUpstream h2up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto c = connect(h2up);
    ASSERT_TRUE(c);
    ASSERT_TRUE(run(c->exchange(request("/dns-query"), Clock::now() + 3s)));
    auto again = dial(target(h2up), *tls_, &cache_);
    ASSERT_TRUE(again) << again.error().cause;
    EXPECT_TRUE(again->resumed);
}

TEST_F(H2Test, OurIdleTimeoutSendsGoaway) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto c = connect(up, H2Options{.idle_timeout = 100ms});
    ASSERT_TRUE(c);
    ASSERT_TRUE(run(c->exchange(request("/dns-query"), Clock::now() + 3s)));
    for (int i = 0; i < 50 && !c->closed(); ++i) run_for(20ms);
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(c->close_cause(), "closed while idle");
}

// A server that allows no stream (SETTINGS_MAX_CONCURRENT_STREAMS 0) holds
// nothing of ours: each exchange leaves every queue at its deadline, and once
// requests have waited the stall timeout without a stream the connection is
// closed with the cause, failing them (counted against the resolver, never
// sent again). The next server is served.
TEST_F(H2Test, ServerThatAllowsNoStreamIsLeft) {
    zelvane::test::log_capture::install("trace");
    zelvane::test::log_capture::clear();
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .h2_max_concurrent_streams = 0}};
    auto c = connect(up, H2Options{.stall_timeout = 1000ms});
    ASSERT_TRUE(c);

    auto began = Clock::now();
    for (const auto& r : exchange_all(*c, 200, 200ms)) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().timed_out);
        EXPECT_EQ(r.error().kind, FailureKind::TotalTimeoutWithoutAnswer);
    }
    EXPECT_LT(Clock::now() - began, 1s);
    EXPECT_EQ(c->exchanges_held(), 0u);
    EXPECT_EQ(c->frames_queued(), 0u);
    EXPECT_FALSE(c->closed());

    const std::string cause = "server allowed no stream for 1 s (SETTINGS_MAX_CONCURRENT_STREAMS 0)";
    began = Clock::now();
    for (const auto& r : exchange_all(*c, 200, 5s)) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cause, cause);
        EXPECT_EQ(r.error().code, Failure::Code::Send);
        EXPECT_EQ(r.error().kind, FailureKind::Ordinary);
        EXPECT_FALSE(r.error().timed_out);
    }
    EXPECT_LT(Clock::now() - began, 2s);
    run_until_closed(*c);
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(c->close_cause(), cause);
    EXPECT_EQ(c->exchanges_held(), 0u);
    EXPECT_EQ(zelvane::test::log_capture::lines_with(
                  {" WARN ", "closing HTTP/2 connection", "peer=127.0.0.1:" + std::to_string(up.port()), cause})
                  .size(),
              1u);
    for (int i = 0; i < 50 && up.open_connections() > 0; ++i) run_for(20ms);
    EXPECT_EQ(up.open_connections(), 0u);

    ScriptedUpstream good{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto next = connect(good);
    ASSERT_TRUE(next);
    EXPECT_TRUE(run(next->exchange(request("/dns-query"), Clock::now() + 3s)));
}

// Frames that move no exchange along, without end: the connection is closed
// within a second or so with the cause, its exchange failed with it, and a
// fresh connection to the same server, on a path it answers, is served.
TEST_F(H2Test, FloodsCloseTheConnection) {
    struct Case {
        H2Flood flood;
        std::string name;
    };
    const Case cases[] = {
        {H2Flood::WindowUpdate, "WINDOW_UPDATE"}, {H2Flood::Ping, "PING"},         {H2Flood::Settings, "SETTINGS"},
        {H2Flood::EmptyData, "empty DATA"},       {H2Flood::Priority, "PRIORITY"}, {H2Flood::UnknownType, "type 0xfa"},
    };
    zelvane::test::log_capture::install("trace");
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        zelvane::test::log_capture::clear();
        up.set("/flood", {.flood = k.flood});
        auto c = connect(up);
        ASSERT_TRUE(c);
        const auto began = Clock::now();
        auto r = run(c->exchange(request("/flood"), Clock::now() + 5s));
        ASSERT_FALSE(r);
        const std::string cause = "HTTP/2 flood: more than 500 frames without progress in 1 s (" + k.name + ")";
        EXPECT_EQ(r.error().cause, cause);
        EXPECT_EQ(r.error().kind, FailureKind::Ordinary);
        EXPECT_NE(r.error().code, Failure::Code::Unprocessed);
        EXPECT_LT(Clock::now() - began, 2s);
        run_until_closed(*c);
        EXPECT_EQ(c->close_cause(), cause);
        EXPECT_EQ(c->exchanges_held(), 0u);
        EXPECT_EQ(zelvane::test::log_capture::lines_with({" WARN ", "closing HTTP/2 connection", cause}).size(), 1u);

        auto fresh = connect(up);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(run(fresh->exchange(request("/dns-query"), Clock::now() + 3s)));
    }
}

// nghttp2 resets a stream whose DATA breaks its content-length; the cause
// says that we did, and why. The connection serves on.
TEST_F(H2Test, AnswersAgainstTheirContentLengthAreResetByUs) {
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::string cause;
    };
    const Case cases[] = {
        {"longer", 5, "answer body longer than its content-length (we reset the stream)"},
        {"shorter", 500, "answer body shorter than its content-length (we reset the stream)"},
    };
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    auto c = connect(up);
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        up.set("/odd", {.body = std::string(50, 'x'), .h2_content_length = k.announced});
        auto r = run(c->exchange(request("/odd"), Clock::now() + 3s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cause, k.cause);
        EXPECT_EQ(r.error().code, Failure::Code::Body);
        EXPECT_TRUE(run(c->exchange(request("/dns-query"), Clock::now() + 3s)));
    }
    EXPECT_EQ(up.connections(), 1u);
}

TEST_F(H2Test, DialCauses) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    zelvane::test::ConnectProxy proxy;
    const std::uint16_t closed_port = zelvane::test::free_port();
    struct Case {
        const char* name;
        DialTarget target;
        std::string cause;
    };
    const Case cases[] = {
        {"refused", {.host = "127.0.0.1", .port = closed_port}, "Connection refused (os error 111)"},
        {"through a proxy",
         {.host = "127.0.0.1",
          .port = up.port(),
          .proxy_host = "127.0.0.1",
          .proxy_port = proxy.port(),
          .proxy_authorization = "Basic cDpx"},
         ""},
        {"proxy refused",
         {.host = "127.0.0.1", .port = up.port(), .proxy_host = "127.0.0.1", .proxy_port = closed_port},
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
    ASSERT_EQ(heads.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(up.port());
    EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nProxy-Authorization: Basic cDpx\r\n\r\n");
}

// Exchanges that start in one turn of the loop: each request's DATA follows
// its HEADERS before the next stream's HEADERS (servers such as Knot Resolver
// refuse a stream that opens while another's request is incomplete), also
// for the streams held back by the server's stream limit. The third is a GET,
// whose HEADERS end its request.
TEST_F(H2Test, EachRequestIsWholeBeforeTheNextStreamOpens) {
    for (const std::uint32_t limit : {100u, 3u}) {
        SCOPED_TRACE(limit);
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2, .h2_max_concurrent_streams = limit}};
        auto c = connect(up);
        ASSERT_TRUE(c);
        constexpr int k_exchanges = 8;
        int answered = 0, left = k_exchanges;
        std::vector<std::string> expected;
        for (int i = 0; i < k_exchanges; ++i) {
            const bool get = i == 2;
            const int stream = 2 * i + 1;
            expected.push_back("H" + std::to_string(stream));
            if (!get) expected.push_back("D" + std::to_string(stream));
            asio::co_spawn(
                ctx_,
                [&, get]() -> asio::awaitable<void> {
                    H2Request r = request("/dns-query");
                    if (get) {
                        r.post = false;
                        r.path = "/dns-query?dns=QkIBAAABAAAAAAAAB2V4YW1wbGUDY29tAAABAAE";
                        r.body = {};
                    }
                    auto a = co_await c->exchange(r, Clock::now() + 3s);
                    answered += a && a->status == 200;
                    --left;
                },
                asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        EXPECT_EQ(answered, k_exchanges);
        EXPECT_EQ(up.h2_frames(), expected);
    }
}

// Many exchanges that start together on an empty pool open one connection
// between them; an origin that picks HTTP/1.1 is handed back as such; a dial
// that fails fails everyone who waited for it.
TEST_F(H2Test, PoolOpensOneConnectionPerOrigin) {
    ScriptedUpstream h2up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    ScriptedUpstream h1up{ScriptedUpstreamOptions{.transport = Transport::Tls}};
    const std::uint16_t closed_port = zelvane::test::free_port();
    struct Case {
        const char* name;
        std::uint16_t port;
        std::size_t h2, http1, failed, told_http1;  // outcomes of the 16 exchanges
    };
    const Case cases[] = {
        {"HTTP/2", h2up.port(), 16, 0, 0, 0},
        {"HTTP/1.1", h1up.port(), 0, 1, 0, 15},
        {"refused", closed_port, 0, 0, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Pool pool{{}};
        const std::string origin = "127.0.0.1:" + std::to_string(c.port);
        const DialTarget t{.host = "127.0.0.1", .port = c.port};
        std::size_t h2 = 0, http1 = 0, failed = 0, told = 0, left = 16;
        for (int i = 0; i < 16; ++i) {
            asio::co_spawn(
                ctx_,
                [&]() -> asio::awaitable<void> {
                    auto lease = co_await pool.acquire(origin, t, limits(), *tls_);
                    if (auto* open = std::get_if<std::shared_ptr<H2Connection>>(&lease)) {
                        auto r = co_await (*open)->exchange(request("/dns-query"), Clock::now() + 3s);
                        if (r) ++h2;
                    } else if (auto* use_http1 = std::get_if<UseHttp1>(&lease); use_http1 && use_http1->fresh) {
                        ++http1;
                    } else if (auto* failure = std::get_if<Failure>(&lease)) {
                        EXPECT_EQ(failure->cause, "Connection refused (os error 111)");
                        ++failed;
                    } else {
                        ++told;
                    }
                    --left;
                },
                asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        EXPECT_EQ(h2, c.h2);
        EXPECT_EQ(http1, c.http1);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(told, c.told_http1);
        EXPECT_EQ(pool.speaks_http1(origin), c.http1 > 0);
    }
    EXPECT_EQ(h2up.connections(), 1u);
    EXPECT_EQ(h2up.request_count(), 16u);
}

}  // namespace
}  // namespace zelvane::http_client::test
