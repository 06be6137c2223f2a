// The client against a plain-DNS server of our own (fake_dns.hpp) on
// loopback: what RFC 5452 asks of UDP (random IDs and ports, answers that do
// not match ignored, ICMP unreachable at once, one retransmission), the TC
// answer fetched again over TCP, and RFC 7766 connections (reuse,
// pipelining with answers out of order, the in-flight bound, idle close,
// one more try when a reused connection was closed under a query).
#include "dns_client/client.hpp"
#include "dns_client/match.hpp"
#include "fake_dns.hpp"
#include "helpers.hpp"
#include "run_task.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <set>

namespace zelvane::dns_client::test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using zelvane::test::make_query;
using zelvane::test::run_task;

// The last byte of the A record an answer carries.
std::uint8_t ip_of(const Bytes& answer) { return answer.back(); }

class Exchange : public ::testing::Test {
protected:
    // The URL has to parse, since the target is dereferenced right after the check; o is taken by
    // value so that a test can set its own options first and hand them over.
    std::shared_ptr<DnsClient> client(const std::string& url, DnsClientOptions o = {}) {
        auto t = parse_resolver_url(url);
        EXPECT_TRUE(t) << url;
        return *DnsClient::make(*t, std::move(o));
    }
    // FakeDns holds the same port for UDP and TCP, so the scheme alone picks the transport and one
    // server can serve both sides of a truncated answer.
    std::string url(const char* scheme, const FakeDns& dns) {
        return std::string{scheme} + "://127.0.0.1:" + std::to_string(dns.port());
    }
    // The budget becomes an absolute deadline at the moment of the call. FakeDns runs its
    // coroutines on the same ctx_, so client and server both advance while run_task drives the
    // loop, and neither moves between two calls.
    DnsExchangeResult ask(const DnsClient& c, const Bytes& query, std::chrono::milliseconds budget = 5s) {
        return run_task(ctx_, c.exchange(query, Clock::now() + budget));
    }
    // Runs the loop for a while (connections reading in the background).
    void run_for(std::chrono::milliseconds d) {
        // An io_context whose last run ended for want of work, or by a stop, returns from the next
        // run at once until it is restarted.
        ctx_.restart();
        ctx_.run_for(d);
    }

    // A fixture member, so it outlives the servers and clients that a test body creates on it;
    // FakeDns keeps a plain reference to it.
    asio::io_context ctx_;
};

// The queries run one after another, so nothing forces the client to pick different IDs or ports:
// the distinct values counted below come from its own choice for each exchange.
TEST_F(Exchange, UdpUsesAFreshRandomIdAndPortEveryTimeAndPutsTheClientIdBack) {
    FakeDns dns{ctx_, [](const Received& r) { return std::vector<Reply>{{.bytes = make_answer(r.query, 7)}}; }};
    auto c = client(url("udp", dns));
    const Bytes query = make_query(0x1234, "example.com");
    constexpr int k_n = 24;
    for (int i = 0; i < k_n; ++i) {
        auto a = ask(*c, query);
        ASSERT_TRUE(a) << a.error().cause;
        // Byte for byte what the server sent, with the client's ID.
        Bytes expected = make_answer(query, 7);
        // make_answer copies the ID of the query it is given. The server built its answer from the
        // query on the wire, this one is built from ours, so they are equal only if the client put
        // 0x1234 back and left the other bytes alone.
        EXPECT_EQ(*a, expected);
    }
    // Sets drop repeats, so their sizes are the numbers of distinct IDs and ports seen by the
    // server.
    std::set<std::uint16_t> ids;
    std::set<std::uint16_t> ports;
    for (const auto& r : dns.received()) {
        ids.insert(r.id());
        ports.insert(r.source_port);
        EXPECT_FALSE(r.tcp);
    }
    // Exactly one datagram per exchange: a retransmission would add an entry and blur the counts
    // that follow.
    ASSERT_EQ(dns.received().size(), std::size_t{k_n});
    // 24 draws from 65,536 IDs, and from the kernel's ephemeral ports: a
    // repeat or two by chance, never a pattern.
    EXPECT_GE(ids.size(), std::size_t{k_n - 2});
    // At least 22 of 24. A client that kept one socket for all its queries would leave a single
    // port in the set.
    EXPECT_GE(ports.size(), std::size_t{k_n - 2});
}

// Each of these comes first, from the resolver's address; the exchange must
// drop it and take the good answer that follows.
struct Forgery {
    const char* name;
    // Gets the query as the server received it, with the ID used on the wire, so a forgery can be
    // right in all respects but the one it is about.
    std::function<Reply(const Bytes& query)> make;
};

