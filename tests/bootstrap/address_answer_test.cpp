// What a bootstrap lookup takes from an answer: the addresses of the asked
// name (through CNAMEs), the smallest TTL, and nothing from an answer that
// is not to our query.
#include "bootstrap/address_answer.hpp"

#include "../cache/messages.hpp"

#include <gtest/gtest.h>

namespace zelvane::bootstrap {
namespace {

using cache::test::build;
using cache::test::Message;
using cache::test::Rr;

// Wire-form name to serve as CNAME rdata. The two CNAME cases below build their chains from it.
Bytes name_rdata(std::string_view name) {
    Bytes out;
    cache::test::put_name(out, name);
    return out;
}

TEST(AddressQuery, IsAQuestionForTheName) {
    // The name goes in with capitals and a final dot, yet the bytes must equal a query built for
    // "dns.example": the name is lowercased and the dot dropped. The ID is used as given.
    const auto q = address_query("Dns.Example.", k_type_aaaa, 0x4242);
    ASSERT_TRUE(q);
    const Message want{.id = 0x4242, .questions = {{"dns.example", k_type_aaaa}}};
    EXPECT_EQ(*q, build(want));
    // No query can be made from an empty name, the root alone, or a name with an empty label in
    // front or in the middle.
    for (const char* bad : {"", ".", "a..b", ".a"}) EXPECT_FALSE(address_query(bad, k_type_a, 1)) << bad;
    // A DNS label holds at most 63 bytes, so 64 is the first length to be refused.
    EXPECT_FALSE(address_query(std::string(64, 'a') + ".example", k_type_a, 1));
}

TEST(AddressAnswer, TakesTheNamesAddressesAndRefusesOthersAnswers) {
    const Bytes query = *address_query("dns.example", k_type_a, 7);
    // Takes the message by value, so a case's own fields stay untouched while the defaults are
    // filled in. The "not a response" case calls build directly, because this would give it an
    // answer's flags.
    const auto answer_to = [](Message m) {
        // What a case leaves as a query's default becomes the answer's.
        if (m.flags == Message{}.flags) m.flags = 0x8180;
        // A case that sets its own question keeps it, which is how the mismatched name and type
        // get through.
        if (m.questions == Message{}.questions) m.questions = {{"dns.example", k_type_a}};
        return build(m);
    };
    // The same owner written in two ways; both addresses must be taken. With TTLs of 300 and 90
    // the result is 90.
    const Rr a1{.name = "@", .type = k_type_a, .ttl = 300, .rdata = {192, 0, 2, 1}};
    const Rr a2{.name = "dns.example", .type = k_type_a, .ttl = 90, .rdata = {192, 0, 2, 2}};
    const struct {
        const char* name;
        Bytes answer;
        std::vector<std::string> addresses;  // empty with `error`
        std::uint32_t ttl;
        // True when the whole answer is refused. False with no addresses means the answer was
        // accepted but held none for the asked name, and its TTL is then 0.
        bool error;
    } cases[] = {
        {"two addresses, the smaller TTL",
         answer_to({.id = 7, .answer = {a1, a2}}),
         {"192.0.2.1", "192.0.2.2"},
         90,
         false},
        {"the question in other case",
         answer_to({.id = 7, .questions = {{"DNS.example", k_type_a}}, .answer = {a1}}),
         {"192.0.2.1"},
         300,
         false},
        {"through a CNAME, whose TTL counts",
         answer_to({.id = 7,
                    .answer = {{.name = "@", .type = 5, .ttl = 60, .rdata = name_rdata("edge.cdn.example")},
                               {.name = "edge.cdn.example", .type = k_type_a, .ttl = 600, .rdata = {203, 0, 113, 9}}}}),
         {"203.0.113.9"},
         60,
         false},
        {"another name's address is not ours",
         answer_to({.id = 7, .answer = {{.name = "other.example", .type = k_type_a, .rdata = {192, 0, 2, 9}}}}),
         {},
         0,
         false},
        {"a CNAME loop ends with nothing",
         answer_to({.id = 7,
                    .answer = {{.name = "@", .type = 5, .rdata = name_rdata("b.example")},
                               {.name = "b.example", .type = 5, .rdata = name_rdata("dns.example")}}}),
         {},
         0,
         false},
        {"an A record of the wrong length (the message does not decode)",
         answer_to({.id = 7, .answer = {{.name = "@", .type = k_type_a, .rdata = {1, 2, 3}}, a1}}),
         {},
         0,
         true},
        {"another ID", answer_to({.id = 8, .answer = {a1}}), {}, 0, true},
        {"another question",
         answer_to({.id = 7, .questions = {{"evil.example", k_type_a}}, .answer = {a1}}),
         {},
         0,
         true},
        {"another type",
         answer_to({.id = 7, .questions = {{"dns.example", k_type_aaaa}}, .answer = {a1}}),
         {},
         0,
         true},
        {"not a response", build({.id = 7, .questions = {{"dns.example", k_type_a}}}), {}, 0, true},
        {"not a message", Bytes{1, 2, 3}, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_address_answer(query, c.answer);
        // ASSERT rather than EXPECT, because the lines below read `got`, which holds no value
        // after a refusal.
        ASSERT_EQ(!got, c.error);
        if (c.error) continue;
        std::vector<std::string> texts;
        for (const auto& a : got->addresses) texts.push_back(a.to_string());
        EXPECT_EQ(texts, c.addresses);
        EXPECT_EQ(got->ttl, c.ttl);
    }
    // The low four bits of 0x8183 are RCODE 3, NXDOMAIN. It comes back as a value with its rcode,
    // not as an error, so a caller can tell a missing name from an unusable answer.
    const auto nx = read_address_answer(query, answer_to({.id = 7, .flags = 0x8183}));
    ASSERT_TRUE(nx);
    EXPECT_EQ(nx->rcode, 3);
}

}  // namespace
}  // namespace zelvane::bootstrap
