/*
 * Checks the DNS message code at the byte level: queries are written as hex, decoded into a view,
 * and the log texts, size limits or replies derived from that view are compared with exact
 * expected text or bytes. Small hand-built messages come first, covering names, type mnemonics,
 * SERVFAIL, REFUSED and truncated replies. Messages captured from other tools follow, ending with
 * a round trip through dnspython when it is installed. Replies are compared whole, so a change to
 * a flag bit, a count or a name's encoding shows up as a mismatch.
 */
#include "dns/message.hpp"
#include "dns_test_util.hpp"
#include "tool_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zelvane::dns {
namespace {

using test::header;
using test::hex;
using test::k_opt;
using test::k_question_a;
using test::to_hex;

// A decode failure is recorded with ADD_FAILURE, which does not stop the test, because the fatal
// ASSERT macros cannot be used in a function that returns a value. The caller then goes on with a
// default view, so the first reported failure is the one to read. Callers keep the bytes in a
// named local for as long as they use the view.
MessageView parsed(const Bytes& bytes) {
    auto m = parse_dns_message(bytes);
    if (!m) ADD_FAILURE() << m.error().message();
    return m ? *m : MessageView{};
}

// The zero-length buffer gives a real parse error. The serialize error is built by hand, so its
// prefix is pinned without needing a message that fails to serialize.
TEST(DnsMessageError, DisplayTexts) {
    const Bytes empty;
    auto m = parse_dns_message(empty);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), DnsMessageError::Kind::Parse);
    EXPECT_EQ(m.error().message(), "invalid DNS message: unexpected end of input");
    EXPECT_EQ(DnsMessageError(DnsMessageError::Kind::Serialize, "too long").message(),
              "failed to serialize DNS message: too long");
}

