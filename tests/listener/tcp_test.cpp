// The TCP listener on loopback against the scripted upstream, with raw clients
// for framing faults and connection reuse (RFC 7766).
#include "harness.hpp"

#include "big_answer_upstream.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace zelvane::test {
namespace {

const Bytes k_fixed_servfail{0x00, 0x00, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0};

std::uint16_t id_of(ByteView m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class TcpListener : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture::install_once();
        log_capture::clear();
    }
    void wait_for_requests(std::size_t n) {
        for (int i = 0; i < 400 && upstream_.request_count() < n; ++i) std::this_thread::sleep_for(5ms);
    }
    ScriptedUpstream upstream_;
};

// Slow (about 0.5 s each). Round robin alternates a slow and a fast resolver,
// so the first query and every other one after it wait upstream: all
// answers come back, matched by ID, and the fast ones overtake the slow.
TEST_F(TcpListener, PipelinedQueriesAreAllAnsweredAsTheyComplete) {
    upstream_.set("/slow", delay_script(500ms));
    // 16: all of them in the relay at once (each counts as a 64 KiB answer
    // against the connection's 1 MiB until it is known).
    for (const int count : {2, 16}) {
        log_capture::clear();
        Listeners listeners{{.resolvers = {{"slow", upstream_.url("/slow")}, {"fast", upstream_.url("/fast")}}},
                            free_port()};
        std::map<std::uint16_t, Bytes> queries;
        Bytes sent;
        for (int i = 0; i < count; ++i) {
            const auto id = static_cast<std::uint16_t>(0x100 + i);
            queries[id] = make_query(id, fmt::format("q{}.example", i));
            const Bytes f = framed(queries[id]);
            sent.insert(sent.end(), f.begin(), f.end());
        }
        TcpClient client{listeners.port()};
        client.send(sent);  // back to back, in as few segments as the kernel likes
        std::vector<std::uint16_t> order;
        for (int i = 0; i < count; ++i) {
            auto answer = client.read_message();
            ASSERT_TRUE(answer) << count << " queries: answer " << i << " missing";
            const auto id = id_of(*answer);
            ASSERT_TRUE(queries.contains(id)) << id;
            EXPECT_EQ(*answer, make_echo_answer(queries[id]));
            order.push_back(id);
        }
        // Even positions went to the slow resolver: every odd one is answered first.
        for (int i = 0; i < count / 2; ++i) EXPECT_EQ(order[i] % 2, 1) << count << " queries, answer " << i;
        EXPECT_EQ(count_of(log_capture::text(), "DEBUG zelvane::dns::listener: received TCP DNS query from="),
                  static_cast<std::size_t>(count));
        client.shutdown_send();
        auto rest = client.read_to_end();
        ASSERT_TRUE(rest) << "closes after the client's half-close";
        EXPECT_TRUE(rest->empty());
    }
}

TEST_F(TcpListener, ClientWaitingForEachAnswerReusesTheConnection) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    TcpClient client{listeners.port()};
    for (std::uint16_t id = 1; id <= 3; ++id) {
        const Bytes query = make_query(id, fmt::format("seq{}.example", id));
        client.send(framed(query));
        auto answer = client.read_message();
        ASSERT_TRUE(answer) << id;
        EXPECT_EQ(*answer, make_echo_answer(query));
    }
}

// The half-close arrives while the upstream still holds all three queries.
TEST_F(TcpListener, HalfCloseGetsTheAnswersInFlightThenClose) {
    upstream_.set("/dns-query", delay_script(200ms));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes a = make_query(1, "a.example"), b = make_query(2, "b.example"), c = make_query(3, "c.example");
    TcpClient client{listeners.port()};
    client.send(concat({framed(a), framed(b), framed(c)}));
    client.shutdown_send();
    auto all = client.read_to_end();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3 * framed(make_echo_answer(a)).size());
    std::set<Bytes> got;
    for (std::size_t at = 0; at < all->size();) {
        const std::size_t len = std::size_t{(*all)[at]} << 8 | (*all)[at + 1];
        got.emplace(all->begin() + static_cast<long>(at + 2), all->begin() + static_cast<long>(at + 2 + len));
        at += 2 + len;
    }
    EXPECT_EQ(got, (std::set<Bytes>{make_echo_answer(a), make_echo_answer(b), make_echo_answer(c)}));
}

TEST_F(TcpListener, IdleConnectionIsClosed) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}, .options = {.tcp_idle_timeout = 300ms}},
                        free_port()};
    for (const bool query_first : {false, true}) {
        TcpClient client{listeners.port()};
        if (query_first) {
            client.send(framed(make_query(7, "idle.example")));
            ASSERT_TRUE(client.read_message());
        }
        auto rest = client.read_to_end(5s);
        ASSERT_TRUE(rest) << "still open; query first: " << query_first;
        EXPECT_TRUE(rest->empty());
    }
    EXPECT_EQ(log_capture::text().find("TCP connection error"), std::string::npos) << "an idle close is no error";
}

