// Strictness of the decoder: which malformed or unusual messages pass, which
// fail and with which description.
#include "dns/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dns_test_util.hpp"

namespace zelvane::dns {
namespace {

using test::header;
using test::hex;
using test::k_opt;
using test::k_question_a;

// An A record for the question name (pointer to offset 12), TTL 300.
std::string a_record(std::string_view rdlen_and_rdata) {
    // The caller writes RDLENGTH itself, so it can disagree with the data: "0004 c00002" announces
    // four bytes and supplies three.
    return "c00c 0001 0001 0000012c " + std::string{rdlen_and_rdata} + " ";
}
// The same record with a free type, given as four hex digits: 000f is 15, MX. The owner pointer
// needs a question name at offset 12.
std::string record(std::string_view type, std::string_view rdlen_and_rdata) {
    return "c00c " + std::string{type} + " 0001 0000012c " + std::string{rdlen_and_rdata} + " ";
}
// The length byte 3f is 63, and 126 hex digits make 63 bytes of 0x66. Three such labels take 192
// bytes; a label of 61 and the root byte then reach exactly 255, while a label of 62 gives 256.
std::string label63() { return "3f" + std::string(126, '6') + " "; }

// The error is a part of the expected detail text, not the whole of it. The message stays hex text
// until the test runs, so a typing mistake in a row throws inside the test and not while the table
// is being built at start-up.
struct Case {
    const char* what;
    std::string message;
    const char* error;  // nullptr: must decode
};

// Offsets in the rows count from the header's 12 bytes; after the 7-byte question the next item
// starts at 19, hex 13. In the loop row, the pointer at 21 does go backwards to 19, but that is
// the start of its own name, so following it never ends. The NS and TXT rows that overrun RDLENGTH
// have extra bytes behind the RDATA, so it is the RDATA bound that fails and not the end of the
// message. The SOA row has 20 bytes, of which two pointers take 4, leaving 16 after the names.
const Case k_cases[] = {
    // Unusual but well-formed.
    {"two questions", header(0x0100, 2) + std::string{k_question_a} + "01 62 00 001c 0001", nullptr},
    {"no question", header(0x0100, 0), nullptr},
    {"response with QR=1", header(0x8180, 1, 1) + std::string{k_question_a} + a_record("0004 c0000201"), nullptr},
    {"opcode 2 (STATUS)", header(0x1000, 1) + std::string{k_question_a}, nullptr},
    {"opcode 5 UPDATE deleting an RRset (class ANY, no RDATA)",
     header(0x2800, 1, 0, 1) + "01 61 00 0006 0001 c00c 0001 00ff 00000000 0000", nullptr},
    {"unknown type keeps raw RDATA", header(0x8180, 1, 1) + std::string{k_question_a} + record("ff00", "0003 010203"),
     nullptr},
    {"CHAOS A is not checked as IN A",
     header(0x8180, 1, 1) + std::string{k_question_a} + "c00c 0001 0003 0000012c 0005 0102030405", nullptr},
    {"name of exactly 255 bytes",
     header(0x0100, 1) + label63() + label63() + label63() + "3d" + std::string(122, '6') + " 00 0001 0001", nullptr},
    {"TXT holding one empty string", header(0x8180, 1, 1) + std::string{k_question_a} + record("0010", "0001 00"),
     nullptr},
    {"OPT with options",
     header(0x0100, 1, 0, 0, 1) + std::string{k_question_a} + "00 0029 04d0 00008000 000c 000a 0008 0102030405060708",
     nullptr},

    // Cut short.
    {"empty input", "", "unexpected end of input"},
    {"header of 11 bytes", "1234 0100 0001 0000 0000 00", "unexpected end of input"},
    {"question without its class", header(0x0100, 1) + "01 61 00 0001", "unexpected end of input"},
    {"question name cut inside a label", header(0x0100, 1) + "03 61 62", "unexpected end of input"},
    {"QDCOUNT larger than the questions", header(0x0100, 2) + std::string{k_question_a}, "unexpected end of input"},
    {"RDATA shorter than RDLENGTH", header(0x8180, 1, 1) + std::string{k_question_a} + a_record("0004 c00002"),
     "unexpected end of input"},
    {"record without RDLENGTH", header(0x8180, 1, 1) + std::string{k_question_a} + "c00c 0001 0001 0000012c",
     "unexpected end of input"},

    // Names.
    {"forward compression pointer", header(0x0100, 1) + "c0 20 0001 0001", "does not point backwards"},
    {"pointer to itself", header(0x0100, 1) + "c0 0c 0001 0001", "does not point backwards"},
    {"pointer loop", header(0x8180, 1, 1) + std::string{k_question_a} + "01 62 c0 13 0001 0001 0000012c 0000",
     "compression pointer loop"},
    {"pointer into the header", header(0x0100, 2) + std::string{k_question_a} + "c0 04 0001 0001", "into the header"},
    {"label type 0x40", header(0x0100, 1) + "41 61 00 0001 0001", "unsupported label type 0x40"},
    {"label type 0x80", header(0x0100, 1) + "81 61 00 0001 0001", "unsupported label type 0x80"},
    {"name of 256 bytes",
     header(0x0100, 1) + label63() + label63() + label63() + "3e" + std::string(124, '6') + " 00 0001 0001",
     "name longer than 255 bytes"},

    // Trailing bytes and the size bound.
    {"trailing byte", header(0x0100, 1) + std::string{k_question_a} + "00", "trailing bytes after message"},
    {"record beyond ANCOUNT", header(0x8180, 1, 0) + std::string{k_question_a} + a_record("0004 c0000201"),
     "trailing bytes after message"},

    // RDATA shapes.
    {"A record of 5 bytes", header(0x8180, 1, 1) + std::string{k_question_a} + a_record("0005 c000020101"),
     "A record with 5 bytes of RDATA"},
    {"AAAA record of 4 bytes", header(0x8180, 1, 1) + std::string{k_question_a} + record("001c", "0004 c0000201"),
     "AAAA record with 4 bytes of RDATA"},
    {"CNAME with a byte after its name",
     header(0x8180, 1, 1) + std::string{k_question_a} + record("0005", "0004 c00c 00 00"),
     "CNAME record with 4 bytes of RDATA"},
    {"NS name running past RDLENGTH",
     header(0x8180, 1, 1) + std::string{k_question_a} + record("0002", "0002 01 62") + "00",
     "NS record: name runs past the end of RDATA"},
    {"MX without a name", header(0x8180, 1, 1) + std::string{k_question_a} + record("000f", "0002 000a"),
     "MX record with 2 bytes of RDATA"},
    {"SOA with 16 bytes after the names",
     header(0x8180, 1, 1) + std::string{k_question_a} +
         record("0006", "0014 c00c c00c 00000001 00000002 00000003 00000004"),
     "SOA record with 20 bytes of RDATA"},
    {"SRV name with a forward pointer",
     header(0x8180, 1, 1) + std::string{k_question_a} + record("0021", "0008 000a 003c 13c4 c0 40"),
     "SRV record: compression pointer does not point backwards"},
    {"TXT with empty RDATA", header(0x8180, 1, 1) + std::string{k_question_a} + record("0010", "0000"),
     "TXT record with empty RDATA"},
    {"TXT string past RDLENGTH",
     header(0x8180, 1, 1) + std::string{k_question_a} + record("0010", "0003 05 6161") + "616161",
     "TXT string runs past the end of RDATA"},

    // EDNS (RFC 6891 section 6.1.1).
    {"two OPT records",
     header(0x0100, 1, 0, 0, 2) + std::string{k_question_a} + std::string{k_opt} + std::string{k_opt},
     "more than one OPT record"},
    {"OPT with a non-root owner",
     header(0x0100, 1, 0, 0, 1) + std::string{k_question_a} + "c00c 0029 1000 00000000 0000",
     "OPT record with non-root owner"},
    {"OPT in the answer section", header(0x0100, 1, 1) + std::string{k_question_a} + std::string{k_opt},
     "OPT record outside the additional section"},
    {"OPT option longer than RDATA",
     header(0x0100, 1, 0, 0, 1) + std::string{k_question_a} + "00 0029 1000 00000000 0006 000a 0008 0102",
     "OPT option runs past the end of RDATA"},
    {"OPT option header cut",
     header(0x0100, 1, 0, 0, 1) + std::string{k_question_a} + "00 0029 1000 00000000 0002 000a",
     "OPT option header runs past the end of RDATA"},
};

// Runs each row through the decoder, with the row's description attached to any failure.
TEST(DecodeMessage, StrictnessTable) {
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = hex(c.message);
        auto result = parse_dns_message(bytes);
        if (c.error == nullptr) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(result.has_value()) << result.error().detail();
        } else {
            // Fatal because the next line reads the error. A row that decodes by mistake therefore
            // ends the test, and the rows after it are not run.
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().detail().find(c.error), std::string::npos) << result.error().detail();
        }
    }
}

