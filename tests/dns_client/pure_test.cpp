// The pure pieces of the plain-DNS client: resolver URLs, the checks that tie
// an answer to its query, and the retransmission delay.
#include "dns_client/answer_times.hpp"
#include "dns_client/match.hpp"
#include "dns_client/target.hpp"
#include "fake_dns.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

namespace zelvane::dns_client::test {
namespace {

using namespace std::chrono_literals;

struct UrlCase {
    const char* name;
    const char* url;
    const char* tls_name;
    // Expected: empty error means success with these fields.
    const char* error;
    Transport transport = Transport::Udp;
    const char* host = "";
    std::uint16_t port = 0;
    bool needs_resolving = false;
};

class Urls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Urls, Parse) {
    const UrlCase& c = GetParam();
    auto t = parse_resolver_url(c.url, c.tls_name);
    if (*c.error != '\0') {
        ASSERT_FALSE(t) << c.url;
        EXPECT_EQ(t.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->transport, c.transport);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->needs_resolving(), c.needs_resolving);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Urls,
    ::testing::Values(
        UrlCase{"UdpDefaultPort", "udp://192.0.2.1", "", "", Transport::Udp, "192.0.2.1", 53, false},
        UrlCase{"TcpPort", "tcp://192.0.2.1:5353", "", "", Transport::Tcp, "192.0.2.1", 5353, false},
        UrlCase{"TlsDefaultPort", "tls://9.9.9.9", "dns.quad9.net", "", Transport::Tls, "9.9.9.9", 853, false},
        UrlCase{"V6Bracketed", "udp://[2001:db8::1]:54", "", "", Transport::Udp, "2001:db8::1", 54, false},
        UrlCase{"V6DefaultPort", "tls://[::1]", "", "", Transport::Tls, "::1", 853, false},
        UrlCase{"SchemeCase", "UDP://127.0.0.1", "", "", Transport::Udp, "127.0.0.1", 53, false},
        UrlCase{"TrailingSlash", "tcp://127.0.0.1:53/", "", "", Transport::Tcp, "127.0.0.1", 53, false},
        UrlCase{"HostName", "tls://dns.example:8853", "", "", Transport::Tls, "dns.example", 8853, true},
        UrlCase{"OtherScheme", "https://192.0.2.1", "", "unsupported scheme (udp://, tcp:// or tls:// expected)"},
        UrlCase{"NoHost", "udp://", "", "missing host"}, UrlCase{"NoHostWithPort", "udp://:53", "", "missing host"},
        UrlCase{"PortZero", "udp://192.0.2.1:0", "", "invalid port"},
        UrlCase{"PortTooBig", "udp://192.0.2.1:65536", "", "invalid port"},
        UrlCase{"PortText", "udp://192.0.2.1:dns", "", "invalid port"},
        UrlCase{"EmptyPort", "udp://192.0.2.1:", "", "invalid port"},
        UrlCase{"V6Unbracketed", "udp://2001:db8::1", "", "IPv6 address without brackets"},
        UrlCase{"V6Unclosed", "udp://[2001:db8::1", "", "missing ']' after the IPv6 address"},
        UrlCase{"V6Invalid", "udp://[192.0.2.1]", "", "invalid IPv6 address"},
        UrlCase{"Path", "udp://192.0.2.1/dns-query", "", "path, query or user information not allowed"},
        UrlCase{"UserInfo", "tls://user@192.0.2.1", "", "path, query or user information not allowed"},
        UrlCase{"BadName", "udp://bad_name!.example", "", "invalid host"},
        UrlCase{"ShortAddress", "udp://192.0.2", "", "invalid host"},
        UrlCase{"TlsNameOnUdp", "udp://192.0.2.1", "dns.example", "tls_name applies to tls:// resolvers only"},
        UrlCase{"BadTlsName", "tls://192.0.2.1", "no spaces", "invalid tls_name"}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST(Urls, VerifyNameAndDisplay) {
    auto t = parse_resolver_url("tls://[::1]:8853", "dns.example");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->verify_name(), "dns.example");
    EXPECT_EQ(t->display(), "tls://[::1]:8853");
    EXPECT_EQ(parse_resolver_url("tls://127.0.0.1")->verify_name(), "127.0.0.1");
    EXPECT_TRUE(is_dns_resolver_url("Tls://x"));
    EXPECT_FALSE(is_dns_resolver_url("https://x"));
}

// An answer is taken only with our ID, QR set and the query's question.
struct MatchCase {
    const char* name;
    std::function<void(Bytes&)> change;  // applied to a good answer
    bool taken;
};

class Matches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matches, Answer) {
    const Bytes query = zelvane::test::make_query(0x0101, "Example.COM");
    Bytes answer = make_answer(query, 1);
    GetParam().change(answer);
    EXPECT_EQ(answers_query(answer, query, 0x0101), GetParam().taken);
}

// Offsets in the answer to "Example.COM" A: header 0-11, name 12-24, type
// 25-26, class 27-28, the record from 29.
INSTANTIATE_TEST_SUITE_P(
    Table, Matches,
    ::testing::Values(MatchCase{"Good", [](Bytes&) {}, true},
                      MatchCase{"NameInOtherCase", [](Bytes& a) { a[13] = 'e', a[21] = 'c'; }, true},
                      MatchCase{"OtherId", [](Bytes& a) { a[1] = 0x02; }, false},
                      MatchCase{"NotAResponse", [](Bytes& a) { a[2] &= 0x7F; }, false},
                      MatchCase{"OtherName", [](Bytes& a) { a[14] = 'y'; }, false},
                      MatchCase{"OtherType", [](Bytes& a) { a[26] = 28; }, false},
                      MatchCase{"OtherClass", [](Bytes& a) { a[28] = 3; }, false},
                      MatchCase{"NoQuestion", [](Bytes& a) { a[5] = 0; }, false},
                      MatchCase{"CutInQuestion", [](Bytes& a) { a.resize(20); }, false},
                      MatchCase{"HeaderOnly", [](Bytes& a) { a.resize(12); }, false},
                      MatchCase{"PointerLoop", [](Bytes& a) { a[12] = 0xC0, a[13] = 12; }, false},
                      MatchCase{"PointerForward", [](Bytes& a) { a[12] = 0xC0, a[13] = 30; }, false},
                      MatchCase{"LabelPastEnd", [](Bytes& a) { a[12] = 60; }, false}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST(AnswerTimes, RetransmitAfterIsTheClampedP95) {
    AnswerTimes t;
    EXPECT_EQ(t.retransmit_after(), 1000ms);  // no history yet
    for (int i = 0; i < 7; ++i) t.add(10ms);
    EXPECT_EQ(t.retransmit_after(), 1000ms);  // too few
    t.add(10ms);
    EXPECT_EQ(t.retransmit_after(), 200ms);  // fast resolver: the floor
    for (int i = 0; i < 30; ++i) t.add(300ms);
    for (int i = 0; i < 2; ++i) t.add(700ms);
    EXPECT_EQ(t.retransmit_after(), 700ms);  // 2 of 32 above: the p95 is the highest
    for (int i = 0; i < 32; ++i) t.add(3s);
    EXPECT_EQ(t.retransmit_after(), 1000ms);  // the ceiling
}

}  // namespace
}  // namespace zelvane::dns_client::test