class UdpForgeries : public Exchange, public ::testing::WithParamInterface<Forgery> {};

// The forgery has no delay and the good answer waits 50 ms, so the client meets the forgery first.
// The forgeries built by make_answer carry 1 as the last address byte and the good answer 9, which
// shows which one was taken.
TEST_P(UdpForgeries, AreIgnoredAndTheRightAnswerTaken) {
    const auto forge = GetParam().make;
    FakeDns dns{ctx_, [forge](const Received& r) {
                    return std::vector<Reply>{forge(r.query), {.bytes = make_answer(r.query, 9), .delay = 50ms}};
                }};
    auto c = client(url("udp", dns));
    auto a = ask(*c, make_query(0x4242, "example.com"));
    ASSERT_TRUE(a) << a.error().cause;
    EXPECT_EQ(ip_of(*a), 9);
    EXPECT_EQ(message_id(*a), 0x4242);
    // Dropping the forgery must not make the client ask again: it goes on listening on the same
    // socket until the good answer comes, well before a retransmission is due.
    EXPECT_EQ(dns.received().size(), 1u);
}

// Works on its own copy and returns it, so it can wrap make_answer directly. The offset must lie
// inside the message, as nothing checks it. For "example.com" offset 12 holds the label length 7,
// 13 the 'e' and 14 the 'x', so writing 'y' at 14 asks about "eyample.com".
Bytes changed(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

// "example.com" A: name at 12-24, type 25-26, class 27-28.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpForgeries,
    ::testing::Values(
        Forgery{"WrongId",
                [](const Bytes& q) {
                    // The wire ID is random, so a fixed wrong value could match it by chance.
                    // Flipping the lowest bit of its second byte differs for any ID: 0x42 becomes
                    // 0x43.
                    return Reply{.bytes = changed(make_answer(q, 1), 1, static_cast<std::uint8_t>(q[1] ^ 1))};
                }},
        Forgery{"WrongName", [](const Bytes& q) { return Reply{.bytes = changed(make_answer(q, 1), 14, 'y')}; }},
        Forgery{"WrongType", [](const Bytes& q) { return Reply{.bytes = changed(make_answer(q, 1), 26, 28)}; }},
        Forgery{"WrongClass", [](const Bytes& q) { return Reply{.bytes = changed(make_answer(q, 1), 28, 3)}; }},
        Forgery{"QueryEchoed", [](const Bytes& q) { return Reply{.bytes = q}; }},
        Forgery{"Garbage", [](const Bytes&) { return Reply{.bytes = Bytes(3, 0xFF)}; }},
        Forgery{"FromAnotherPort",
                [](const Bytes& q) { return Reply{.bytes = make_answer(q, 1), .other_port = true}; }}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

// DNS names compare without regard to case, so "Example.com" in the answer still matches the
// "example.com" that was asked. Offset 13 is the first letter, after the length byte at 12.
TEST_F(Exchange, UdpAnswerInAnotherCaseIsTaken) {
    FakeDns dns{ctx_, [](const Received& r) {
                    return std::vector<Reply>{{.bytes = changed(make_answer(r.query, 3), 13, 'E')}};
                }};
    auto a = ask(*client(url("udp", dns)), make_query(1, "example.com"));
    ASSERT_TRUE(a) << a.error().cause;
    EXPECT_EQ((*a)[13], 'E');  // the resolver's bytes, not ours
}

TEST_F(Exchange, UdpPortUnreachableFailsAtOnce) {
    // A port nothing listens on: the kernel answers with ICMP port unreachable.
    auto c = client("udp://127.0.0.1:" + std::to_string(zelvane::test::free_port()));
    const auto start = Clock::now();
    auto a = ask(*c, make_query(1, "example.com"));
    ASSERT_FALSE(a);
    // Half a second is well below the 1 s before the first retransmission, so the failure must
    // come from the first datagram and not from a second try or the deadline.
    EXPECT_LT(Clock::now() - start, 500ms);
    // UDP has no handshake, yet a refused port counts as a failure to connect, the same kind that
    // a refused TCP connection gives. The number 111 in the text is Linux's ECONNREFUSED.
    EXPECT_EQ(a.error().kind, DnsFailure::Kind::Connect);
    EXPECT_TRUE(a.error().could_not_connect());
    EXPECT_EQ(a.error().cause, "Connection refused (os error 111)");
}

TEST_F(Exchange, UdpSendsOnceMoreAfterTheUsualTimeThenTimesOutSilently) {
    // An empty list of replies means that the server records the query and stays quiet.
    FakeDns dns{ctx_, [](const Received&) { return std::vector<Reply>{}; }};
    auto c = client(url("udp", dns));
    // No answer times yet: the retransmission comes after 1 s.
    auto a = ask(*c, make_query(1, "example.com"), 1300ms);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().silent_timeout());
    ASSERT_EQ(dns.received().size(), 2u);
    // The same query on the same socket: a late answer to the first still counts.
    EXPECT_EQ(dns.received()[0].query, dns.received()[1].query);
    EXPECT_EQ(dns.received()[0].source_port, dns.received()[1].source_port);
}

TEST_F(Exchange, UdpAnswerToTheRetransmissionIsTaken) {
    // The counter lives in the script that FakeDns stores, so it counts over the server's whole
    // life. The first query gets nothing and the second gets the answer, which makes this test
    // last about a second.
    FakeDns dns{ctx_, [n = 0](const Received& r) mutable {
                    if (++n == 1) return std::vector<Reply>{};
                    return std::vector<Reply>{{.bytes = make_answer(r.query, 5)}};
                }};
    auto a = ask(*client(url("udp", dns)), make_query(1, "example.com"));
    ASSERT_TRUE(a) << a.error().cause;
    EXPECT_EQ(ip_of(*a), 5);
    EXPECT_EQ(dns.received().size(), 2u);
}

TEST_F(Exchange, TruncatedUdpAnswerIsFetchedAgainOverTcp) {
    // The TC bit is set on UDP and clear on TCP. A truncated answer from make_answer has no A
    // record at all, so the address byte 4 checked below can only have come over TCP.
    FakeDns dns{ctx_, [](const Received& r) { return std::vector<Reply>{{.bytes = make_answer(r.query, 4, !r.tcp)}}; }};
    auto a = ask(*client(url("udp", dns)), make_query(0x7777, "example.com"));
    ASSERT_TRUE(a) << a.error().cause;
    EXPECT_FALSE(truncated(*a));
    EXPECT_EQ(ip_of(*a), 4);
    // The TCP query is an exchange of its own on the wire, and the caller must still get the ID it
    // passed in.
    EXPECT_EQ(message_id(*a), 0x7777);
    ASSERT_EQ(dns.received().size(), 2u);
    EXPECT_FALSE(dns.received()[0].tcp);
    EXPECT_TRUE(dns.received()[1].tcp);
}

TEST_F(Exchange, TruncatedUdpAnswerWithTcpRefusedSaysBoth) {
    // UDP from a server of ours, TCP to a port nothing listens on.
    asio::ip::udp::socket server{ctx_, {asio::ip::make_address("127.0.0.1"), zelvane::test::free_port()}};
    // Serves one datagram and ends, which is enough: the client has its truncated answer and turns
    // to TCP. The lambda refers to the socket above, which lives to the end of the test.
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 512> buf{};
            asio::ip::udp::endpoint from;
            auto [ec, n] =
                co_await server.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (!ec)
                server.send_to(asio::buffer(make_answer(
                                   Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), 1, true)),
                               from);
        },
        asio::detached);
    auto c = client("udp://127.0.0.1:" + std::to_string(server.local_endpoint().port()));
    auto a = ask(*c, make_query(1, "example.com"));
    ASSERT_FALSE(a);
    // The cause names the truncation as well as the TCP error, so that a user who asked for UDP
    // can see why TCP was tried.
    EXPECT_EQ(a.error().cause, "answer truncated and TCP failed: Connection refused (os error 111)");
}