// One byte over the largest length that 16 bits can express.
TEST(DecodeMessage, RejectsMessagesLongerThan65535Bytes) {
    Bytes bytes = hex(header(0x0100, 0));
    // Pads with zeros behind a header that announces nothing. These would also count as trailing
    // bytes, so the exact text below shows that the size is what gets reported.
    bytes.resize(65536);
    auto result = parse_dns_message(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "message of 65536 bytes is longer than 65535");
}

// Reads back what the decoder stores: the flags as one unchanged value, the place of each question
// and the size from the OPT record.
TEST(DecodeMessage, KeepsHeaderQuestionsAndEdnsSize) {
    const Bytes bytes = hex(header(0x8590, 2, 0, 0, 1) + std::string{k_question_a} + "01 62 c0 0c 001c 0003 " +
                            "00 0029 04d0 00008000 0000");
    auto m = parse_dns_message(bytes);
    ASSERT_TRUE(m) << m.error().detail();
    EXPECT_EQ(m->header().id, 0x1234);
    EXPECT_EQ(m->header().flags, 0x8590);
    EXPECT_TRUE(m->header().qr());
    EXPECT_EQ(m->header().opcode(), 0u);
    EXPECT_TRUE(m->header().rd());
    // Fatal, since the lines below index both questions.
    ASSERT_EQ(m->questions().size(), 2u);
    EXPECT_EQ(m->questions()[0].name_offset, 12);
    // The first question takes 7 bytes from offset 12, so the second starts at 19.
    EXPECT_EQ(m->questions()[1].name_offset, 19);
    EXPECT_EQ(m->questions()[1].qtype, 28);
    EXPECT_EQ(m->questions()[1].qclass, 3);
    // Counts the bytes as they lie in the message: the second question is 8 bytes with its name
    // compressed to 4.
    EXPECT_EQ(m->question_end(), 12u + 7u + 8u);
    EXPECT_EQ(m->edns_udp_size(), std::optional<std::uint16_t>{1232});
    // The name at 19 is "b" and a pointer to "a" at 12. Written out it is 01 62 01 61 00, five
    // bytes, and the length has to match what the append below produces.
    EXPECT_EQ(expanded_name_length(m->wire(), 19), 5u);
    Bytes expanded;
    append_expanded_name(m->wire(), 19, expanded);
    EXPECT_EQ(expanded, hex("01 62 01 61 00"));
}

