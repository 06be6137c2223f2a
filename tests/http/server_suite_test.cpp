// What the HTTP server promises whichever protocol a connection speaks, run
// over HTTP/1.1 and HTTP/2 (h2c with prior knowledge) on the same port: the
// limits, the deadlines, a failing service and the graceful stop. What only
// one protocol has stays in server_test.cpp and h2_server_test.cpp.
#include "core/log.hpp"
#include "helpers.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::http {
namespace {

using namespace std::chrono_literals;
using test_server::Client;
using test_server::expect_serves;
using test_server::Fields;
using test_server::Protocol;
using test_server::Server;
namespace log_capture = test::log_capture;

class ServerOverBoth : public ::testing::TestWithParam<Protocol> {
protected:
    Protocol protocol() const { return GetParam(); }
    bool h2() const { return GetParam() == Protocol::Http2; }
    Client connect(const Server& server) const { return Client{GetParam(), server.port()}; }
};

// A head over a limit gets its status as HTTP/1.1's answer or HTTP/2's
// stream answer, and a body over the limit reaches the service as such
// (before any of it is read when its length says so).
TEST_P(ServerOverBoth, HeadAndBodyLimitsAnswerAlike) {
    ServerOptions options;
    options.body_limit = 100;
    options.max_fields = 5;
    options.target_limit = 200;
    options.head_limit = 4096;
    Server server{options};
    Fields six;
    for (int i = 0; i < 6; ++i) six.emplace_back("x-f" + std::to_string(i), "v");
    const struct {
        const char* name;
        std::string method, path, body;
        Fields fields;
        int status;
        std::string body_starts;
    } cases[] = {
        {"within limits", "POST", "/ok", std::string(100, 'a'), {}, 200, "POST /ok body=100 status=0"},
        {"body over the limit", "POST", "/big-body", std::string(101, 'a'), {}, 200, "POST /big-body body=0 status=1"},
        {"content-length within the limit",
         "POST",
         "/cl",
         "abc",
         {{"content-length", "3"}},
         200,
         "POST /cl body=3 status=0"},
        {"too many fields", "GET", "/f", "", six, 431, ""},
        {"target too long", "GET", "/" + std::string(200, 't'), "", {}, 414, ""},
        {"head too large", "GET", "/h", "", {{"x-big", std::string(5000, 'h')}}, 431, ""},
    };
    // HTTP/2 answers each on a stream of one connection; HTTP/1.1 closes
    // after an error answer, so each case has a connection of its own.
    std::optional<Client> shared;
    if (h2()) shared.emplace(connect(server));
    for (const auto& k : cases) {
        std::optional<Client> own;
        Client& c = h2() ? *shared : own.emplace(connect(server));
        const auto a = c.answer(c.ask(k.method, k.path, k.body, k.fields));
        ASSERT_TRUE(a) << k.name;
        EXPECT_EQ(a->status, k.status) << k.name;
        EXPECT_EQ(a->body.substr(0, k.body_starts.size()), k.body_starts) << k.name;
    }
    Client& c = h2() ? *shared : shared.emplace(connect(server));
    const auto early = c.answer(c.ask_head_only("POST", "/early", {{"content-length", "5000"}}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->body, "POST /early body=0 status=1 host=localhost");
    expect_serves(server, "after the limits");
}

// HTTP/1.1 closes the connection, HTTP/2 resets the stream and serves the
// connection's others; the failure is logged and the server serves on.
TEST_P(ServerOverBoth, AThrowingServiceEndsOnlyItsOwnExchange) {
    log_capture::install("http_server=debug");
    Server server;
    Client c = connect(server);
    const int thrown = c.ask("GET", "/throw");
    if (h2()) {
        const int fine = c.ask("GET", "/fine");
        const auto a = c.answer(thrown);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->reset, NGHTTP2_INTERNAL_ERROR);
        const auto f = c.answer(fine);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, 200);
    } else {
        EXPECT_FALSE(c.answer(thrown, 3s));
        EXPECT_TRUE(c.ends_within(1s));
    }
    expect_serves(server, "throw");
    // Logged on the throwing connection's worker, which may come after the
    // close and after another worker served the next request.
    const std::string task = h2() ? "HTTP/2 stream" : "HTTP connection";
    EXPECT_TRUE(log_capture::wait_for("task failed task=" + task + " error=handler blew up")) << log_capture::text();
}

