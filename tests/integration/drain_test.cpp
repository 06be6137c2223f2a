// The orderly stop of the real binary: signals, the drain of the HTTP side,
// and plain DNS answering all along.
#include "../http/raw_client.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// Each test starts the service against a scripted upstream, opens raw HTTP connections, sends a
// signal and then judges the stop from two sides: what the sockets do while the process runs, and
// what its log holds after exit. The order matters, since a request must be known to be pending,
// or a connection idle, before the signal goes out. This helper serves the log checks by counting
// matches; it resumes one character after each hit, so overlapping ones count too.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Slow (about 2 s): the upstream delays the in-flight answer on purpose.
TEST(Drain, SignalLetsTheSlowAnswerThroughWhileIdleConnectionsCloseAndDnsAnswers) {
    ScriptedUpstream up;
    Script slow;
    slow.delay_head = 1500ms;
    up.set("/slow", slow);
    // The HTTP side can listen on port 0 because its real port is read back from the log; the DNS
    // port is chosen beforehand so that the UDP query below knows where to go.
    const std::uint16_t dns_port = free_port();
    // Both sides start their rotation at the fast resolver; the DoH side's
    // second query goes to the slow one.
    ServiceProcess service{make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port),
                                       {{"fast", up.url("/dns-query")}, {"slow", up.url("/slow")}}),
                           "info,http_server=trace"};
    const std::uint16_t port = service.http_port();
    ASSERT_NE(port, 0) << service.output();

    RawClient idle{port};
    ASSERT_TRUE(idle.send(post_request(make_query(1, "fast.example"))));
    auto first = idle.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);

    RawClient busy{port};
    const Bytes slow_query = make_query(2, "slow.example");
    ASSERT_TRUE(busy.send(post_request(slow_query)));
    // The signal must find the second query already at the upstream. This waits up to about 1 s
    // (200 × 5 ms), less than the 1.5 s delay, so the answer is still pending afterwards.
    for (int i = 0; i < 200 && up.request_count() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(up.request_count(), 2u);

    service.signal(SIGINT);
    ASSERT_TRUE(service.wait_for("received SIGINT, shutting down"));
    EXPECT_TRUE(idle.closed_within(500ms));

    bool refused = false;
    // The listener may close slightly after the log line appears, so a connect that still succeeds
    // is retried for about half a second.
    for (int i = 0; i < 50 && !refused; ++i) {
        RawClient late{port};
        refused = !late.connected();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    // Plain DNS is not part of the drain.
    const Bytes dns_q = make_query(3, "during.drain");
    auto reply = udp_query(dns_port, dns_q, 1000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, make_echo_answer(dns_q));

    // A second signal changes nothing: the process keeps waiting.
    service.signal(SIGINT);
    service.signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service.running());

    auto res = busy.read_response(false, 5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Bytes expected = make_echo_answer(slow_query);
    EXPECT_EQ(res->body, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(res->field("connection"), "close");
    EXPECT_TRUE(busy.closed_within(2s));

    // A process killed by SIGINT would report 130 (128 + 2), so 0 shows that it ended by itself.
    EXPECT_EQ(service.wait_exit(5s), 0);
    const std::string out = service.output();
    EXPECT_EQ(count(out, "received SIGINT, shutting down"), 1u);
    EXPECT_EQ(count(out, "received SIGTERM"), 0u);
    EXPECT_NE(out.find(" INFO zelvane: shutdown complete"), std::string::npos);
    EXPECT_LT(out.find("TRACE http_server: received graceful shutdown signal. Telling tasks to shutdown"),
              out.find("TRACE http_server: signal received, not accepting new connections"));
    EXPECT_NE(out.find("TRACE http_server: signal received in task, starting graceful shutdown"), std::string::npos);
    EXPECT_NE(out.find("TRACE http_server: waiting for "), std::string::npos);
    // A missing forwarding line yields npos, the largest value, and fails here; the right side was
    // found above, so the comparison really proves that the answer preceded the end.
    EXPECT_LT(out.find("forwarding upstream response"), out.rfind("shutdown complete"));
}

TEST(Drain, SigtermOnAnIdleServiceStopsAtOnceAndServerTraceStaysOutOfTheServiceFilter) {
    ScriptedUpstream up;
    // This filter names only zelvane, unlike the first test's, which enables http_server
    // explicitly.
    ServiceProcess service{make_config("127.0.0.1:0", "127.0.0.1:0", {{"u", up.url()}}), "zelvane=trace"};
    const std::uint16_t port = service.http_port();
    ASSERT_NE(port, 0) << service.output();
    RawClient c{port};
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n\r\n"));
    // Reading the whole response leaves the connection open but idle, so the drain has no request
    // to wait for.
    ASSERT_TRUE(c.read_response());
    service.signal(SIGTERM);
    EXPECT_TRUE(c.closed_within(2s));
    EXPECT_EQ(service.wait_exit(5s), 0);
    const std::string out = service.output();
    EXPECT_NE(out.find(" INFO zelvane: received SIGTERM, shutting down"), std::string::npos) << out;
    EXPECT_NE(out.find(" INFO zelvane: shutdown complete"), std::string::npos);
    EXPECT_EQ(out.find("http_server"), std::string::npos) << out;
}

}  // namespace
}  // namespace zelvane::test