// Question i is "b" and a pointer to question i-1's name: chains as deep as
// the questions, each name one label longer than the one before. Names that
// end at an already checked suffix must still count its length.
Bytes label_chain(std::size_t questions) {
    Bytes bytes = hex(header(0x0100, static_cast<unsigned>(questions)) + std::string{k_question_a});
    // The first question's name, which ends the chain, sits right after the header.
    std::size_t previous = 12;
    for (std::size_t i = 1; i < questions; ++i) {
        // The size before the insertion is the offset at which the new name will start, which the
        // next question needs for its pointer.
        const std::size_t here = bytes.size();
        // A pointer is two bytes: the top two bits set, then a 14-bit offset. Offset 12 gives c0
        // 0c; with 128 questions the last target is 1019 (0x3fb), giving c3 fb, far below the
        // 14-bit limit. Type A and class IN follow, so each question adds 8 bytes.
        bytes.insert(bytes.end(), {0x01, 'b', static_cast<std::uint8_t>(0xC0 | previous >> 8),
                                   static_cast<std::uint8_t>(previous & 0xFF), 0x00, 0x01, 0x00, 0x01});
        previous = here;
    }
    return bytes;
}

// The limit applies to the expanded length, although each name here takes only four bytes in the
// message.
TEST(DecodeMessage, DeepPointerChains) {
    // 127 questions: the last name has 126 labels "b" and "a", 255 bytes.
    const Bytes fits = label_chain(127);
    auto m = parse_dns_message(fits);
    ASSERT_TRUE(m) << m.error().detail();
    // Question 3 reads "b.b.b.a.": three labels of 2 bytes, "a" with 2 and the root byte make 9.
    EXPECT_EQ(expanded_name_length(fits, m->questions()[3].name_offset), 9u);
    // 126 labels "b" take 252 bytes, and "a" with the root byte adds 3: exactly the maximum.
    EXPECT_EQ(expanded_name_length(fits, m->questions()[126].name_offset), 255u);

    // One more label brings the last name to 257 bytes. Only the error is read from this result,
    // so the message can be a temporary.
    auto too_long = parse_dns_message(label_chain(128));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().detail(), "name longer than 255 bytes");
}

}  // namespace
}  // namespace zelvane::dns
