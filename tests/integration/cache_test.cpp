// The answer cache in the real binary, through both front ends, against the
// scripted upstream: hits that never reach it (each with its own ID, case and
// aged TTL, truncated over UDP to what the client takes), nothing of another
// client's cookie or AD bit in a hit, max_ttl_secs, stale answers when it
// fails, one exchange for a burst of identical queries however large (the
// excess refused at once), prefetch across an expiry, and nothing of it with
// the cache off.
#include "../http/raw_client.hpp"
#include "edns_answers.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// Swaps the disabled cache section of the common config for the given settings. `off` must match
// that text exactly: if it is not found, `replace` throws and the test stops there.
std::string cache_config(std::uint16_t dns_port, const std::string& resolver, const std::string& cache) {
    std::string text = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), {{"up", resolver}});
    const std::string off = "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
    text.replace(text.find(off), off.size(), "[cache]\n" + cache);
    return text;
}

// The echo answer's one record ends with TTL, RDLENGTH 4 and the address.
constexpr std::size_t k_ttl_from_end = 10;

Bytes echo_with_ttl(ByteView query, std::uint32_t ttl) {
    Bytes a = make_echo_answer(query);
    // Writes the TTL high byte first, as DNS does: 30 becomes 0, 0, 0, 30. It holds only for
    // answers that end in the echo record, with no OPT record behind it.
    for (int i = 0; i < 4; ++i) a[a.size() - k_ttl_from_end + i] = static_cast<std::uint8_t>(ttl >> (24 - 8 * i));
    return a;
}

std::uint32_t ttl_of(const Bytes& answer) {
    std::uint32_t ttl = 0;
    // Reads back what `echo_with_ttl` writes: bytes 0, 0, 1, 43 give 256 + 43 = 299. The answer
    // must be at least ten bytes long, so callers check for a reply first.
    for (int i = 0; i < 4; ++i) ttl = ttl << 8 | answer[answer.size() - k_ttl_from_end + i];
    return ttl;
}

// The low four bits of the fourth header byte are the response code, and 2 is SERVFAIL.
bool is_servfail(const std::optional<Bytes>& r) { return r && r->size() >= 4 && ((*r)[3] & 0x0f) == 2; }

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A running service with the given cache settings. `dns_port` is declared before `process` because
// members are initialised in that order and the config needs the port.
struct Service {
    Service(const std::string& resolver, const std::string& cache)
        : dns_port{free_port()}, process{cache_config(dns_port, resolver, cache)} {
        // Waits for the listener, so that the first datagram is not sent to a closed port. It is
        // EXPECT because a constructor cannot use the ASSERT macros, which return.
        EXPECT_TRUE(process.wait_for("UDP DNS listener started")) << process.output();
    }
    std::optional<Bytes> query(const Bytes& q) const { return udp_query(dns_port, q); }
    std::uint16_t dns_port;
    ServiceProcess process;
};

constexpr const char* k_on = "enabled = true\nmax_entries = 100\nmax_ttl_secs = 3600\n";