// Questions as (name in wire hex, qtype) → the two log texts.
TEST(QueryTexts, PresentationOfTheFirstQuestion) {
    // name_hex is the complete wire name, with length bytes and the closing zero. A byte that
    // cannot be shown becomes a backslash and three decimal digits: label 20 00 7f ff 41 gives
    // \032\000\127\255A. A dot inside a label is escaped, so 03 612e62 gives a\.b. and cannot be
    // mistaken for two labels.
    struct Case {
        const char* name_hex;
        std::uint16_t qtype;
        const char* query;
        const char* qtype_text;
    } cases[] = {
        {"00", 0, ".", "ZERO"},
        {"00", 65280, ".", "Unknown"},
        {"07 6578616d706c65 03 636f6d 00", 28, "example.com.", "AAAA"},
        {"07 4578414d706c65 03 636f6d 00", 1, "ExAMple.com.", "A"},  // case kept
        {"0e 786e2d2d6d6e6368656e2d337961 02 6465 00", 15, "münchen.de.", "MX"},
        {"0e 584e2d2d4d4e4348454e2d335941 00", 1, "MüNCHEN.", "A"},  // XN-- prefix too
        // Decodes to C1 control characters: shown in ASCII.
        {"07 786e2d2d616263 00", 1, "xn--abc.", "A"},
        // Not valid punycode.
        {"08 786e2d2d6162632d 00", 1, "xn--abc-.", "A"},
        // Not letters, digits and hyphens only: never handed to IDNA.
        {"09 786e2d2d61 2e 6d 6e 62 00", 1, "xn--a\\.mnb.", "A"},
        {"03 612e62 00", 1, "a\\.b.", "A"},
        {"09 5c 22 28 29 3b 40 24 2d 5f 00", 1, "\\\\\\\"\\(\\)\\;\\@\\$-_.", "A"},
        {"05 20 00 7f ff 41 00", 1, "\\032\\000\\127\\255A.", "A"},
        {"01 2a 01 61 00", 255, "*.a.", "ANY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Bytes bytes = hex(header(0x0100, 1) + c.name_hex + fmt::format(" {:04x} 0001", c.qtype));
        const QueryTexts texts = query_texts(parsed(bytes));
        EXPECT_EQ(texts.query, c.query);
        EXPECT_EQ(texts.qtype, c.qtype_text);
    }
}

TEST(QueryTexts, OnlyTheFirstOfSeveralQuestionsAndNoneForAnEmptySection) {
    const Bytes two = hex(header(0x0100, 2) + "01 62 00 001c 0001 " + std::string{k_question_a});
    const QueryTexts texts = query_texts(parsed(two));
    EXPECT_EQ(texts.query, "b.");
    EXPECT_EQ(texts.qtype, "AAAA");

    // A message without questions gives two empty texts, unlike a question for the root name,
    // which gives ".".
    const Bytes empty = hex(header(0x0100, 0));
    const QueryTexts none = query_texts(parsed(empty));
    EXPECT_EQ(none.query, "");
    EXPECT_EQ(none.qtype, "");
}

TEST(QueryTexts, CompressedNamesAreFollowed) {
    // The header takes bytes 0 to 11 and the label www takes 12 to 15, so the pointer c0 10 leads
    // to offset 16, where "a." starts. The second name is therefore label b followed by a.
    const Bytes bytes = hex(header(0x0100, 2) + "03 777777 01 61 00 0001 0001 01 62 c0 10 0001 0001");
    const MessageView m = parsed(bytes);
    EXPECT_EQ(presentation_name(m.wire(), m.questions()[1].name_offset), "b.a.");
}

TEST(TypeText, ExactMnemonicTable) {
    const std::pair<std::uint16_t, const char*> named[] = {
        {0, "ZERO"},      {1, "A"},      {2, "NS"},       {5, "CNAME"},       {6, "SOA"},    {10, "NULL"},
        {12, "PTR"},      {13, "HINFO"}, {15, "MX"},      {16, "TXT"},        {24, "SIG"},   {25, "KEY"},
        {28, "AAAA"},     {33, "SRV"},   {35, "NAPTR"},   {37, "CERT"},       {41, "OPT"},   {43, "DS"},
        {44, "SSHFP"},    {46, "RRSIG"}, {47, "NSEC"},    {48, "DNSKEY"},     {50, "NSEC3"}, {51, "NSEC3PARAM"},
        {52, "TLSA"},     {59, "CDS"},   {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"}, {64, "SVCB"},
        {65, "HTTPS"},    {250, "TSIG"}, {251, "IXFR"},   {252, "AXFR"},      {255, "ANY"},  {257, "CAA"},
        {65305, "ANAME"},
    };
    // Counting the named types checks the other direction: a listed type that came back as
    // "Unknown" would be skipped by the loop and only show up as a count that is too low.
    std::size_t seen = 0;
    // The counter is wider than 16 bits on purpose: a std::uint16_t would wrap from 65535 to 0 and
    // the loop would never end.
    for (unsigned type = 0; type <= 65535; ++type) {
        const auto text = type_text(static_cast<std::uint16_t>(type));
        if (text == "Unknown") continue;
        ++seen;
        bool listed = false;
        for (const auto& [number, mnemonic] : named) {
            if (number == type) {
                EXPECT_EQ(text, mnemonic) << type;
                listed = true;
            }
        }
        EXPECT_TRUE(listed) << type << " has mnemonic " << text;
    }
    EXPECT_EQ(seen, std::size(named));
}

// Only RD is carried over from the query's flags. The first byte is QR (0x80) plus RD (0x01), the
// second is RA (0x80) plus RCODE 2, so a query with 0x0100 gets 81 82 and one with 0x0000 gets 80
// 82.
TEST(BuildServfail, FlagBytesAndHeader) {
    struct Case {
        const char* what;
        unsigned flags;
        unsigned char flag_bytes[2];
    } cases[] = {
        {"RD set", 0x0100, {0x81, 0x82}},
        {"RD clear", 0x0000, {0x80, 0x82}},
        {"opcode 2 becomes 0", 0x1100, {0x81, 0x82}},
        {"AA TC AD CD and rcode dropped", 0x0630 | 0x0005, {0x80, 0x82}},
        {"QR=1 query", 0x8180, {0x81, 0x82}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes query = hex(header(c.flags, 1) + std::string{k_question_a});
        auto servfail = build_servfail(parsed(query));
        ASSERT_TRUE(servfail);
        EXPECT_EQ(to_hex(*servfail),
                  fmt::format("1234{:02x}{:02x}000100000000000001610000010001", c.flag_bytes[0], c.flag_bytes[1]));
    }
}

TEST(BuildServfail, QuestionsExpandedInOrderAndOptDropped) {
    // Second question compressed against the first; an OPT record to drop.
    const Bytes query =
        hex(header(0x0100, 2, 0, 0, 1) + "03 777777 01 61 00 0001 0001 01 62 c0 10 001c 0003 " + std::string{k_opt});
    // Each name is written out in full, so the second one becomes 01 62 01 61 00 with no pointer
    // left. Its class 3 is kept as it came, and the additional count falls to 0 along with the OPT
    // record.
    auto servfail = build_servfail(parsed(query));
    ASSERT_TRUE(servfail);
    EXPECT_EQ(to_hex(*servfail),
              "123481820002000000000000"
              "03777777016100"
              "00010001"
              "0162016100"
              "001c0003");
    // Decoding the reply again proves that its counts agree with its contents, which the
    // comparison of bytes alone does not.
    const MessageView again = parsed(*servfail);
    EXPECT_FALSE(again.edns_udp_size());
}

TEST(BuildServfail, NoQuestionGivesTwelveBytesWithTheQueryId) {
    const Bytes query = hex("abcd 0100 0000 0000 0000 0000");
    auto servfail = build_servfail(parsed(query));
    ASSERT_TRUE(servfail);
    EXPECT_EQ(*servfail, hex("abcd 8182 0000 0000 0000 0000"));
}

TEST(BuildServfail, FailsWhenTheExpandedQuestionsExceed65535Bytes) {
    // One 255-byte name, then questions that are only pointers to it: each
    // expands to 259 bytes.
    std::string text = header(0x0100, 254);
    // Three labels of 63 bytes and one of 61, each with its length byte, plus the closing zero
    // make 3 * 64 + 62 + 1 = 255 bytes, the longest name DNS allows.
    for (int i = 0; i < 3; ++i) text += "3f" + std::string(126, '6');
    text += "3d" + std::string(122, '6') + "00 0001 0001 ";
    // c00c points to offset 12, the name right after the header. The query is only 12 + 259 + 253
    // * 6 = 1789 bytes long, but expanded it needs 12 + 254 * 259 = 65798, the size named in the
    // error.
    for (int i = 0; i < 253; ++i) text += "c00c 0001 0001 ";
    const Bytes query = hex(text);
    auto servfail = build_servfail(parsed(query));
    ASSERT_FALSE(servfail);
    EXPECT_EQ(servfail.error().kind(), DnsMessageError::Kind::Serialize);
    EXPECT_EQ(servfail.error().message(),
              "failed to serialize DNS message: message of 65798 bytes is longer than 65535");
}

// The SERVFAIL's shape with RCODE 5; a query that does not decode still gets
// its ID back, so the client can match the refusal to it.
TEST(RefusedReply, QueryIdAndQuestionRcodeFive) {
    // The second flag byte is 0x85: RA plus RCODE 5. When the query does not decode, the reply is
    // a bare header with no questions and RD set, even for the one-byte query that has no flags to
    // copy. That query has no full ID either, so the ID is 0.
    struct Case {
        const char* what;
        std::string query;
        const char* reply;
    } cases[] = {
        {"RD set", header(0x0100, 1) + std::string{k_question_a},
         "123481850001000000000000"
         "01610000010001"},
        {"RD clear, OPT dropped", header(0x0000, 1, 0, 0, 1) + std::string{k_question_a} + std::string{k_opt},
         "123480850001000000000000"
         "01610000010001"},
        {"does not decode", "abcd 0100 0001", "abcd81850000000000000000"},
        {"shorter than an ID", "ab", "000081850000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_hex(refused_reply(hex(c.query))), c.reply);
    }
}

TEST(MinimalServfail, FixedTwelveBytes) { EXPECT_EQ(minimal_servfail(), hex("0000 8182 0000 0000 0000 0000")); }

// The advertised size is held between 512 and 65507: 0x0100 (256) is raised to 512, 0x04d0 (1232)
// is used as it is, and 0xffff is lowered to 65507, the largest UDP payload over IPv4.
TEST(UdpReplyLimit, FromTheQueryOpt) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 512}, {"0000", 512}, {"0100", 512}, {"0200", 512}, {"04d0", 1232}, {"ffe3", 65507}, {"ffff", 65507},
    };
    for (const auto& [udp_size, limit] : cases) {
        SCOPED_TRACE(udp_size);
        const std::string opt = *udp_size ? fmt::format("00 0029 {} 00000000 0000", udp_size) : "";
        // The additional count must match whether the OPT record was appended; otherwise the query
        // would not decode as intended.
        const Bytes query = hex(header(0x0100, 1, 0, 0, *udp_size ? 1 : 0) + std::string{k_question_a} + opt);
        EXPECT_EQ(udp_reply_limit(parsed(query)), limit);
    }
}

TEST(TruncatedReply, AnswerHeaderWithTcAndTheQueryQuestions) {
    // The query's second name is compressed; the copy keeps the pointer valid.
    const Bytes query =
        hex("5555 0100 0002 0000 0000 0001 03 777777 01 61 00 0001 0001 01 62 c0 10 001c 0001 " + std::string{k_opt});
    const Bytes answer =
        hex("5555 8580 0002 0001 0000 0001 03 777777 01 61 00 0001 0001 01 62 c0 10 001c 0001 "
            "c00c 0001 0001 0000012c 0004 c0000201 " +
            std::string{k_opt});
    const Bytes reply = truncated_reply(answer, parsed(query));
    // The flags are the answer's 8580 with TC (0x0200) added, giving 8780, and the three record
    // counts are cleared. The pointer c0 10 still fits because the questions again start at offset
    // 12.
    EXPECT_EQ(reply, hex("5555 8780 0002 0000 0000 0000 03 777777 01 61 00 0001 0001 01 62 c0 10 001c 0001"));
    const MessageView m = parsed(reply);
    EXPECT_TRUE(m.header().tc());
    EXPECT_EQ(query_texts(m).query, "www.a.");
    EXPECT_EQ(presentation_name(m.wire(), m.questions()[1].name_offset), "b.a.");
}

TEST(TruncatedReply, AnswerShorterThanAHeaderGivesTheServfail) {
    const Bytes query = hex(header(0x0100, 1) + std::string{k_question_a});
    const MessageView m = parsed(query);
    // The answer's ID is 5555 and the query's is 1234, so equality with the query's SERVFAIL also
    // shows that nothing is taken from the short answer.
    EXPECT_EQ(truncated_reply(hex("5555 81"), m), *build_servfail(m));
}

// Messages encoded by dnspython (EDNS options, compression, most record
// types) and the queries dig and kdig send.
TEST(ToolMessages, DecodeAndEveryPrefixFails) {
    for (const auto& fixture : test::k_tool_messages) {
        SCOPED_TRACE(fixture.name);
        const Bytes bytes = hex(fixture.hex);
        ASSERT_TRUE(parse_dns_message(bytes));
        // The loop stops one byte short of the full message, which has just been shown to decode.
        // Even a cut of the last byte must be refused.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            EXPECT_FALSE(parse_dns_message(ByteView{bytes}.first(n))) << "prefix of " << n << " bytes";
        }
    }
}