// Loopback socket buffers hold a few MiB; eight 4 MiB answers cannot all fit
// while the client reads nothing. The connection is closed (over HTTP/1.1 it
// would otherwise stay open for more), and others are served meanwhile.
TEST_P(ServerOverBoth, AClientThatDoesNotReadIsClosedAfterTheSendTimeout) {
    ServerOptions options;
    options.send_timeout = 500ms;
    Server server{options};
    Client c = connect(server);
    c.open_windows();
    for (int i = 0; i < 8; ++i) c.ask("GET", "/big");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    expect_serves(server, "while one client does not read");
    EXPECT_TRUE(c.ends_within(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// With no request under way for the header timeout a connection is closed,
// over HTTP/2 after GOAWAY.
TEST_P(ServerOverBoth, AnIdleConnectionIsClosedAfterTheHeaderTimeout) {
    ServerOptions options;
    options.header_timeout = 300ms;
    Server server{options};
    Client c = connect(server);
    ASSERT_TRUE(c.answer(c.ask("GET", "/once")));
    EXPECT_TRUE(c.ends_within(2s));
    if (h2()) {
        EXPECT_EQ(c.goaway_code(), NGHTTP2_NO_ERROR);
    }
}

// Labelled slow-ish: about half a second of real waiting.
TEST_P(ServerOverBoth, StopClosesIdleConnectionsAndLetsRequestsInProgressFinish) {
    log_capture::install("http_server=trace");
    Server server;
    Client idle = connect(server);
    ASSERT_TRUE(idle.answer(idle.ask("GET", "/warm")));
    // HTTP/2 runs several requests at once on a connection; all finish.
    Client busy = connect(server);
    std::vector<int> slow{busy.ask("GET", "/slow")};
    if (h2()) slow.push_back(busy.ask("GET", "/slow"));
    std::this_thread::sleep_for(100ms);

    const auto stop_at = std::chrono::steady_clock::now();
    server.stop();
    // HTTP/2 sends GOAWAY first; the close follows at once.
    const auto idle_within = h2() ? 1500ms : 300ms;
    EXPECT_TRUE(idle.ends_within(idle_within));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, idle_within);
    if (h2()) {
        EXPECT_TRUE(idle.told_last());
    }

    // New connections are refused once the listening socket is closed.
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
        Client late = connect(server);
        refused = !late.connected();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(server.done());

    for (const int n : slow) {
        const auto a = busy.answer(n);
        ASSERT_TRUE(a) << n;
        EXPECT_EQ(a->body, "slow") << n;
    }
    EXPECT_TRUE(busy.told_last());
    if (h2()) {
        EXPECT_EQ(busy.goaway_code(), NGHTTP2_NO_ERROR);
    }
    EXPECT_TRUE(busy.ends_within(2s));
    for (int i = 0; i < 300 && !server.done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.done());
    EXPECT_TRUE(server.ok());

    const std::string log = log_capture::text();
    for (const char* event : {"received graceful shutdown signal. Telling tasks to shutdown",
                              "signal received, not accepting new connections",
                              "signal received in task, starting graceful shutdown", "waiting for "}) {
        EXPECT_NE(log.find(event), std::string::npos) << event;
    }
    EXPECT_NE(log.find(" task(s) to finish"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServerOverBoth, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const ::testing::TestParamInfo<Protocol>& param) {
                             return param.param == Protocol::Http2 ? "Http2" : "Http1";
                         });

}  // namespace
}  // namespace zelvane::http