// One query fills the entry, then UDP and DoH each ask for the same name in another case. The
// upstream count staying at 1 shows that both were hits and that the front ends share the cache.
TEST(Cache, ARepeatedQueryIsAnsweredFromTheCacheWithItsOwnIdCaseAndAgedTtlOnBothFrontEnds) {
    ScriptedUpstream up;
    Service s{up.url(), k_on};
    const Bytes first = make_query(1, "cache.example");
    EXPECT_EQ(s.query(first), make_echo_answer(first));
    ASSERT_EQ(up.request_count(), 1u);

    // Long enough for the entry's age to reach a whole second, which shows as age=1 in the log and
    // as 299 in the TTL, or 298 on a slow run.
    std::this_thread::sleep_for(1100ms);
    const Bytes udp = make_query(2, "CaChE.ExAmPlE");
    const auto udp_reply = s.query(udp);
    ASSERT_TRUE(udp_reply);
    // The expected bytes are built from this query, and only the TTL is taken from the reply. So
    // ID, name case and record are compared exactly, and the TTL has its own check on the next
    // line.
    EXPECT_EQ(*udp_reply, echo_with_ttl(udp, ttl_of(*udp_reply)));
    EXPECT_TRUE(ttl_of(*udp_reply) == 299 || ttl_of(*udp_reply) == 298) << ttl_of(*udp_reply);
    EXPECT_TRUE(
        s.process.wait_for("INFO zelvane::dns::listener: DNS query answered from cache "
                           "query=CaChE.ExAmPlE. qtype=A bytes=" +
                           std::to_string(udp.size() + 16) + " age=1"))
        << s.process.output();

    const std::uint16_t http_port = s.process.http_port();
    RawClient doh{http_port};
    const Bytes post = make_query(3, "CACHE.example");
    ASSERT_TRUE(doh.send(post_request(post)));
    const auto res = doh.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Bytes body(res->body.begin(), res->body.end());
    // `ttl_of` counts back from the end, so a short body has to stop the test here.
    ASSERT_GT(body.size(), k_ttl_from_end);
    EXPECT_EQ(body, echo_with_ttl(post, ttl_of(body)));
    EXPECT_EQ(res->field("cache-control"), "");
    EXPECT_TRUE(s.process.wait_for("INFO zelvane::routes: DNS query answered from cache query=CACHE.example. "))
        << s.process.output();
    EXPECT_EQ(up.request_count(), 1u);
}

// The echo answer with its record repeated `records` times.
Bytes big_answer(ByteView query, std::uint16_t records) {
    Bytes a = make_echo_answer(query);
    // The last 16 bytes are the whole record: a 2-byte name pointer, type 2, class 2, TTL 4,
    // RDLENGTH 2 and address 4. The copy is needed because growing `a` may move its storage.
    const Bytes record(a.end() - 16, a.end());
    // Starts at 1, since the echo answer already holds the first record.
    for (std::uint16_t i = 1; i < records; ++i) a.insert(a.end(), record.begin(), record.end());
    // Bytes 6 and 7 of the header are the answer count and must agree with the records added: 40
    // gives 0 and 40.
    a[6] = static_cast<std::uint8_t>(records >> 8);
    a[7] = static_cast<std::uint8_t>(records);
    return a;
}

// Three kinds of query for one name are asked in turn: with AD, with neither bit, and with DO. The
// upstream count rises once for each kind, so the cache keeps them apart.
TEST(Cache, AHitCarriesNeitherAnotherClientsCookieNorItsAdBit) {
    ScriptedUpstream up;
    up.set("/dns-query", {.answer = cookie_and_ad_answer});
    Service s{up.url(), k_on};
    // The AD bit sits in the same header byte as the response code.
    const auto ad = [](const std::optional<Bytes>& r) { return r && ((*r)[3] & k_ad) != 0; };

    // Client A, with AD and a cookie, fills the entry; the answer is its own.
    Bytes a = make_query(1, "cookie.example");
    a[3] |= k_ad;
    const auto to_a = s.query(with_opt(a, false, "AAAAAAAA"));
    ASSERT_TRUE(to_a);
    // The first eight bytes of a cookie are the client's own part, so they must come back as A
    // sent them.
    EXPECT_EQ(cookie_of(*to_a).substr(0, 8), "AAAAAAAA");
    ASSERT_EQ(up.request_count(), 1u);

    // Client B, another cookie, the same key: a hit without A's cookie (a
    // server without cookies sends none, RFC 7873 section 5.4).
    Bytes b = make_query(2, "cookie.example");
    b[3] |= k_ad;
    const auto to_b = s.query(with_opt(b, false, "BBBBBBBB"));
    ASSERT_TRUE(to_b);
    EXPECT_EQ(cookie_of(*to_b), "");
    EXPECT_TRUE(opt_at(*to_b)) << "the OPT record stays";
    EXPECT_TRUE(ad(to_b));
    EXPECT_EQ(up.request_count(), 1u);

    // A client asking for neither AD nor DO never gets the AD bit, hit or not;
    // one with DO gets it.
    for (std::uint16_t id = 3; id <= 4; ++id)
        EXPECT_FALSE(ad(s.query(with_opt(make_query(id, "cookie.example"), false))));
    // Of queries 3 and 4 the first went upstream, as A's entry was filled for a query with AD, and
    // the second was a hit. Both outcomes are thus covered.
    EXPECT_EQ(up.request_count(), 2u);
    for (std::uint16_t id = 5; id <= 6; ++id)
        EXPECT_TRUE(ad(s.query(with_opt(make_query(id, "cookie.example"), true))));
    // The pair with DO again costs one exchange and one hit.
    EXPECT_EQ(up.request_count(), 3u);
}