// Fixtures are picked by index, so reordering k_tool_messages breaks this test and the dnspython
// one below.
TEST(ToolMessages, Contents) {
    const Bytes edns = hex(test::k_tool_messages[0].hex);
    const MessageView q = parsed(edns);
    EXPECT_EQ(edns.size(), 40u);
    EXPECT_EQ(q.edns_udp_size(), std::optional<std::uint16_t>{1232});
    EXPECT_EQ(query_texts(q).query, "example.com.");
    EXPECT_EQ(udp_reply_limit(q), 1232u);

    const Bytes idn_bytes = hex(test::k_tool_messages[2].hex);
    const MessageView idn = parsed(idn_bytes);
    EXPECT_EQ(query_texts(idn).query, "münchen.de.");
    EXPECT_EQ(query_texts(idn).qtype, "MX");

    const Bytes full = hex(test::k_tool_messages[3].hex);
    const MessageView r = parsed(full);
    EXPECT_EQ(r.header().ancount, 10);
    EXPECT_EQ(r.header().nscount, 3);
    EXPECT_EQ(r.header().arcount, 3);
    EXPECT_EQ(r.edns_udp_size(), std::optional<std::uint16_t>{8192});

    // dig: EDNS with a cookie; kdig: NSID, client subnet and padding.
    const std::pair<const char*, std::uint16_t> sizes[] = {{"example.com.", 1232}, {"münchen.de.", 4096}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes bytes = hex(test::k_tool_messages[4 + i].hex);
        const MessageView m = parsed(bytes);
        EXPECT_EQ(query_texts(m).query, sizes[i].first);
        EXPECT_EQ(m.edns_udp_size(), std::optional<std::uint16_t>{sizes[i].second});
    }
}

