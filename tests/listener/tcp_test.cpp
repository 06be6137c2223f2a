// The TCP listener on loopback against the scripted upstream, with raw clients
// for framing faults.
#include "harness.hpp"

#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zelvane::testing {
namespace {

const Bytes k_framed_fixed_servfail{0x00, 0x0c, 0x00, 0x00, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0};

class TcpListener : public ::testing::Test {
protected:
    void SetUp() override {
        captured_log::install();
        captured_log::clear();
    }
    ScriptedUpstream upstream_;
};

TEST_F(TcpListener, AnswersOneFramedQueryAndCloses) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes first = make_query(0x0a0a, "one.example");
    const Bytes second = make_query(0x0b0b, "two.example");
    TcpClient client{listeners.port()};
    Bytes both = framed(first);
    const Bytes more = framed(second);
    both.insert(both.end(), more.begin(), more.end());
    client.send(both);  // back to back in one segment
    auto reply = client.read_to_end();
    ASSERT_TRUE(reply) << "the server must close after one answer";
    EXPECT_EQ(*reply, framed(make_echo_answer(first)));
    EXPECT_EQ(upstream_.request_count(), 1u);
    const auto log = captured_log::text();
    EXPECT_NE(log.find(fmt::format("DEBUG zelvane::dns::listener: received TCP DNS query from=127.0.0.1:{} bytes={}\n",
                                   client.local_port(), first.size())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DNS query forwarded query=one.example. qtype=A bytes="), std::string::npos) << log;
}

TEST_F(TcpListener, EmptyQueryGetsTheFramedFixedServfail) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    TcpClient client{listeners.port()};
    client.send(Bytes{0x00, 0x00});
    auto reply = client.read_to_end();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, k_framed_fixed_servfail);
    EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(TcpListener, PeerClosingEarlyEndsWithEarlyEof) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes cases[] = {{0x00}, {0x00, 0x05, 0x01, 0x02, 0x03}};
    for (const auto& sent : cases) {
        captured_log::clear();
        TcpClient client{listeners.port()};
        client.send(sent);
        client.shutdown_send();
        auto reply = client.read_to_end();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->empty()) << "no reply after a failed read";
        EXPECT_TRUE(captured_log::wait_for(
            fmt::format("DEBUG zelvane::dns::listener: TCP connection error error=early eof from=127.0.0.1:{}\n",
                        client.local_port())))
            << captured_log::text();
    }
    EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(TcpListener, QueryNotDeliveredInTimeClosesTheConnection) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}, .options = {.tcp_query_timeout = 300ms}},
                        free_port()};
    TcpClient client{listeners.port()};
    const auto start = std::chrono::steady_clock::now();
    client.send(Bytes{0x00, 0x20, 0x12});  // the prefix and a byte; the rest never comes
    auto reply = client.read_to_end(5s);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply) << "still open";
    EXPECT_TRUE(reply->empty());
    EXPECT_GE(waited, 250ms);
    EXPECT_TRUE(captured_log::wait_for(fmt::format(
        "DEBUG zelvane::dns::listener: TCP connection error error=timed out waiting for the whole query "
        "from=127.0.0.1:{}\n",
        client.local_port())))
        << captured_log::text();
}

TEST_F(TcpListener, AnswerTooLongToFrameBecomesServfail) {
    upstream_.set("/dns-query", body_script(std::string(70'000, 'x')));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes query = make_query(0x5150, "huge.example");
    TcpClient client{listeners.port()};
    client.send(framed(query));
    auto reply = client.read_to_end();
    ASSERT_TRUE(reply);
    Bytes servfail = query;
    servfail[2] = 0x81;
    servfail[3] = 0x82;
    EXPECT_EQ(*reply, framed(servfail));
    // Longer than any DNS message: the upstream client already refuses it.
    EXPECT_TRUE(captured_log::wait_for(" WARN zelvane::upstream::doh_client: resolver failed, trying next "
                                       "resolver=local error=HTTP error from upstream local: error decoding response "
                                       "body\n"));
}

// Slow (about 1 s): one upstream answer is held back on purpose.
TEST_F(TcpListener, SlowUpstreamForOneClientDoesNotDelayAnother) {
    upstream_.set("/slow", delay_script(1000ms));
    Listeners listeners{{.resolvers = {{"slow", upstream_.url("/slow")}, {"fast", upstream_.url("/fast")}}},
                        free_port()};
    TcpClient first{listeners.port()};
    TcpClient second{listeners.port()};
    first.send(framed(make_query(1, "slow.example")));
    for (int i = 0; i < 200 && upstream_.request_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    second.send(framed(make_query(2, "fast.example")));
    auto fast = second.read_to_end(500ms);
    ASSERT_TRUE(fast) << "the second connection waited behind the first";
    EXPECT_EQ(*fast, framed(make_echo_answer(make_query(2, "fast.example"))));
    EXPECT_TRUE(first.read_to_end(3s));
}

}  // namespace
}  // namespace zelvane::testing