TEST(Cache, AHitLargerThanTheClientTakesOverUdpGoesOutTruncatedAndWholeOverTcp) {
    ScriptedUpstream up;
    // Forty records of 16 bytes make 640 bytes, past the 512 that a client without EDNS takes over
    // UDP.
    up.set("/dns-query", {.answer = [](ByteView q) { return big_answer(q, 40); }});
    Service s{up.url(), k_on};
    ASSERT_TRUE(s.query(make_query(1, "big.example")));
    ASSERT_EQ(up.request_count(), 1u);

    const Bytes udp = make_query(2, "BIG.example");
    const auto truncated = s.query(udp);
    ASSERT_TRUE(truncated);
    // The truncated reply is only the header and the question, exactly as long as the query.
    ASSERT_EQ(truncated->size(), udp.size());
    EXPECT_EQ((*truncated)[0], 0);
    EXPECT_EQ((*truncated)[1], 2);
    EXPECT_NE((*truncated)[2] & 0x02, 0) << "TC";
    // From byte 12, after the header, the question must have this client's spelling, not the one
    // that filled the entry.
    EXPECT_TRUE(std::equal(udp.begin() + 12, udp.end(), truncated->begin() + 12));

    const Bytes tcp = make_query(3, "big.EXAMPLE");
    // The UDP hit has not shortened the entry: the same entry gives all forty records over TCP.
    EXPECT_EQ(tcp_query(s.dns_port, tcp), big_answer(tcp, 40));
    EXPECT_TRUE(s.process.wait_for("DNS query answered from cache query=big.EXAMPLE. qtype=A bytes=" +
                                   std::to_string(tcp.size() + 16 * 40) + " age=0"))
        << s.process.output();
    // Each worker writes its held lines on its own time, so the UDP hit's
    // line may come after the TCP one.
    EXPECT_TRUE(s.process.wait_for("DNS query answered from cache query=BIG.example. qtype=A")) << s.process.output();
    // Two hits, one UDP and one TCP; the first query was forwarded. Both lines have been waited
    // for above, so the count is not taken too early.
    EXPECT_EQ(count(s.process.output(), "answered from cache"), 2u) << s.process.output();
    EXPECT_EQ(up.request_count(), 1u);
}

