// The UDP listener on loopback against the scripted upstream.
#include "harness.hpp"

#include "big_answer_upstream.hpp"
#include "dns/message.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace zelvane::test {
namespace {

// Flags 0x81 0x82 are QR, RD and RA with RCODE 2, and all four counts are zero. The ID is zero
// too, so a reply equal to this carries nothing over from the datagram that caused it.
const Bytes k_fixed_servfail{0x00, 0x00, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0};

// `query` with an OPT record (UDP payload `payload`) padded (RFC 7830) so the
// whole message is `size` bytes.
Bytes with_edns(Bytes query, std::uint16_t payload, std::size_t size = 0) {
    query[11] = 1;  // ARCOUNT
    const std::size_t opt_fixed = 11;
    std::size_t pad = 0;
    if (size > query.size() + opt_fixed + 4) pad = size - query.size() - opt_fixed - 4;
    const std::size_t rdlen = pad > 0 ? pad + 4 : 0;
    const std::uint8_t opt[] = {
        0, 0, 41, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload & 0xff), 0,
        0, 0, 0,  static_cast<std::uint8_t>(rdlen >> 8),   static_cast<std::uint8_t>(rdlen & 0xff)};
    query.insert(query.end(), std::begin(opt), std::end(opt));
    if (pad > 0) {
        const std::uint8_t option[] = {0, 12, static_cast<std::uint8_t>(pad >> 8),
                                       static_cast<std::uint8_t>(pad & 0xff)};
        query.insert(query.end(), std::begin(option), std::end(option));
        query.insert(query.end(), pad, 0);
    }
    return query;
}

// Reads the big-endian message ID; `m` must hold at least two bytes.
std::uint16_t id_of(ByteView m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

// Each test gets its own upstream, so request counts start from zero. As a fixture member it
// outlives the Listeners that a test body creates and that forward to it.
class UdpListener : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture::install_once();
        // Without this, a line logged by an earlier test could satisfy a log check here.
        log_capture::clear();
    }
    ScriptedUpstream upstream_;
};

TEST_F(UdpListener, ForwardsAndLogsTheQuery) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    UdpClient client{listeners.port()};
    const Bytes query = make_query(0x1234, "example.com");
    client.send(query);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    const Bytes answer = make_echo_answer(query);
    EXPECT_EQ(*reply, answer);
    const auto log = log_capture::text();
    EXPECT_NE(log.find(fmt::format("DEBUG zelvane::dns::listener: received UDP DNS query from=127.0.0.1:{} bytes={}",
                                   client.local_port(), query.size())),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find(fmt::format(" INFO zelvane::dns::listener: DNS query forwarded query=example.com. qtype=A bytes={}\n",
                             answer.size())),
        std::string::npos)
        << log;
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body, std::string(query.begin(), query.end()));
}

TEST_F(UdpListener, MalformedAndEmptyDatagramsGetTheFixedServfail) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    Bytes cut_question = make_query(0x7777, "example.com");
    cut_question.resize(cut_question.size() - 3);
    // One or two bytes have no QR bit to read: malformed queries, not responses.
    const Bytes cases[] = {{}, {0xff}, {0x12, 0x34}, {0x12, 0x34, 0x01}, cut_question};
    for (const auto& datagram : cases) {
        log_capture::clear();
        UdpClient client{listeners.port()};
        client.send(datagram);
        auto reply = client.receive();
        ASSERT_TRUE(reply) << datagram.size();
        EXPECT_EQ(*reply, k_fixed_servfail) << datagram.size();
        EXPECT_TRUE(log_capture::wait_for(
            fmt::format("received UDP DNS query from=127.0.0.1:{} bytes={}\n", client.local_port(), datagram.size())));
        EXPECT_TRUE(
            log_capture::wait_for(" WARN zelvane::dns::listener: invalid DNS query error=invalid DNS message: "));
    }
    EXPECT_EQ(upstream_.request_count(), 0u);
}