// dnspython, a decoder of its own, reads what we encode.
TEST(ToolMessages, DnspythonReadsOurServfailAndTruncatedReply) {
    // A missing interpreter or module makes the probe exit with a nonzero status, and the test is
    // skipped instead of failing.
    if (std::FILE* probe = popen("/usr/bin/python3 -c 'import dns.message' 2>/dev/null", "r"); probe) {
        if (pclose(probe) != 0) GTEST_SKIP() << "dnspython not available";
    }
    const Bytes query = hex(test::k_tool_messages[1].hex);
    const MessageView m = parsed(query);
    const Bytes servfail = *build_servfail(m);
    const Bytes truncated = truncated_reply(hex(test::k_tool_messages[3].hex), m);
    const std::string script =
        "import sys, dns.message, dns.rcode, dns.flags\n"
        "for h in sys.argv[1:]:\n"
        "    m = dns.message.from_wire(bytes.fromhex(h))\n"
        "    print(m.id, dns.rcode.to_text(m.rcode()), dns.flags.to_text(m.flags), m.question[0].name,\n"
        "          len(m.answer), m.edns)\n";
    // The script sits inside double quotes in a shell command, so it must not contain double
    // quotes, dollar signs or backticks. The hex arguments need no quoting.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + to_hex(servfail) + " " + to_hex(truncated);
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    ASSERT_EQ(pclose(pipe), 0) << output;
    // In each line, 0 is the number of answers and -1 is how dnspython reports a message without
    // EDNS, so both replies have lost the OPT record.
    EXPECT_EQ(output,
              "48879 SERVFAIL QR RD RA www.example.org. 0 -1\n"
              "16962 NOERROR QR TC RD www.example.org. 0 -1\n");
}

}  // namespace
}  // namespace zelvane::dns