// The cap acts twice: a hit straight after the fill already shows TTL 1, and after 1.1 s the entry
// no longer answers, so the third query makes the second exchange.
TEST(Cache, MaxTtlSecsCapsTheTtlAndTheLifetime) {
    ScriptedUpstream up;
    Service s{up.url(), "enabled = true\nmax_entries = 100\nmax_ttl_secs = 1\n"};
    const Bytes q = make_query(1, "capped.example");
    ASSERT_TRUE(s.query(q));
    const auto hit = s.query(make_query(2, "capped.example"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(ttl_of(*hit), 1u);
    EXPECT_EQ(up.request_count(), 1u);
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(s.query(make_query(3, "capped.example")));
    EXPECT_EQ(up.request_count(), 2u);
}

TEST(Cache, WhenTheUpstreamFailsAnExpiredEntryAnswersWithTtl30AndWithoutOneTheServfailStays) {
    ScriptedUpstream up;
    Service s{up.url(), "enabled = true\nmax_entries = 100\nmax_ttl_secs = 1\n"};
    ASSERT_TRUE(s.query(make_query(1, "stale.example")));
    std::this_thread::sleep_for(1100ms);
    // The failure is set only once the entry is filled and has expired. Set earlier, there would
    // be nothing stale to answer with.
    up.set("/dns-query", {.status = 503});

    const Bytes q = make_query(2, "STALE.example");
    const auto reply = s.query(q);
    ASSERT_TRUE(reply);
    // The lifetime was 1 s and the wait 1.1 s, so the entry is a fraction of a second past its
    // end, hence `expired_for=0 s` in the line below.
    EXPECT_EQ(*reply, echo_with_ttl(q, 30));
    // One WARN, with the failure behind it; no ERROR beside it.
    EXPECT_TRUE(
        s.process.wait_for("WARN zelvane::dns::listener: answered with a stale entry query=STALE.example. "
                           "qtype=A expired_for=0 s error=upstream "))
        << s.process.output();
    // This name was never cached, so the same upstream failure reaches the client.
    EXPECT_TRUE(is_servfail(s.query(make_query(3, "other.example"))));
    EXPECT_TRUE(s.process.wait_for("ERROR zelvane::dns::listener: upstream forward failed")) << s.process.output();
    // The one ERROR belongs to other.example; a second would mean that the stale answer had logged
    // one too.
    EXPECT_EQ(count(s.process.output(), "upstream forward failed"), 1u) << s.process.output();
    // The fill, the failed refresh behind the stale answer, and the failed query for the other
    // name.
    EXPECT_EQ(up.request_count(), 3u);
}

TEST(Cache, TwoHundredIdenticalQueriesReachTheUpstreamOnce) {
    ScriptedUpstream up;
    // Holds the first exchange open while the rest of the burst comes in, so those queries have to
    // join it.
    up.set("/dns-query", {.delay_head = 500ms});
    Service s{up.url(), k_on};

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.dns_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The waiting queries are answered in one go when the exchange ends, so the socket asks for
    // room to hold them until they are read.
    int rcvbuf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::map<std::uint16_t, Bytes> sent;
    for (std::uint16_t id = 1; id <= 200; ++id) {
        // Each in its own case, as a 0x20 client would.
        std::string name = "burst.example";
        for (std::size_t i = 0; i < name.size(); ++i) {
            // Bit `i % 8` of the ID decides whether letter `i` becomes upper case, 32 below it in
            // ASCII. ID 5 has bits 0 and 2 set, which gives BuRst.exAmPle.
            if ((id >> (i % 8) & 1) != 0 && name[i] != '.') name[i] = static_cast<char>(name[i] - 32);
        }
        sent[id] = make_query(id, name);
        ::sendto(fd, sent[id].data(), sent[id].size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    std::size_t answered = 0;
    // Ends when the expected number of replies is in, or after 5 s of silence, so a lost reply
    // fails the count below instead of hanging the test.
    for (pollfd p{fd, POLLIN, 0}; answered < sent.size() && ::poll(&p, 1, 5000) > 0;) {
        Bytes buf(512);
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 2);
        buf.resize(static_cast<std::size_t>(n));
        const std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
        ASSERT_TRUE(sent.contains(id));
        // Sharing an exchange must not share the bytes: each reply carries the ID and spelling of
        // its own query.
        EXPECT_EQ(buf, make_echo_answer(sent[id])) << "query " << id;
        ++answered;
    }
    ::close(fd);
    EXPECT_EQ(answered, sent.size());
    EXPECT_EQ(up.request_count(), 1u);
}

// One UDP socket on 127.0.0.`host`: a client address of its own.
struct Client {
    explicit Client(unsigned host) : fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)} {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self);
        int rcvbuf = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    ~Client() { ::close(fd); }
    // The object owns its descriptor, and a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void send(std::uint16_t port, const Bytes& q) const {
        const sockaddr_in to = loopback(port);
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int fd;
};

TEST(Cache, PastTheWaiterBoundIdenticalQueriesAreRefusedAtOnceAndTheUpstreamSeesOne) {
    ScriptedUpstream up;
    const auto delay = 2000ms;
    up.set("/dns-query", {.delay_head = delay});
    Service s{up.url(), k_on};

    // Five client addresses, 300 queries each: each may have a quarter of
    // the 1,024 waiting places, and five quarters are more than there are.
    constexpr unsigned k_clients = 5, k_each = 300;
    // A `Client` can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned c = 1; c <= k_clients; ++c) clients.push_back(std::make_unique<Client>(c));
    // Taken before the first send, so the upstream cannot have answered before `began + delay`. A
    // refusal earlier than that did not wait for it.
    const auto began = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < k_each; ++i) {
        // The clients take turns, so the waiting places fill evenly: 1,024 are gone after about
        // 205 rounds, before a client reaches its quarter of 256. It is the common bound that is
        // met here.
        for (unsigned c = 0; c < k_clients; ++c) {
            // IDs run from 1 to 300 for the first client and from 1201 to 1500 for the fifth, so
            // no two queries share one.
            clients[c]->send(s.dns_port, make_query(static_cast<std::uint16_t>(c * k_each + i + 1), "flood.example"));
        }
        if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // no queue on loopback overflows
    }

    std::size_t answers = 0, refused = 0, refused_late = 0;
    std::vector<pollfd> polls;
    for (const auto& c : clients) polls.push_back({c->fd, POLLIN, 0});
    // Every query gets a reply, answer or refusal, so the loop runs until 1,500 are in; 5 s of
    // silence ends it early.
    while (answers + refused<k_clients * k_each&& ::poll(polls.data(), polls.size(), 5000)> 0) {
        for (pollfd& p : polls) {
            if ((p.revents & POLLIN) == 0) continue;
            Bytes buf(512);
            const auto n = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            buf.resize(static_cast<std::size_t>(n));
            if (is_servfail(buf)) {
                ++refused;
                if (std::chrono::steady_clock::now() - began >= delay) ++refused_late;
            } else {
                ++answers;
            }
        }
    }
    EXPECT_EQ(up.request_count(), 1u);
    EXPECT_EQ(answers, 1u + 1024u) << "the leader and every waiter";
    // 1,500 queries less 1,025 answers leave 475 refusals.
    EXPECT_EQ(refused, k_clients * k_each - answers);
    EXPECT_EQ(refused_late, 0u) << "refused without waiting for the upstream";
    const std::string out = s.process.output();
    EXPECT_EQ(count(out,
                    "WARN zelvane::forward: identical queries refused: too many wait for one upstream exchange "
                    "query=flood.example. qtype=A"),
              1u)
        << out;
}