// A response sent to us (a spoofed source, or another server's reply) is
// neither answered nor forwarded: answering it is how a reflection loop starts.
TEST_F(UdpListener, ResponsesAreDroppedAndTheNextQueryServed) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    Bytes short_response(11, 0);
    short_response[2] = 0x80;
    const Bytes cases[] = {
        make_echo_answer(make_query(0x1111, "reply.example")),
        {0x00, 0x00, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0},  // our own fixed SERVFAIL
        {0x12, 0x34, 0x80},
        short_response,
    };
    for (const auto& response : cases) {
        log_capture::clear();
        upstream_.clear_requests();
        UdpClient client{listeners.port()};
        client.send(response);
        const Bytes query = make_query(0x2222, "next.example");
        client.send(query);
        auto reply = client.receive();
        ASSERT_TRUE(reply) << response.size();
        EXPECT_EQ(*reply, make_echo_answer(query)) << "the first reply answers the query, not the response";
        EXPECT_FALSE(client.receive(200ms)) << "nothing for the response";
        EXPECT_EQ(upstream_.request_count(), 1u) << response.size();
        EXPECT_TRUE(log_capture::wait_for(fmt::format(
            "DEBUG zelvane::dns::listener: dropped incoming DNS response (QR=1) from=127.0.0.1:{} bytes={}\n",
            client.local_port(), response.size())))
            << log_capture::text();
    }
}

TEST_F(UdpListener, LongEdnsQueryIsRelayedWhole) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    UdpClient client{listeners.port()};
    // 700 bytes is past the classic 512-byte UDP limit, so a listener that read no more than 512
    // would cut the query.
    const Bytes query = with_edns(make_query(0x0101, "example.com"), 4096, 700);
    ASSERT_EQ(query.size(), 700u);
    client.send(query);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(id_of(*reply), 0x0101);
    // The low four bits of byte 3 are the RCODE; SERVFAIL would be 2.
    EXPECT_EQ((*reply)[3] & 0x0f, 0) << "not a SERVFAIL";
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body.size(), 700u);
}

TEST_F(UdpListener, AnswerTooLongForTheClientIsTruncated) {
    const Bytes plain = make_query(0x4242, "big.example");
    const Bytes edns = with_edns(make_query(0x4343, "big.example"), 4096);
    // 1400 lies between the two limits under test: above the 512 bytes allowed without EDNS, below
    // the 4096 that the other query advertises.
    const Bytes big_plain = make_padded_answer(plain, 1400);
    const Bytes big_edns = make_padded_answer(edns, 1400);
    upstream_.set("/plain", body_script(std::string(big_plain.begin(), big_plain.end())));
    upstream_.set("/edns", body_script(std::string(big_edns.begin(), big_edns.end())));
    {
        Listeners listeners{{.resolvers = {{"plain", upstream_.url("/plain")}}}, free_port()};
        UdpClient client{listeners.port()};
        client.send(plain);
        auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_LE(reply->size(), 512u);
        EXPECT_EQ(id_of(*reply), 0x4242);
        EXPECT_NE((*reply)[2] & 0x02, 0) << "TC set";
        // Byte 7 is the low byte of ANCOUNT.
        EXPECT_EQ((*reply)[7], 0) << "no answer records";
        EXPECT_EQ(Bytes(reply->begin() + 12, reply->end()), Bytes(plain.begin() + 12, plain.end()))
            << "the query's question, nothing else";
    }
    {
        // Within the client's EDNS payload size the answer goes out unchanged.
        Listeners listeners{{.resolvers = {{"edns", upstream_.url("/edns")}}}, free_port()};
        UdpClient client{listeners.port()};
        client.send(edns);
        auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, big_edns);
    }
}

TEST_F(UdpListener, UpstreamFailureGivesTheQuerysServfail) {
    upstream_.set("/dns-query", status_script(503));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    UdpClient client{listeners.port()};
    const Bytes query = make_query(0xbeef, "fail.example");
    client.send(query);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    // Unlike the fixed SERVFAIL, this one keeps the query's ID and question, so the client can
    // match it; only the two flag bytes differ.
    Bytes expected = query;
    expected[2] = 0x81;  // QR, RD kept
    expected[3] = 0x82;  // RA, SERVFAIL
    EXPECT_EQ(*reply, expected);
    EXPECT_TRUE(log_capture::wait_for(
        "ERROR zelvane::dns::listener: upstream forward failed error=upstream local returned status 503 "
        "query=fail.example.\n"));
}