// Slow (about 0.6 s). A query held upstream longer than the idle limit keeps
// its connection: idle means nothing in flight.
TEST_F(TcpListener, QueryInFlightIsNotIdle) {
    upstream_.set("/dns-query", delay_script(600ms));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}, .options = {.tcp_idle_timeout = 200ms}},
                        free_port()};
    const Bytes query = make_query(8, "held.example");
    TcpClient client{listeners.port()};
    client.send(framed(query));
    auto answer = client.read_message();
    ASSERT_TRUE(answer) << "closed while the query was in flight";
    EXPECT_EQ(*answer, make_echo_answer(query));
}

// A client that sends queries and never reads its answers: once the socket
// takes no more, the connection gets the write deadline, then closes (and
// the reader, at the in-flight bound by then, reads no further).
TEST_F(TcpListener, ClientThatNeverReadsIsClosedAfterTheWriteDeadline) {
    upstream_.set("/dns-query", body_script(std::string(60'000, 'x')));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}, .options = {.tcp_query_timeout = 300ms}},
                        free_port()};
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connect: a small window
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listeners.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    Bytes sent;
    // Far more answer bytes (200 x 60 kB) than the kernel's send buffer holds.
    for (std::uint16_t id = 1; id <= 200; ++id) {
        const Bytes f = framed(make_query(id, "unread.example"));
        sent.insert(sent.end(), f.begin(), f.end());
    }
    (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(log_capture::wait_for(
        fmt::format("DEBUG zelvane::dns::listener: TCP connection error error=timed out writing the answer "
                    "from=127.0.0.1:{}\n",
                    ntohs(local.sin_port)),
        5s))
        << log_capture::text();
    ::close(fd);
}

// Slow (about 1 s). With two allowed in flight and both held upstream, the
// reader leaves the other three queries unread; none of them is lost.
TEST_F(TcpListener, AtTheInFlightBoundTheReaderPauses) {
    upstream_.set("/dns-query", delay_script(500ms));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}, .options = {.tcp_max_in_flight = 2}}, free_port()};
    std::map<std::uint16_t, Bytes> queries;
    Bytes sent;
    for (std::uint16_t id = 1; id <= 5; ++id) {
        queries[id] = make_query(id, fmt::format("bound{}.example", id));
        const Bytes f = framed(queries[id]);
        sent.insert(sent.end(), f.begin(), f.end());
    }
    TcpClient client{listeners.port()};
    client.send(sent);
    wait_for_requests(2);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(upstream_.request_count(), 2u) << "read past the bound";
    for (int i = 0; i < 5; ++i) {
        auto answer = client.read_message();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(*answer, make_echo_answer(queries.at(id_of(*answer))));
        queries.erase(id_of(*answer));
    }
    EXPECT_TRUE(queries.empty());
}

// Answers the client does not read: past 1 MiB waiting (with each query in
// the relay counted as the longest answer) the reader takes no more
// queries; once the client reads, every answer comes.
TEST_F(TcpListener, AClientThatDoesNotReadIsReadNoFurtherUntilItDoes) {
    BigAnswerUpstream upstream{60'000};
    Listeners listeners{{.resolvers = {{"big", upstream.url()}}}, free_port()};
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connect: a small window
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listeners.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    constexpr std::uint16_t k_queries = 200;
    Bytes sent;
    for (std::uint16_t id = 1; id <= k_queries; ++id) {
        const Bytes f = framed(make_query(id, fmt::format("unread{}.example", id)));
        sent.insert(sent.end(), f.begin(), f.end());
    }
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    for (int i = 0; i < 400 && upstream.request_count() < 16; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    // 16 in the relay fill the budget, and the kernel's buffers take some
    // 3 MB of answers from the writer on loopback; the rest stay unread.
    const std::size_t read_while_unread = upstream.request_count();
    EXPECT_GE(read_while_unread, 16u);
    EXPECT_LT(read_while_unread, k_queries / 2);
    // The client reads: all the answers come, in whatever order.
    std::size_t answers = 0;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t have = 0;
    Bytes stream;
    while (answers < k_queries) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        stream.insert(stream.end(), buffer.begin(), buffer.begin() + n);
        while (stream.size() - have >= 2) {
            const std::size_t length = (std::size_t{stream[have]} << 8) | stream[have + 1];
            if (stream.size() - have < 2 + length) break;
            EXPECT_GE(length, 60'000u);
            have += 2 + length;
            ++answers;
        }
    }
    EXPECT_EQ(answers, k_queries);
    EXPECT_EQ(upstream.request_count(), k_queries);
    ::close(fd);
}

// A response is never answered nor forwarded; the connection goes on. One
// or two bytes carry no QR bit: a malformed query, the fixed SERVFAIL.
TEST_F(TcpListener, ResponsesAreDroppedAndMalformedQueriesGetTheFixedServfail) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes response = make_echo_answer(make_query(0x1111, "reply.example"));
    const Bytes query = make_query(0x2222, "next.example");
    TcpClient client{listeners.port()};
    client.send(concat({framed(response), framed(Bytes{0x12, 0x34, 0x80}), framed(query)}));
    auto answer = client.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, make_echo_answer(query)) << "the first answer is the query's";
    EXPECT_EQ(upstream_.request_count(), 1u);
    EXPECT_TRUE(log_capture::wait_for(
        fmt::format("DEBUG zelvane::dns::listener: dropped incoming DNS response (QR=1) from=127.0.0.1:{} bytes={}\n",
                    client.local_port(), response.size())))
        << log_capture::text();
    EXPECT_EQ(count_of(log_capture::text(), "received TCP DNS query"), 1u);

    for (const Bytes& malformed : {Bytes{}, Bytes{0xff}, Bytes{0x12, 0x34}}) {
        client.send(framed(malformed));
        answer = client.read_message();
        ASSERT_TRUE(answer) << malformed.size();
        EXPECT_EQ(*answer, k_fixed_servfail) << malformed.size();
    }
    EXPECT_EQ(upstream_.request_count(), 1u);
}