TEST(Cache, PrefetchKeepsAPopularNameWarmAcrossItsExpiry) {
    ScriptedUpstream up;
    // A TTL of 3 s against 5 s of queries, one about every 30 ms, makes the entry pass its first
    // expiry while still in demand.
    up.set("/dns-query", {.answer = [](ByteView q) { return echo_with_ttl(q, 3); }});
    Service s{up.url(), k_on};
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (std::uint16_t id = 1; std::chrono::steady_clock::now() < until; ++id) {
        ASSERT_TRUE(s.query(make_query(id, "popular.example")));
        std::this_thread::sleep_for(30ms);
    }
    const std::string out = s.process.output();
    // Only the first query was forwarded for a client. With at least two upstream requests counted
    // below, the others were made to renew the entry and not by a client's miss.
    EXPECT_EQ(count(out, "DNS query forwarded query=popular.example."), 1u) << out;
    EXPECT_GE(up.request_count(), 2u);
}

TEST(Cache, OffEveryQueryGoesUpstream) {
    ScriptedUpstream up;
    // The limits stay the same as in `k_on`, so `enabled` alone makes the difference.
    Service s{up.url(), "enabled = false\nmax_entries = 100\nmax_ttl_secs = 3600\n"};
    for (std::uint16_t id = 1; id <= 3; ++id) {
        const Bytes q = make_query(id, "off.example");
        EXPECT_EQ(s.query(q), make_echo_answer(q));
    }
    // The same name three times gives three exchanges, where the cache would have made one.
    EXPECT_EQ(up.request_count(), 3u);
    EXPECT_EQ(count(s.process.output(), "answered from cache"), 0u);
}

}  // namespace
}  // namespace zelvane::test