TEST_F(Exchange, TcpPipelinesOnOneConnectionAndTakesAnswersOutOfOrder) {
    // The first query's answer comes last. Both clients use ID 0x1234: on the
    // wire each has an ID of the connection's own.
    FakeDns dns{ctx_, [n = 0](const Received& r) mutable {
                    // Whichever query the server reads first waits 150 ms and the other is
                    // answered at once, so the answers leave in the reverse order.
                    const auto delay = ++n == 1 ? 150ms : 0ms;
                    // Offset 13 is the first letter of the name, 'a' or 'b', and becomes the last
                    // address byte. Each answer thus says which question it belongs to, and a swap
                    // by the client would show although both callers used the same ID.
                    return std::vector<Reply>{
                        {.bytes = make_answer(r.query, static_cast<std::uint8_t>(r.query[13]), false), .delay = delay}};
                }};
    auto c = client(url("tcp", dns));
    const Bytes qa = make_query(0x1234, "a.example");
    const Bytes qb = make_query(0x1234, "b.example");
    const auto deadline = Clock::now() + 5s;
    // The lambda is called on the spot, and its temporary lives until run_task returns, so the
    // captures by reference hold for the whole coroutine.
    auto [a, b] = run_task(ctx_, [&]() -> asio::awaitable<std::pair<DnsExchangeResult, DnsExchangeResult>> {
        // The operator runs both exchanges concurrently and waits for both. A failed exchange
        // comes back as a value and not as an exception, so one failure does not cancel the other.
        auto both = co_await (c->exchange(qa, deadline) && c->exchange(qb, deadline));
        co_return std::pair{std::get<0>(std::move(both)), std::get<1>(std::move(both))};
    }());
    ASSERT_TRUE(a) << a.error().cause;
    ASSERT_TRUE(b) << b.error().cause;
    EXPECT_EQ(ip_of(*a), 'a');
    EXPECT_EQ(ip_of(*b), 'b');
    EXPECT_EQ(message_id(*a), 0x1234);
    EXPECT_EQ(message_id(*b), 0x1234);
    // Taken with the two distinct IDs below, this shows that the queries shared one connection and
    // were told apart by ID.
    EXPECT_EQ(dns.accepted(), 1u);
    ASSERT_EQ(dns.received().size(), 2u);
    EXPECT_NE(dns.received()[0].id(), dns.received()[1].id());
    // And the connection is reused for the next query.
    ASSERT_TRUE(ask(*c, qa));
    EXPECT_EQ(dns.accepted(), 1u);
}

