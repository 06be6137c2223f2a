// The cache's decisions from the bytes: which queries have a key and which
// keys differ, which answers are kept for how long, and what a hit sends.
#include "cache/codec.hpp"

#include "dns/wire.hpp"
#include "messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::cache {
namespace {

using test::answer;
using test::build;
using test::k_ede;
using test::k_keepalive;
using test::k_nsid;
using test::k_padding;
using test::Message;
using test::Opt;
using test::Rr;
using test::soa;

// Takes a message through the same path as live bytes: build, parse, then cache_key with its
// default route. An empty result means the query has no key.
std::optional<CacheKey> key_of(const Message& m) {
    const Bytes wire = build(m);
    const auto parsed = dns::parse_dns_message(wire);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return cache_key(*parsed);
}

Message query() { return Message{}; }
// Takes the message by value, so each table row edits its own copy and the rows cannot affect each
// other.
Message with(Message m, auto change) {
    change(m);
    return m;
}

// The opcode sits in bits 11 to 14 of the flags, so 4 << 11 gives 0x2000. Those rows assign the
// flags and so clear RD too, while 0x8100 is the default query with only QR added.
TEST(CacheKey, QueriesThatAreNotCachedHaveNoKey) {
    const struct {
        const char* name;
        Message query;
    } cases[] = {
        {"two questions", with(query(),
                               [](Message& m) {
                                   // build takes QDCOUNT from the size of this vector, so the
                                   // header says 2 and the message stays well formed.
                                   m.questions.push_back({"example.org", 1});
                               })},
        {"no question", with(query(), [](Message& m) { m.questions.clear(); })},
        {"opcode NOTIFY", with(query(), [](Message& m) { m.flags = 4 << 11; })},
        {"opcode UPDATE", with(query(), [](Message& m) { m.flags = 5 << 11; })},
        {"a response", with(query(), [](Message& m) { m.flags = 0x8100; })},
        {"client subnet", with(query(), [](Message& m) { m.opt = Opt{.client_subnet = true}; })},
        {"client subnet after a cookie",
         with(query(), [](Message& m) { m.opt = Opt{.client_subnet = true, .cookie = true}; })},
    };
    for (const auto& c : cases) EXPECT_FALSE(key_of(c.query)) << c.name;
    // A cookie alone leaves the query its key, so the client subnet rows are refused for that
    // option and not for merely having options.
    EXPECT_TRUE(key_of(with(query(), [](Message& m) { m.opt = Opt{.cookie = true}; })));
}

// Each row changes one thing in the default query, so a difference from the base key can only come
// from that change.
TEST(CacheKey, WhatTheAnswerDependsOnIsInTheKeyAndNothingElse) {
    const auto base = key_of(query());
    ASSERT_TRUE(base);
    const struct {
        const char* name;
        Message query;
        // Whether the changed query must share the base query's entry.
        bool same;
    } cases[] = {
        {"another ID", with(query(), [](Message& m) { m.id = 7; }), true},
        {"the name in other case (RFC 4343)", with(query(), [](Message& m) { m.questions[0].first = "ExAmPlE.CoM"; }),
         true},
        {"another name", with(query(), [](Message& m) { m.questions[0].first = "example.net"; }), false},
        {"another type", with(query(), [](Message& m) { m.questions[0].second = 28; }), false},
        {"RD clear", with(query(), [](Message& m) { m.flags = 0; }), false},
        {"CD set", with(query(), [](Message& m) { m.flags |= 0x0010; }), false},
        {"an OPT record", with(query(), [](Message& m) { m.opt = Opt{}; }), false},
        // RFC 6840 section 5.8: AD is set in an answer only for a query
        // with AD or DO, so a query that asks for it has its own entry.
        {"AD set", with(query(), [](Message& m) { m.flags |= 0x0020; }), false},
    };
    for (const auto& c : cases) {
        const auto key = key_of(c.query);
        ASSERT_TRUE(key) << c.name;
        // Compares in both directions: a key that ignored a needed field would mix answers, and
        // one that took in the ID or the letter case would miss entries it could use.
        EXPECT_EQ(*key == *base, c.same) << c.name;
    }
    // DO is in the key, the UDP size and other options are not; with DO the
    // AD bit changes nothing.
    const auto opt = key_of(with(query(), [](Message& m) { m.opt = Opt{}; }));
    const auto dnssec_ok = key_of(with(query(), [](Message& m) { m.opt = Opt{.dnssec_ok = true}; }));
    // Both queries carry an OPT record, so this difference comes from DO alone.
    EXPECT_FALSE(*dnssec_ok == *opt);
    // Cookie and UDP size change together here (4096 against 1232), and the key must still equal
    // that of a plain OPT.
    EXPECT_TRUE(*key_of(with(query(), [](Message& m) { m.opt = Opt{.cookie = true, .udp_size = 4096}; })) == *opt);
    EXPECT_TRUE(*key_of(with(query(), [](Message& m) {
        m.opt = Opt{.dnssec_ok = true};
        m.flags |= 0x0020;
    })) == *dnssec_ok);
    EXPECT_FALSE(opt->ad_wanted());
    // AD is clear in this query, so it is DO alone that makes ad_wanted true. The line above has
    // an OPT without DO and gets false.
    EXPECT_TRUE(dnssec_ok->ad_wanted());

    // One name through two routes: two entries, each keeping what it says.
    const Bytes wire = build(with(query(), [](Message& m) { m.flags |= 0x0020; }));
    const auto parsed = dns::parse_dns_message(wire);
    ASSERT_TRUE(parsed);
    const auto default_route = cache_key(*parsed, 0);
    const auto route_1 = cache_key(*parsed, 1);
    // As 16-bit numbers, 1 and 256 are the same two bytes in opposite order, so the whole route
    // value has to count.
    const auto route_256 = cache_key(*parsed, 256);
    EXPECT_FALSE(*default_route == *route_1);
    EXPECT_FALSE(*route_1 == *route_256);
    // A second call with the same route must give an equal key, or no later query on that route
    // could ever hit.
    EXPECT_TRUE(*cache_key(*parsed, 1) == *route_1);
    // The query has AD set and no OPT, so the bit must still be readable from a key that also
    // holds a route.
    EXPECT_TRUE(route_1->ad_wanted());
}

// Lifetime is the smallest TTL in answer and authority, capped by max_ttl. TTLs of 300, 120 and
// 100 under a cap of 3600 give 100. A negative answer uses the SOA's own TTL and its MINIMUM
// instead: 900 and 600 under a cap of 30 give 30.
TEST(Storable, WhatIsKeptAndForHowLong) {
    const std::uint16_t k_soa = 6, k_ns = 2;
    // The RDATA is one zero byte, the root name, which is a valid NS target. Its TTL of 100 is
    // lower than the defaults, so it shows when authority counts; as the only authority record it
    // also gives a NODATA answer without SOA.
    const Rr ns{.name = "example.com", .type = k_ns, .ttl = 100, .rdata = {0}};
    const struct {
        const char* name;
        Message answer;
        std::uint32_t max_ttl;
        std::uint32_t lifetime;  // 0: not kept
    } cases[] = {
        {"positive", answer(0, {{.name = "@"}}), 3600, 300},
        {"the smallest TTL of answer and authority",
         answer(0, {{.name = "@", .ttl = 300}, {.name = "@", .ttl = 120}}, {ns}), 3600, 100},
        {"additional records do not shorten it",
         with(answer(0, {{.name = "@"}}),
              [](Message& m) { m.additional.push_back({.name = "ns.example.com", .ttl = 5}); }),
         3600, 300},
        {"capped by max_ttl_secs", answer(0, {{.name = "@", .ttl = 86400}}), 60, 60},
        {"max_ttl_secs 0 keeps nothing", answer(0, {{.name = "@"}}), 0, 0},
        {"TTL 0", answer(0, {{.name = "@", .ttl = 0}}), 3600, 0},
        {"TTL with the top bit set counts as 0", answer(0, {{.name = "@", .ttl = 0x80000010u}}), 3600, 0},
        {"NXDOMAIN: SOA TTL below MINIMUM",
         answer(3, {}, {{.name = "com", .type = k_soa, .ttl = 900, .rdata = soa(3600)}}), 86400, 900},
        {"NXDOMAIN: SOA MINIMUM below its TTL",
         answer(3, {}, {{.name = "com", .type = k_soa, .ttl = 900, .rdata = soa(60)}}), 86400, 60},
        {"NXDOMAIN capped by max_ttl_secs",
         answer(3, {}, {{.name = "com", .type = k_soa, .ttl = 900, .rdata = soa(600)}}), 30, 30},
        {"NODATA with SOA", answer(0, {}, {{.name = "com", .type = k_soa, .ttl = 300, .rdata = soa(120)}}), 3600, 120},
        {"NXDOMAIN without SOA", answer(3, {}), 3600, 0},
        {"NODATA without SOA", answer(0, {}, {ns}), 3600, 0},
        {"SERVFAIL", answer(2, {{.name = "@"}}), 3600, 0},
        {"FORMERR", answer(1, {}), 3600, 0},
        {"NOTIMP", answer(4, {}), 3600, 0},
        {"REFUSED", answer(5, {}), 3600, 0},
        {"TC set", with(answer(0, {{.name = "@"}}), [](Message& m) { m.flags |= 0x0200; }), 3600, 0},
        {"not a response", with(answer(0, {{.name = "@"}}), [](Message& m) { m.flags &= 0x7FFF; }), 3600, 0},
        {"another opcode", with(answer(0, {{.name = "@"}}), [](Message& m) { m.flags |= 2 << 11; }), 3600, 0},
        {"the question in other case",
         with(answer(0, {{.name = "@"}}), [](Message& m) { m.questions[0].first = "EXAMPLE.com"; }), 3600, 300},
        {"another question's answer",
         with(answer(0, {{.name = "@"}}), [](Message& m) { m.questions[0].first = "example.org"; }), 3600, 0},
        {"another type's answer", with(answer(0, {{.name = "@"}}), [](Message& m) { m.questions[0].second = 28; }),
         3600, 0},
        {"two questions",
         with(answer(0, {{.name = "@"}}),
              [](Message& m) {
                  // The first question still matches the query, so it is the second one that rules
                  // the answer out.
                  m.questions.push_back({"example.org", 1});
              }),
         3600, 0},
        {"with OPT", with(answer(0, {{.name = "@"}}), [](Message& m) { m.opt = Opt{.dnssec_ok = true}; }), 3600, 300},
        {"an extended RCODE (BADVERS: NOERROR in the header)",
         with(answer(0, {{.name = "@"}}), [](Message& m) { m.opt = Opt{.extended_rcode = 1}; }), 3600, 0},
        {"NOERROR whose only record is OPT, with an SOA: negative",
         with(answer(0, {}, {{.name = "com", .type = k_soa, .ttl = 300, .rdata = soa(120)}}),
              [](Message& m) { m.opt = Opt{}; }),
         3600, 120},
    };
    // One plain query, example.com type 1 with RD and no OPT, is set against all the answers. The
    // rows with another name, type or letter case change the answer's question, not this one.
    const Bytes q = build(query());
    const auto parsed_query = dns::parse_dns_message(q);
    ASSERT_TRUE(parsed_query);
    for (const auto& c : cases) {
        const Bytes wire = build(c.answer);
        const auto parsed = dns::parse_dns_message(wire);
        // Stops at a message that does not parse, so every refusal below is storable's own
        // decision.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
        const auto kept = storable(*parsed, *parsed_query, c.max_ttl);
        // An empty result reads as 0, which is how the table writes "not kept".
        EXPECT_EQ(kept ? kept->lifetime : 0, c.lifetime) << c.name;
    }
}

// A hostile resolver's answer whose second record's owner is a compression
// pointer to the last byte of the first record's TTL (0x2c: a 44-byte label
// over the rest of that record). It decodes as it came; a hit's aged TTL, or
// a stale answer's 30, would turn it into another name or no message at all.
TEST(Storable, NotAnAnswerWithANameReadThroughATtl) {
    // The header takes bytes 0 to 11, the question 12 to 29, and the first TTL 36 to 39. Read as a
    // label length, 0x2c at 39 covers bytes 40 to 83, and the zero at 84 ends the name. A TTL of
    // 299 would make it 43 and give a shorter name. A TTL of 30 would end the label at 69, and the
    // 0x20 at 70 would then start a label running past the last byte, 96.
    const Bytes wire{
        0xf4, 0x39, 0x81, 0x20, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,       // header
        0x08, 0x07, 'E',  'x',  'a',  'm',  'p',  'l',  'e',  0x03, 'O',  'R',  'G',  // question
        0x00, 0x00, 0x1c, 0x00, 0x01,                                                 // AAAA IN
        0xc0, 0x0c, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x10,       // AAAA, TTL 300
        0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0xc0, 0x27, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x10,  // owner: offset 39
        0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x02, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,  // OPT
    };
    const auto parsed = dns::parse_dns_message(wire);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The same question, asked.
    Bytes q{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Bytes 12 to 29 are the whole question: name, type and class. Copying them makes the query
    // match exactly, so a mismatch cannot be the reason for the refusal.
    q.insert(q.end(), wire.begin() + 12, wire.begin() + 30);
    const auto parsed_query = dns::parse_dns_message(q);
    ASSERT_TRUE(parsed_query) << parsed_query.error().message();
    // Both TTLs are 300 and the cap is 3600, so the lifetime would allow keeping it. Only the
    // pointer into a TTL stands in the way.
    EXPECT_FALSE(storable(*parsed, *parsed_query, 3600));
}

// An answer with `opt` and the AD bit as given, to the default question.
Message with_opt(Opt opt, bool ad = false, std::vector<Rr> after = {}) {
    Message m = answer(0, {{.name = "@"}});
    if (ad) m.flags |= 0x0020;
    m.opt = std::move(opt);
    m.after_opt = std::move(after);
    return m;
}

// The key always exists here: one question, opcode 0 and no client subnet. With dnssec_ok false
// the query still has an OPT record.
CacheKey key_for(bool ad, bool dnssec_ok) {
    Message q = query();
    if (ad) q.flags |= 0x0020;
    q.opt = Opt{.dnssec_ok = dnssec_ok};
    return *key_of(q);
}

// Whole messages are compared, so the lengths and counts must be right as well. Removing the
// 8-byte cookie with its 4-byte option header takes the OPT's RDLENGTH from 12 to 0, and dropping
// the record after the OPT takes ARCOUNT from 2 to 1.
TEST(Shareable, OfTheOptRecordOnlyWhatDescribesTheAnswerStays) {
    const Bytes ede = {0, 18, 'x'};  // INFO-CODE 18 (prohibited), EXTRA-TEXT
    const Bytes padding(40, 0);
    const Rr signature{.name = "key.example", .type = 250, .ttl = 0, .rdata = Bytes(20, 1)};
    const struct {
        const char* name;
        Message stored;
        Message sent;
    } cases[] = {
        {"nothing to remove", with_opt(Opt{.udp_size = 4096}), with_opt(Opt{.udp_size = 4096})},
        {"COOKIE (RFC 7873 section 5.4)", with_opt(Opt{.cookie = true}), with_opt(Opt{})},
        {"padding, TCP keepalive, NSID",
         with_opt(Opt{.options = {{k_padding, padding}, {k_keepalive, {0, 100}}, {k_nsid, {'n', 's'}}}}),
         with_opt(Opt{})},
        {"Extended DNS Errors stay, in order",
         with_opt(Opt{.cookie = true, .options = {{k_ede, ede}, {k_padding, padding}, {k_ede, {0, 3}}}}),
         with_opt(Opt{.options = {{k_ede, ede}, {k_ede, {0, 3}}}})},
        {"UDP size, DO and the extended RCODE field stay",
         with_opt(Opt{.dnssec_ok = true, .cookie = true, .udp_size = 1400}),
         with_opt(Opt{.dnssec_ok = true, .udp_size = 1400})},
        {"records after the OPT go", with_opt(Opt{.cookie = true}, false, {signature}), with_opt(Opt{})},
    };
    // A key that wants AD keeps the AD rule out of this test; the next test covers it.
    const CacheKey key = key_for(true, true);
    for (const auto& c : cases) EXPECT_EQ(shareable(build(c.stored), key), build(c.sent)) << c.name;
    const Bytes junk = {1, 2, 3};
    // Three bytes are less than a DNS header, and such input comes back unchanged.
    EXPECT_EQ(shareable(junk, key), junk);
}

TEST(Shareable, AdStaysOnlyForAQueryWithAdOrDo) {
    // RFC 6840 section 5.8.
    const struct {
        // What the query set, what the stored answer has, and what may be sent.
        bool query_ad, query_do, answer_ad, sent_ad;
    } cases[] = {
        {false, false, true, false}, {true, false, true, true},    {false, true, true, true},
        {true, true, true, true},    {false, false, false, false}, {true, true, false, false},
    };
    // AD is sent only if the answer has it and the query had AD or DO. The last two rows check
    // that the bit is never added to an answer that came without it.
    for (const auto& c : cases) {
        const Bytes sent = shareable(build(with_opt(Opt{}, c.answer_ad)), key_for(c.query_ad, c.query_do));
        // Byte 3 is the low half of the flags, where AD is 0x20.
        EXPECT_EQ((sent[3] & 0x20) != 0, c.sent_ad)
            << "query AD " << c.query_ad << " DO " << c.query_do << ", answer AD " << c.answer_ad;
    }
}

// The two TTLs differ so that one age can leave the first positive and take the second to zero.
TEST(Rewrite, AHitCarriesTheQuerysIdAndCaseAndAgedTtlsOutsideOpt) {
    Message stored = answer(0, {{.name = "@", .ttl = 300}, {.name = "@", .ttl = 50}});
    stored.opt = Opt{.dnssec_ok = true};
    const Bytes wire = build(stored);
    const auto parsed = dns::parse_dns_message(wire);
    Message q = query();
    q.id = 0xBEEF;
    q.questions[0].first = "eXaMpLe.CoM";
    const Bytes qwire = build(q);
    const auto parsed_query = dns::parse_dns_message(qwire);
    ASSERT_TRUE(parsed && parsed_query);
    // storable also returns the TTL positions that the rewrites below use. They are offsets into
    // this wire, so they fit only byte-for-byte copies of it.
    const auto kept = storable(*parsed, *parsed_query, 3600);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ttl_offsets.size(), 2u);  // not the OPT's

    // rewrite_for changes the buffer in place, so each call starts from a fresh copy and the ages
    // do not add up.
    const auto rewritten = [&](TtlRewrite how) {
        Bytes out = wire;
        rewrite_for(out, kept->ttl_offsets, *parsed_query, how);
        return out;
    };
    // The expected bytes are built from the stored message, so anything else that changed would
    // show. This includes the OPT's TTL field, which holds DO and not a time. The owner names are
    // pointers to the question and follow its new case without being edited.
    const auto expect = [&](std::uint32_t first, std::uint32_t second) {
        Message m = stored;
        m.id = 0xBEEF;
        m.questions[0].first = "eXaMpLe.CoM";
        m.answer[0].ttl = first;
        m.answer[1].ttl = second;
        return build(m);
    };
    EXPECT_EQ(rewritten({.age = 0}), expect(300, 50));
    // 300 - 60 is 240, while 50 - 60 stops at 0 and does not wrap to a huge unsigned TTL.
    EXPECT_EQ(rewritten({.age = 60}), expect(240, 0));  // never below 0
    // A stale answer gets 30 in every record, whatever TTL it was stored with.
    EXPECT_EQ(rewritten({.kind = TtlRewrite::Kind::Stale}), expect(30, 30));

    Bytes capped = wire;
    cap_ttls(capped, kept->ttl_offsets, 100);
    // Only the 300 is lowered to 100; the 50 is under the cap and stays. ID and letter case are
    // untouched, since no query is involved.
    EXPECT_EQ(capped, [&] {
        Message m = stored;
        m.answer[0].ttl = 100;
        return build(m);
    }());
}

TEST(Rewrite, AnAnswerSharedWithAWaiterTakesItsIdAndCaseWhenTheQuestionMatches) {
    Message q = query();
    q.id = 0x0102;
    q.questions[0].first = "EXAMPLE.COM";
    const Bytes qwire = build(q);
    const auto parsed_query = dns::parse_dns_message(qwire);
    ASSERT_TRUE(parsed_query);

    // storable refuses SERVFAIL, yet a waiting query can still be given one, so this step must not
    // depend on the answer being cacheable.
    const Bytes servfail = build(answer(2, {}));
    Message expected = answer(2, {});
    expected.id = 0x0102;
    expected.questions[0].first = "EXAMPLE.COM";
    EXPECT_EQ(reflect_for(servfail, *parsed_query), build(expected));

    Message other = answer(0, {});
    other.questions[0].first = "example.org";
    Bytes other_wire = build(other);
    Bytes other_expected = other_wire;
    // With a different question only the two ID bytes change. Copying the waiter's name would make
    // the answer claim to be about a name it does not cover.
    other_expected[0] = 0x01;
    other_expected[1] = 0x02;
    EXPECT_EQ(reflect_for(other_wire, *parsed_query), other_expected);
    // One byte has no room for an ID, so it is returned as it is.
    EXPECT_EQ(reflect_for(Bytes{0xAA}, *parsed_query), Bytes{0xAA});
}

}  // namespace
}  // namespace zelvane::cache