TEST_F(TcpListener, PeerClosingInsideAQueryEndsWithEarlyEof) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes whole = make_query(0x0c0c, "whole.example");
    struct Case {
        Bytes sent;
        Bytes reply;
    };
    const Case cases[] = {
        {{0x00}, {}},
        {{0x00, 0x05, 0x01, 0x02, 0x03}, {}},
        {concat({framed(whole), {0x00, 0x05, 0x01}}), framed(make_echo_answer(whole))},  // the whole one is answered
    };
    for (const auto& c : cases) {
        log_capture::clear();
        TcpClient client{listeners.port()};
        client.send(c.sent);
        client.shutdown_send();
        auto reply = client.read_to_end();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, c.reply);
        EXPECT_TRUE(log_capture::wait_for(
            fmt::format("DEBUG zelvane::dns::listener: TCP connection error error=early eof from=127.0.0.1:{}\n",
                        client.local_port())))
            << log_capture::text();
    }
    EXPECT_EQ(upstream_.request_count(), 1u);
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
    EXPECT_TRUE(log_capture::wait_for(
        fmt::format("DEBUG zelvane::dns::listener: TCP connection error error=timed out waiting for the whole query "
                    "from=127.0.0.1:{}\n",
                    client.local_port())))
        << log_capture::text();
}

TEST_F(TcpListener, AnswerTooLongToFrameBecomesServfail) {
    upstream_.set("/dns-query", body_script(std::string(70'000, 'x')));
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    const Bytes query = make_query(0x5150, "huge.example");
    TcpClient client{listeners.port()};
    client.send(framed(query));
    auto reply = client.read_message();
    ASSERT_TRUE(reply);
    Bytes servfail = query;
    servfail[2] = 0x81;
    servfail[3] = 0x82;
    EXPECT_EQ(*reply, servfail);
    // Longer than any DNS message: the upstream client already refuses it.
    EXPECT_TRUE(
        log_capture::wait_for(" WARN zelvane::upstream::doh_client: resolver failed "
                              "resolver=local error=HTTP error from upstream local: error decoding response "
                              "body\n"));
}

std::size_t rss_kib() {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// A prefix announcing 65,535 bytes, then silence, on many connections: the
// query buffer grows only as bytes arrive, so they cost little (a buffer of
// the announced size each would be some 20 MB here).
TEST_F(TcpListener, AnnouncedButUnsentQueriesCostLittleMemory) {
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, free_port()};
    constexpr int k_connections = 300;
    std::vector<std::unique_ptr<TcpClient>> clients;
    {
        // Warm-up: the first connections allocate what every later one reuses.
        TcpClient warm{listeners.port()};
        warm.send(Bytes{0xff, 0xff, 0x00});
        std::this_thread::sleep_for(100ms);
    }
    const auto before = rss_kib();
    for (int i = 0; i < k_connections; ++i) {
        clients.push_back(std::make_unique<TcpClient>(listeners.port()));
        clients.back()->send(Bytes{0xff, 0xff, 0x00});
    }
    std::this_thread::sleep_for(300ms);
    const auto grown = rss_kib() - before;
    EXPECT_LT(grown, 8u * 1024) << "KiB for " << k_connections << " connections";
    const Bytes query = make_query(3, "after.example");
    TcpClient client{listeners.port()};
    client.send(framed(query));
    auto answer = client.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, make_echo_answer(query));
}

}  // namespace
}  // namespace zelvane::test