TEST_F(Exchange, TcpIgnoresAnswersThatMatchNothing) {
    // For each query the script sends a wrong ID, a wrong name, a message too short for a 12-byte
    // header and 4096 bytes of filler before the right answer. Each has a correct length prefix,
    // so the stream stays in step and the client can skip a message and read the next.
    FakeDns dns{ctx_, [](const Received& r) {
                    return std::vector<Reply>{
                        {.bytes = changed(make_answer(r.query, 1), 1, static_cast<std::uint8_t>(r.query[1] ^ 1))},
                        {.bytes = changed(make_answer(r.query, 1), 14, 'y')},
                        {.bytes = Bytes(2, 0)},
                        {.bytes = Bytes(4096, 0xAB)},
                        {.bytes = make_answer(r.query, 2)}};
                }};
    auto a = ask(*client(url("tcp", dns)), make_query(1, "example.com"));
    ASSERT_TRUE(a) << a.error().cause;
    EXPECT_EQ(ip_of(*a), 2);
}

TEST_F(Exchange, TcpBoundsQueriesInFlight) {
    FakeDns dns{
        ctx_, [](const Received& r) { return std::vector<Reply>{{.bytes = make_answer(r.query, 1), .delay = 100ms}}; }};
    DnsClientOptions o;
    // One query per connection and two connections make room for two queries. The answers take 100
    // ms, so both places are still taken when the third exchange starts, and it must fail with a
    // cause instead of waiting for a free place.
    o.stream.max_in_flight = 1;
    o.max_connections_per_worker = 2;
    auto c = client(url("tcp", dns), o);
    const Bytes q = make_query(1, "example.com");
    const auto deadline = Clock::now() + 5s;
    auto [a, b, d] = run_task(ctx_, [&]() -> asio::awaitable<std::tuple<bool, bool, std::string>> {
        auto r = co_await (c->exchange(q, deadline) && c->exchange(q, deadline) && c->exchange(q, deadline));
        auto& third = std::get<2>(r);
        // Reduced to two flags and a text, where an empty text means that the third exchange went
        // through.
        co_return std::tuple{bool(std::get<0>(r)), bool(std::get<1>(r)), third ? "" : third.error().cause};
    }());
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);  // on a second connection
    EXPECT_EQ(d, "every connection to the resolver is full (2 queries in flight)");
    EXPECT_EQ(dns.accepted(), 2u);
}