// Slow (about 1 s). The bound counts datagrams relayed on every worker: with
// two allowed and two held by the slow resolver, the third is read only
// after one of them is answered.
TEST_F(UdpListener, AtTheInFlightBoundReadingWaits) {
    upstream_.set("/slow", delay_script(1000ms));
    // Round robin: the first two queries go to the slow resolvers, the third to the fast one.
    ListenerSetup setup{.resolvers = {{"slow1", upstream_.url("/slow")},
                                      {"slow2", upstream_.url("/slow")},
                                      {"fast", upstream_.url("/fast")}},
                        .options = {.udp_max_in_flight = 2},
                        .workers = 3};
    Listeners listeners{std::move(setup), free_port()};
    UdpClient first{listeners.port()};
    UdpClient second{listeners.port()};
    UdpClient third{listeners.port()};
    first.send(make_query(1, "slow.example"));
    second.send(make_query(2, "slow.example"));
    // Both slots must be taken before the third query is sent, or it could be read at once. The
    // poll gives up after 200 x 5 ms, and the assertion below then stops the test.
    for (int i = 0; i < 200 && upstream_.request_count() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(upstream_.request_count(), 2u);
    third.send(make_query(3, "fast.example"));
    // 500 ms is well inside the 1000 ms hold, and the fast resolver has no delay, so silence here
    // means the datagram has not been relayed.
    EXPECT_FALSE(third.receive(500ms)) << "read past the bound";
    EXPECT_TRUE(first.receive(3s));
    EXPECT_TRUE(second.receive(3s));
    auto late = third.receive(3s);
    ASSERT_TRUE(late) << "the queued datagram is read once a slot is free";
    EXPECT_EQ(id_of(*late), 3);
}

// Relays run on several workers and each sends its own reply: every client
// gets exactly the answers to its own queries, none lost, none crossed over.
// Many at once keep every worker busy, so batches spread over all of them;
// under a bound (a few workers' worth) reading also stops and starts again
// as relays on other threads end.
struct SpreadCase {
    const char* name;
    std::size_t workers;
    std::size_t max_in_flight;
};
void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }

class UdpSpread : public UdpListener, public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(UdpSpread, ConcurrentRepliesReachTheirOwnSenders) {
    // Held briefly so that many relays are in flight on all workers at once.
    upstream_.set("/dns-query", delay_script(20ms));
    ListenerSetup setup{.resolvers = {{"local", upstream_.url()}}, .workers = GetParam().workers};
    setup.options.udp_max_in_flight = GetParam().max_in_flight;
    Listeners listeners{std::move(setup), free_port()};
    constexpr int k_clients = 16;
    constexpr int k_queries = 16;
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int c = 0; c < k_clients; ++c) clients.push_back(std::make_unique<UdpClient>(listeners.port()));
    auto query_of = [](int c, int q) {
        return make_query(static_cast<std::uint16_t>(c * k_queries + q), fmt::format("q{}.c{}.example", q, c));
    };
    for (int q = 0; q < k_queries; ++q) {
        for (int c = 0; c < k_clients; ++c) clients[c]->send(query_of(c, q));
    }
    for (int c = 0; c < k_clients; ++c) {
        std::set<Bytes> expected;
        for (int q = 0; q < k_queries; ++q) expected.insert(make_echo_answer(query_of(c, q)));
        std::set<Bytes> got;
        for (int q = 0; q < k_queries; ++q) {
            auto reply = clients[c]->receive(5s);
            ASSERT_TRUE(reply) << "client " << c << " got " << got.size() << " replies";
            got.insert(std::move(*reply));
        }
        EXPECT_EQ(got, expected) << "client " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpSpread,
                         ::testing::Values(SpreadCase{"FourWorkers", 4, 4096},
                                           SpreadCase{"ThreeWorkersUnderABound", 3, 20}),
                         [](const auto& c) { return std::string{c.param.name}; });

}  // namespace
}  // namespace zelvane::test