TEST_F(Exchange, TcpConnectionClosesWhenIdle) {
    FakeDns dns{ctx_, [](const Received& r) { return std::vector<Reply>{{.bytes = make_answer(r.query, 1)}}; }};
    DnsClientOptions o;
    o.stream.idle_timeout = 200ms;
    auto c = client(url("tcp", dns), o);
    ASSERT_TRUE(ask(*c, make_query(1, "example.com")));
    EXPECT_EQ(c->connections_here(ctx_).open, 1u);
    // The loop has to run for the idle timer to fire, since ask drives it just for the length of
    // an exchange. 400 ms is twice the timeout set above.
    run_for(400ms);
    EXPECT_EQ(c->connections_here(ctx_).open, 0u);
    ASSERT_TRUE(ask(*c, make_query(1, "example.com")));
    // The count includes closed connections, so 2 means that the second query opened a new one.
    EXPECT_EQ(dns.accepted(), 2u);
}

TEST_F(Exchange, TcpQueryLostOnAReusedConnectionIsSentOnANewOne) {
    // The second query finds the first connection closed under it, as by the
    // resolver's own idle timer.
    FakeDns dns{ctx_, [n = 0](const Received& r) mutable {
                    if (++n == 2) return std::vector<Reply>{{.close = true}};
                    return std::vector<Reply>{{.bytes = make_answer(r.query, static_cast<std::uint8_t>(n))}};
                }};
    auto c = client(url("tcp", dns));
    ASSERT_TRUE(ask(*c, make_query(1, "example.com")));
    auto a = ask(*c, make_query(2, "example.com"));
    ASSERT_TRUE(a) << a.error().cause;
    // 3 proves that the server saw the query twice: the caller gets an answer and never learns of
    // the lost connection.
    EXPECT_EQ(ip_of(*a), 3);
    EXPECT_EQ(dns.accepted(), 2u);
}

// Four ways to fail, in order of how far the exchange gets: refused at connect, connected but
// never answered, connected and then closed, and a target that is a name instead of an address.
TEST_F(Exchange, TcpFailures) {
    auto refused = client("tcp://127.0.0.1:" + std::to_string(zelvane::test::free_port()));
    auto a = ask(*refused, make_query(1, "example.com"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, DnsFailure::Kind::Connect);
    EXPECT_EQ(a.error().cause, "Connection refused (os error 111)");

    FakeDns silent{ctx_, [](const Received&) { return std::vector<Reply>{}; }};
    // The connection itself succeeds here, so the 200 ms run out while waiting for an answer.
    auto b = ask(*client(url("tcp", silent)), make_query(1, "example.com"), 200ms);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().silent_timeout());

    FakeDns closing{ctx_, [](const Received&) { return std::vector<Reply>{{.close = true}}; }};
    auto d = ask(*client(url("tcp", closing)), make_query(1, "example.com"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().cause, "connection closed by resolver");
    // The server accepted the connection and read the query before closing, so this must not be
    // reported as a failure to connect.
    EXPECT_FALSE(d.error().could_not_connect());

    // The client is given no address for this name, and the exchange is expected to say so in its
    // cause, not to look the name up.
    auto named = client("tcp://dns.example");
    auto e = ask(*named, make_query(1, "example.com"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().cause, "the resolver's host name dns.example is not resolved");
}

TEST_F(Exchange, CancelledExchangeSaysSo) {
    FakeDns dns{ctx_, [](const Received&) { return std::vector<Reply>{}; }};
    for (const char* scheme : {"udp", "tcp"}) {
        auto c = client(url(scheme, dns));
        const Bytes q = make_query(1, "example.com");
        asio::cancellation_signal cancel;
        // Starts empty, so that an exchange which never finished can be told from one that
        // finished with an error.
        std::optional<DnsExchangeResult> r;
        asio::co_spawn(
            ctx_,
            [&]() -> asio::awaitable<void> {
                // By default a cancelled coroutine throws at its next co_await. With that switched
                // off, the exchange can return its own error and the assignment below still takes
                // place.
                co_await asio::this_coro::throw_if_cancelled(false);
                r = co_await c->exchange(q, Clock::now() + 5s);
            },
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // Lets the exchange start and suspend on its socket before the signal is sent, so the
        // cancellation hits an operation in progress.
        run_for(50ms);
        // Coroutines started by co_spawn react to terminal cancellation by default, so a weaker
        // type would be filtered out on the way.
        cancel.emit(asio::cancellation_type::terminal);
        // The aborted operations complete through the loop, so r is filled in during this second
        // run and not by emit itself.
        run_for(50ms);
        ASSERT_TRUE(r.has_value()) << scheme;
        ASSERT_FALSE(*r) << scheme;
        EXPECT_TRUE(r->error().cancelled()) << scheme;
    }
}

}  // namespace
}  // namespace zelvane::dns_client::test
