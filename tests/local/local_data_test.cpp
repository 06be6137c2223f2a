// The local data end to end: building it (and the errors that stop a
// start), every shape of answer, the chain completed with a forwarded
// answer, and case, EDNS and the queries that are not looked up.
#include "local/local_data.hpp"

#include "../dns/dns_test_util.hpp"
#include "helpers.hpp"
#include "messages.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zelvane::local {
namespace {

using test::decode;
using test::make_query;
using test::QueryShape;

// A file of the given text, removed with the object.
class TempFile {
public:
    // Creates the file under a unique name and writes the text before returning, so the path can
    // be handed to a reader as soon as the object exists. A failure to create it throws, since a
    // constructor has no result to report through.
    explicit TempFile(std::string_view text) {
        // mkstemp writes the chosen name over the six X characters in place, so the string has to
        // be mutable and must end with them.
        std::string name = (std::filesystem::temp_directory_path() / "zelvane_local_XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        // The path is kept only once the file exists. If mkstemp fails, the constructor throws,
        // the destructor does not run and nothing is removed.
        path_ = std::move(name);
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes it. A named stream would hold the text in its buffer until the end of the scope.
        std::ofstream{path_} << text;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    // Two objects with the same path would each remove it, and the first to go would take the file
    // from under the other.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::vector<std::string> k_records{
    "nas.lan. 300 IN A 192.168.1.10",
    "nas.lan AAAA fd00::10",
    "alias.lan 120 CNAME nas.lan",
    "deep.lan CNAME Alias.LAN.",
    "www.example.com. 60 CNAME restrict.example.com.",
    "mail.lan MX 10 nas.lan.",
    "_sip._udp.lan SRV 10 60 5060 nas.lan",
    R"(txt.lan TXT "v=spf1 -all" second)",
    "printer.lan A 192.168.1.20",
    "20.1.168.192.in-addr.arpa PTR printer-by-hand.lan",
    "app.localhost A 127.0.0.2",
    "to-private.lan CNAME 9.9.168.192.in-addr.arpa",
    "nas.lan A 192.168.1.10",  // the same record twice: kept once
    "two.lan 600 A 10.0.0.1",
    "two.lan 60 A 10.0.0.2",  // one RRset, the lower TTL
};
// The first line checks a name, an alias and a trailing comment. The second repeats the address of
// two.lan from k_records, so the case for 1.0.0.10.in-addr.arpa can show that the name written in
// the records keeps the PTR.
constexpr std::string_view k_hosts = "192.168.1.30 tv.lan tv  # the television\n10.0.0.1 two-again.lan\n";

// Ties the built data to its hosts file. Members are constructed in the order declared, so the
// file is written before the constructor body passes its path to build().
struct Built {
    TempFile hosts{k_hosts};
    std::shared_ptr<const LocalData> data;
    Built() {
        // The three parts are the record lines, the hosts file paths and whether the private zones
        // are answered. They are on here, and PrivateZonesOff covers the other setting.
        auto built = LocalData::build({k_records, {hosts.path()}, true});
        // The ASSERT macros return from the function they stand in, which a constructor does not
        // allow, so a failed build throws the full report instead.
        if (!built) throw std::runtime_error(built.error().report());
        data = *built;
    }
};

// The data is built on the first call and then shared by the tests that use k_records. It is
// handed out const, so the tests can run in any order or alone and still see the same records.
const LocalData& data() {
    static const Built built;
    return *built.data;
}

using Kind = Answer::Kind;

// One query and the whole answer expected for it. The defaults are RCODE 0 and two empty sections,
// so a case that stops after Kind::Local states a NODATA answer without an SOA, as the MX query
// for nas.lan does. For Kind::NotLocal these fields are not compared.
struct AnswerCase {
    const char* what;
    std::string name;
    std::uint16_t type;
    Kind kind;
    unsigned rcode = 0;
    std::vector<std::string> answer = {};
    std::vector<std::string> authority = {};
};

// GoogleTest finds this overload by the type of its argument and prints the description when a
// case fails. Without it the parameter would be shown as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

// The SOA expected in negative answers from this private zone, and as the answer to an SOA query
// at its apex. Its own TTL and its last field are both 10800. The last field is the negative
// caching time, so the two numbers agree on how long a NODATA or NXDOMAIN may be kept.
const std::string k_soa_168 =
    "168.192.in-addr.arpa. 10800 SOA 168.192.in-addr.arpa. nobody.invalid. 1 3600 1200 604800 10800";
const std::string k_soa_localhost = "localhost. 10800 SOA localhost. nobody.invalid. 1 3600 1200 604800 10800";

class Answers : public testing::TestWithParam<AnswerCase> {};

// Sends one query through the parser and answer(), then compares the kind and, for a reply that
// was given, each part of the decoded message. The query carries no EDNS, which the question
// comparison and the last check both rely on.
TEST_P(Answers, Shape) {
    const auto& c = GetParam();
    const Bytes query = make_query(c.name, c.type);
    const auto parsed = dns::parse_dns_message(query);
    // An assertion rather than an expectation, because the result is dereferenced on the next
    // line.
    ASSERT_TRUE(parsed);
    const Answer a = data().answer(*parsed);
    ASSERT_EQ(a.kind, c.kind);
    // A query that is not local has no reply to decode, so the empty reply is the last thing to
    // check.
    if (c.kind == Kind::NotLocal) {
        EXPECT_TRUE(a.reply.empty());
        return;
    }
    // The flags expected below add up as 0x8000 for QR, 0x0400 for AA, 0x0100 for RD and 0x0080
    // for RA, giving 0x8580. The mask leaves out the low four bits, which hold the RCODE and are
    // compared separately.
    const auto d = decode(a.reply);
    EXPECT_EQ(d.id, 0x1234);
    // QR AA RD RA: a local answer, the client's RD copied.
    EXPECT_EQ(d.flags & 0xFFF0, 0x8580);
    EXPECT_EQ(d.rcode, c.rcode);
    // A DNS header is 12 bytes, and with no OPT in the query the rest of it is the question.
    // Comparing bytes also shows that the letter case of the name comes back unchanged.
    EXPECT_EQ(d.question, Bytes(query.begin() + 12, query.end()));
    EXPECT_EQ(d.answer, c.answer);
    EXPECT_EQ(d.authority, c.authority);
    EXPECT_FALSE(d.edns_size) << "no OPT in the query, none in the answer";
}

// Turns a description into a test name by dropping everything but letters and digits and raising
// the first letter after each gap: "CNAME asked for: not followed" becomes
// CNAMEAskedForNotFollowed. GoogleTest accepts no spaces or punctuation in these names and stops
// on duplicates, so two descriptions must differ in more than punctuation.
std::string case_name(const testing::TestParamInfo<AnswerCase>& info) {
    std::string name;
    bool up = true;
    for (const char* p = info.param.what; *p != 0; ++p) {
        // The cast keeps a char with a negative value from reaching isalnum, whose behaviour is
        // undefined for it. The same holds for toupper below.
        if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
            up = true;
            continue;
        }
        name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        up = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(
        AnswerCase{"A", "nas.lan", k_type_a, Kind::Local, 0, {"nas.lan. 300 A 192.168.1.10"}},
        AnswerCase{"AAAA", "nas.lan.", k_type_aaaa, Kind::Local, 0, {"nas.lan. 300 AAAA fd00::10"}},
        AnswerCase{"NODATA: the name has records, none of the type", "nas.lan", k_type_mx, Kind::Local},
        AnswerCase{"ANY: every RRset",
                   "nas.lan",
                   k_type_any,
                   Kind::Local,
                   0,
                   {"nas.lan. 300 A 192.168.1.10", "nas.lan. 300 AAAA fd00::10"}},
        AnswerCase{"CNAME to a local name",
                   "alias.lan",
                   k_type_a,
                   Kind::Local,
                   0,
                   {"alias.lan. 120 CNAME nas.lan.", "nas.lan. 300 A 192.168.1.10"}},
        AnswerCase{"two CNAMEs, the target written in other case",
                   "deep.lan",
                   k_type_aaaa,
                   Kind::Local,
                   0,
                   {"deep.lan. 300 CNAME Alias.LAN.", "Alias.LAN. 120 CNAME nas.lan.", "nas.lan. 300 AAAA fd00::10"}},
        AnswerCase{"CNAME asked for: not followed",
                   "alias.lan",
                   k_type_cname,
                   Kind::Local,
                   0,
                   {"alias.lan. 120 CNAME nas.lan."}},
        AnswerCase{"CNAME to a local name without the type: NODATA after the CNAME",
                   "alias.lan",
                   k_type_txt,
                   Kind::Local,
                   0,
                   {"alias.lan. 120 CNAME nas.lan."}},
        AnswerCase{"MX", "mail.lan", k_type_mx, Kind::Local, 0, {"mail.lan. 300 MX 10 nas.lan."}},
        AnswerCase{"SRV", "_sip._udp.lan", k_type_srv, Kind::Local, 0, {"_sip._udp.lan. 300 SRV 10 60 5060 nas.lan."}},
        AnswerCase{"TXT", "txt.lan", k_type_txt, Kind::Local, 0, {R"(txt.lan. 300 TXT "v=spf1 -all" "second")"}},
        AnswerCase{
            "a record given twice is one record", "nas.lan", k_type_a, Kind::Local, 0, {"nas.lan. 300 A 192.168.1.10"}},
        AnswerCase{"one RRset, one TTL: the lowest",
                   "two.lan",
                   k_type_a,
                   Kind::Local,
                   0,
                   {"two.lan. 60 A 10.0.0.1", "two.lan. 60 A 10.0.0.2"}},
        AnswerCase{"hosts file name", "tv.lan", k_type_a, Kind::Local, 0, {"tv.lan. 300 A 192.168.1.30"}},
        AnswerCase{"hosts file alias", "tv", k_type_a, Kind::Local, 0, {"tv. 300 A 192.168.1.30"}},
        AnswerCase{"PTR made for an A record",
                   "10.1.168.192.in-addr.arpa",
                   k_type_ptr,
                   Kind::Local,
                   0,
                   {"10.1.168.192.in-addr.arpa. 300 PTR nas.lan."}},
        AnswerCase{"PTR made for an AAAA record",
                   "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa",
                   k_type_ptr,
                   Kind::Local,
                   0,
                   {"0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa. 300 PTR nas.lan."}},
        AnswerCase{"PTR made for a hosts file line names its first name",
                   "30.1.168.192.in-addr.arpa",
                   k_type_ptr,
                   Kind::Local,
                   0,
                   {"30.1.168.192.in-addr.arpa. 300 PTR tv.lan."}},
        AnswerCase{"one PTR per address: the first name written",
                   "1.0.0.10.in-addr.arpa",
                   k_type_ptr,
                   Kind::Local,
                   0,
                   {"1.0.0.10.in-addr.arpa. 600 PTR two.lan."}},
        AnswerCase{"a PTR written by hand replaces the one made",
                   "20.1.168.192.in-addr.arpa",
                   k_type_ptr,
                   Kind::Local,
                   0,
                   {"20.1.168.192.in-addr.arpa. 300 PTR printer-by-hand.lan."}},
        AnswerCase{"NODATA of a local name in a private zone has its SOA",
                   "10.1.168.192.in-addr.arpa",
                   k_type_a,
                   Kind::Local,
                   0,
                   {},
                   {k_soa_168}},
        AnswerCase{"private zone: NXDOMAIN and the SOA",
                   "11.1.168.192.in-addr.arpa",
                   k_type_ptr,
                   Kind::Private,
                   3,
                   {},
                   {k_soa_168}},
        AnswerCase{"private zone: a name above local ones exists",
                   "1.168.192.in-addr.arpa",
                   k_type_ptr,
                   Kind::Private,
                   0,
                   {},
                   {k_soa_168}},
        AnswerCase{"private zone apex: SOA", "168.192.in-addr.arpa", k_type_soa, Kind::Private, 0, {k_soa_168}},
        AnswerCase{"private zone apex: NS",
                   "168.192.in-addr.arpa",
                   k_type_ns,
                   Kind::Private,
                   0,
                   {"168.192.in-addr.arpa. 10800 NS 168.192.in-addr.arpa."}},
        AnswerCase{"private zone apex: NODATA", "168.192.in-addr.arpa", k_type_a, Kind::Private, 0, {}, {k_soa_168}},
        AnswerCase{"100.64.0.0/10",
                   "1.0.64.100.in-addr.arpa",
                   k_type_ptr,
                   Kind::Private,
                   3,
                   {},
                   {"64.100.in-addr.arpa. 10800 SOA 64.100.in-addr.arpa. nobody.invalid. 1 3600 1200 604800 10800"}},
        AnswerCase{"outside 100.64.0.0/10", "1.0.128.100.in-addr.arpa", k_type_ptr, Kind::NotLocal},
        AnswerCase{"172.16.0.0/12, last /16",
                   "1.0.31.172.in-addr.arpa",
                   k_type_ptr,
                   Kind::Private,
                   3,
                   {},
                   {"31.172.in-addr.arpa. 10800 SOA 31.172.in-addr.arpa. nobody.invalid. 1 3600 1200 604800 10800"}},
        AnswerCase{"outside 172.16.0.0/12", "1.0.32.172.in-addr.arpa", k_type_ptr, Kind::NotLocal},
        AnswerCase{"a public reverse name", "8.8.8.8.in-addr.arpa", k_type_ptr, Kind::NotLocal},
        AnswerCase{"fe80::/10",
                   "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.ip6.arpa",
                   k_type_ptr,
                   Kind::Private,
                   3,
                   {},
                   {"8.e.f.ip6.arpa. 10800 SOA 8.e.f.ip6.arpa. nobody.invalid. 1 3600 1200 604800 10800"}},
        AnswerCase{"localhost A", "localhost", k_type_a, Kind::Private, 0, {"localhost. 10800 A 127.0.0.1"}},
        AnswerCase{
            "under localhost AAAA", "Foo.LocalHost", k_type_aaaa, Kind::Private, 0, {"Foo.LocalHost. 10800 AAAA ::1"}},
        AnswerCase{"localhost MX: NODATA", "localhost", k_type_mx, Kind::Private, 0, {}, {k_soa_localhost}},
        AnswerCase{"a local record under localhost wins",
                   "app.localhost",
                   k_type_a,
                   Kind::Local,
                   0,
                   {"app.localhost. 300 A 127.0.0.2"}},
        AnswerCase{
            "and its NODATA has the zone's SOA", "app.localhost", k_type_aaaa, Kind::Local, 0, {}, {k_soa_localhost}},
        AnswerCase{"invalid",
                   "anything.invalid",
                   k_type_a,
                   Kind::Private,
                   3,
                   {},
                   {"invalid. 10800 SOA invalid. nobody.invalid. 1 3600 1200 604800 10800"}},
        AnswerCase{"home.arpa",
                   "nas.home.arpa",
                   k_type_a,
                   Kind::Private,
                   3,
                   {},
                   {"home.arpa. 10800 SOA home.arpa. nobody.invalid. 1 3600 1200 604800 10800"}},
        AnswerCase{"a name not local", "example.com", k_type_a, Kind::NotLocal},
        AnswerCase{"above local names but in no private zone", "lan", k_type_a, Kind::NotLocal},
        AnswerCase{"below a local name", "x.nas.lan", k_type_a, Kind::NotLocal},
        AnswerCase{"arpa alone", "arpa", k_type_ns, Kind::NotLocal}),
    case_name);

// Each query names something that data() would answer if asked plainly, nas.lan or localhost.
// NotLocal therefore comes from the header, the question count, the class or the EDNS version, and
// not from a missing name.
TEST(LocalData, QueriesThatAreNotLookedUp) {
    struct Case {
        const char* what;
        Bytes query;
    };
    Bytes response = make_query("nas.lan", k_type_a);
    // The top bit of the third header byte is QR, which marks a message as a response.
    response[2] |= 0x80;
    // The opcode sits in bits 11 to 14 of the flags, so 4 shifted left by 11 gives 0x2000.
    Bytes notify = make_query("nas.lan", k_type_a, {.flags = 0x2000});  // opcode 4
    Bytes two = make_query("nas.lan", k_type_a);
    // Byte 5 is the low byte of the question count. It has to agree with the second question
    // appended below, or the message would promise more than it holds.
    two[5] = 2;
    // The question is copied out first because a vector may not insert a range of its own
    // elements: growing it can invalidate the iterators being read.
    const Bytes question(two.begin() + 12, two.end());
    two.insert(two.end(), question.begin(), question.end());
    const Case cases[] = {
        {"a response", response},
        {"opcode NOTIFY", notify},
        {"two questions", two},
        {"class CH", make_query("nas.lan", k_type_a, {.qclass = 3})},
        {"EDNS version 1", make_query("nas.lan", k_type_a, {.edns = true, .edns_version = 1})},
        {"EDNS version 1 in a private zone", make_query("localhost", k_type_a, {.edns = true, .edns_version = 1})},
    };
    for (const auto& c : cases) {
        const auto parsed = dns::parse_dns_message(c.query);
        // The messages must all parse, so that it is answer() that turns them down and not the
        // parser.
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(data().answer(*parsed).kind, Kind::NotLocal) << c.what;
    }
}

TEST(LocalData, CaseAsSentAndTheQueryHeaderCopied) {
    // 0x20 mixing (a random case per letter) must come back as sent, and
    // the owner of the answer is the question's name.
    const Bytes query = make_query("nAs.LaN", k_type_a, {.id = 0xBEEF, .flags = 0x0010});  // CD, no RD
    const auto parsed = dns::parse_dns_message(query);
    const Answer a = data().answer(*parsed);
    ASSERT_EQ(a.kind, Kind::Local);
    const auto d = decode(a.reply);
    EXPECT_EQ(d.id, 0xBEEF);
    // 0x8490 is 0x8000 for QR, 0x0400 for AA, 0x0080 for RA and 0x0010 for the CD bit copied from
    // the query. RD, 0x0100, is absent because the query did not set it.
    EXPECT_EQ(d.flags, 0x8490) << "QR AA, RA CD; no RD";
    EXPECT_EQ(d.question, Bytes(query.begin() + 12, query.end()));
    EXPECT_EQ(d.answer, std::vector<std::string>{"nAs.LaN. 300 A 192.168.1.10"});
}

// Covers both sources of a reply, the configured records and the private zones, since each has to
// add the OPT. The size expected is the constant k_edns_udp_size, while the DO bit follows the
// query.
TEST(LocalData, EdnsAnsweredWithOurOpt) {
    struct Case {
        const char* what;
        std::string name;
        bool dnssec_ok;
    };
    for (const Case& c :
         {Case{"local", "nas.lan", false}, Case{"local, DO", "nas.lan", true}, Case{"private", "x.invalid", true}}) {
        const Bytes query = make_query(c.name, k_type_a, {.edns = true, .dnssec_ok = c.dnssec_ok});
        const auto parsed = dns::parse_dns_message(query);
        const Answer a = data().answer(*parsed);
        ASSERT_NE(a.kind, Kind::NotLocal) << c.what;
        const auto d = decode(a.reply);
        EXPECT_EQ(d.edns_size, k_edns_udp_size) << c.what;
        EXPECT_EQ(d.dnssec_ok, c.dnssec_ok) << c.what;
        // The OPT is counted apart from other additional records, so this shows that it is alone
        // in its section.
        EXPECT_EQ(d.additional_others, 0u) << c.what;
    }
}

// The target's answer as a resolver would send it: names compressed
// against its question.
Bytes target_answer(const Bytes& target_query, std::uint8_t rcode, std::initializer_list<std::string_view> answers,
                    std::initializer_list<std::string_view> authority = {}) {
    // The reply starts as a copy of the query, which gives it the same ID and question without
    // building them again.
    Bytes out(target_query.begin(), target_query.end());
    const auto parsed = dns::parse_dns_message(target_query);
    // Cutting at the end of the question drops the OPT, and the records can then be appended
    // directly. The additional count is set to 0 below to match.
    out.resize(parsed->question_end());  // no OPT
    // Sets QR and keeps only RD, the lowest bit of this byte. Opcode, AA and TC become 0, so the
    // truncated case has to set TC itself afterwards.
    out[2] = static_cast<std::uint8_t>(0x80 | (out[2] & 0x01));
    // The high bit is RA and the low four bits are the RCODE, so the value passed must be below
    // 16.
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);
    // Only the low bytes of the answer and authority counts are written. The high bytes stay as
    // they came from the query, which is enough for the one or two records used here.
    out[7] = static_cast<std::uint8_t>(answers.size());
    out[9] = static_cast<std::uint8_t>(authority.size());
    out[11] = 0;
    // The sections have no markers on the wire. A reader splits the records by the counts alone,
    // so the answers must be written before the authority records.
    for (const auto& list : {answers, authority}) {
        for (const auto hex : list) {
            const Bytes b = dns::test::hex(hex);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

// A reply to the target query and the message finish_chain() should make of it. The reply is given
// as a function because it copies the ID and question of the target query, which exists only after
// answer() has run.
struct ChainCase {
    const char* what;
    std::function<Bytes(const Bytes& target_query)> answer;
    unsigned rcode;
    std::vector<std::string> answer_records;
    std::vector<std::string> authority = {};
};

TEST(LocalData, ChainLeavingTheLocalData) {
    const Bytes query = make_query("WWW.example.com", k_type_a, {.edns = true});
    const auto parsed = dns::parse_dns_message(query);
    // The Chain result is used for every case below, so finish_chain() must leave it unchanged.
    const Answer chain = data().answer(*parsed);
    ASSERT_EQ(chain.kind, Kind::Chain);
    // The target query: the original's ID, RD and type, and an OPT.
    const Bytes plain_target = make_query("restrict.example.com.", k_type_a);
    const auto target = decode(chain.target_query);
    EXPECT_EQ(target.id, 0x1234);
    EXPECT_EQ(target.flags, 0x0100);
    EXPECT_EQ(target.edns_size, k_edns_udp_size);
    EXPECT_EQ(target.question, Bytes(plain_target.begin() + 12, plain_target.end()));

    // The owner is spelled as in the query, with WWW in capitals, though the record was written in
    // lower case.
    const std::string cname = "WWW.example.com. 60 CNAME restrict.example.com.";
    // restrict.example.com. A 216.239.38.120 with its owner a pointer.
    const std::string a_record = "c00c 0001 0001 00000e10 0004 d8ef2678";
    // example.com SOA, owner and both names compressed into the question.
    const std::string soa = "c015 0006 0001 00000384 0018 c015 c015 00000001 00001c20 00000e10 00093a80 00000384";
    const ChainCase cases[] = {
        {"NOERROR with an address",
         [&](const Bytes& q) { return target_answer(q, 0, {a_record}); },
         0,
         {cname, "restrict.example.com. 3600 A 216.239.38.120"}},
        {"NXDOMAIN with the SOA: the RCODE is the last name's",
         [&](const Bytes& q) { return target_answer(q, 3, {}, {soa}); },
         3,
         {cname},
         {"example.com. 900 SOA example.com. example.com. 1 7200 3600 604800 900"}},
        {"SERVFAIL: the CNAME alone", [&](const Bytes& q) { return target_answer(q, 2, {a_record}); }, 2, {cname}},
        {"REFUSED passed on", [&](const Bytes& q) { return target_answer(q, 5, {}); }, 5, {cname}},
        {"not a message",
         [](const Bytes&) {
             return Bytes{1, 2, 3};
         },
         2,
         {cname}},
        {"truncated",
         [&](const Bytes& q) {
             // The reply is complete except for TC, bit 0x02 of the third byte. The A record in it
             // must still be left out: a truncated answer ends as RCODE 2 with the CNAME alone.
             Bytes b = target_answer(q, 0, {a_record});
             b[2] |= 0x02;
             return b;
         },
         2,
         {cname}},
        {"the answer to another question",
         [&](const Bytes&) { return target_answer(make_query("other.example.", k_type_a), 0, {a_record}); },
         2,
         {cname}},
    };
    for (const auto& c : cases) {
        // Whatever the reply is, even three stray bytes, the result must be a whole message to the
        // client: its ID, its question, the CNAME and an OPT.
        const Bytes final_answer = LocalData::finish_chain(*parsed, chain, c.answer(chain.target_query));
        const auto d = decode(final_answer);
        EXPECT_EQ(d.id, 0x1234) << c.what;
        EXPECT_EQ(d.rcode, c.rcode) << c.what;
        // The query ends with an OPT without options, which takes 11 bytes: 1 for the root name, 2
        // for the type, 2 for the class, 4 for the TTL and 2 for the data length. Taking them off
        // leaves the question.
        EXPECT_EQ(d.question, Bytes(query.begin() + 12, query.end() - 11)) << c.what;
        EXPECT_EQ(d.answer, c.answer_records) << c.what;
        EXPECT_EQ(d.authority, c.authority) << c.what;
        EXPECT_EQ(d.edns_size, k_edns_udp_size) << c.what;
    }
}

TEST(LocalData, ChainIntoAPrivateZoneIsResolvedAsAnyQuery) {
    // The target has no local records but lies in a private zone: the
    // caller resolves the target query, which answer() gives as Private.
    const Bytes query = make_query("to-private.lan", k_type_ptr);
    const auto parsed = dns::parse_dns_message(query);
    const Answer chain = data().answer(*parsed);
    ASSERT_EQ(chain.kind, Kind::Chain);
    const auto target = dns::parse_dns_message(chain.target_query);
    ASSERT_TRUE(target);
    // The target query goes back through the same answer() call, and its reply goes to
    // finish_chain() just as a forwarded one would.
    const Answer second = data().answer(*target);
    ASSERT_EQ(second.kind, Kind::Private);
    const auto d = decode(LocalData::finish_chain(*parsed, chain, second.reply));
    // The RCODE is that of the last name in the chain. The CNAME exists and is in the answer, yet
    // the message is NXDOMAIN because its target does not exist.
    EXPECT_EQ(d.rcode, 3u);
    EXPECT_EQ(d.answer, std::vector<std::string>{"to-private.lan. 300 CNAME 9.9.168.192.in-addr.arpa."});
    EXPECT_EQ(d.authority, std::vector<std::string>{k_soa_168});
}

// With the private zones off, only names made from the configured records are answered. The three
// names below would each be Private with the zones on.
TEST(LocalData, PrivateZonesOff) {
    auto built = LocalData::build({{"nas.lan A 192.168.1.10"}, {}, false});
    ASSERT_TRUE(built);
    for (const char* name : {"localhost", "11.1.168.192.in-addr.arpa", "x.invalid"}) {
        const Bytes query = make_query(name, k_type_a);
        EXPECT_EQ((*built)->answer(*dns::parse_dns_message(query)).kind, Kind::NotLocal) << name;
    }
    // The PTR made for the address is still a local record.
    const Bytes ptr = make_query("10.1.168.192.in-addr.arpa", k_type_ptr);
    EXPECT_EQ((*built)->answer(*dns::parse_dns_message(ptr)).kind, Kind::Local);
    // One configured line gives two records, the A and the PTR made from it.
    EXPECT_EQ((*built)->record_count(), 2u);
    EXPECT_FALSE((*built)->private_zones());
}

// The default configuration is valid and has the private zones off, so even localhost is NotLocal.
TEST(LocalData, NothingConfiguredAnswersNothing) {
    auto built = LocalData::build({});
    ASSERT_TRUE(built);
    const Bytes query = make_query("localhost", k_type_a);
    EXPECT_EQ((*built)->answer(*dns::parse_dns_message(query)).kind, Kind::NotLocal);
}

// Records that must be refused, with the message naming the entry at fault and the single cause
// expected under it.
struct BuildError {
    const char* what;
    std::vector<std::string> records;
    std::string message;
    std::string cause;
};

TEST(LocalData, BuildErrorsNameTheEntry) {
    std::vector<std::string> chain_of_nine, chain_of_eight;
    // Gives nine CNAMEs, c0 to c1 up to c8 to c9, and the line after adds an address at c9 so that
    // the chain ends properly and only its length is wrong.
    for (int i = 0; i < 9; ++i) chain_of_nine.push_back(fmt::format("c{}.lan CNAME c{}.lan", i, i + 1));
    chain_of_nine.emplace_back("c9.lan A 10.0.0.9");
    // Leaving out the first entry makes the chain start at c1, with exactly the eight CNAMEs that
    // are still allowed.
    chain_of_eight.assign(chain_of_nine.begin() + 1, chain_of_nine.end());
    std::vector<std::string> crowded;
    for (int i = 0; i < 4000; ++i) crowded.push_back(fmt::format("big.lan A 10.0.{}.{}", i / 256, i % 256));
    // Which entry is named matters as much as the cause. A conflict names the CNAME even when the
    // other record was written first, and a loop or a long chain names the entry it starts from.
    // The loop is written with A.lan in its second entry, so finding it depends on comparing names
    // without regard to case.
    const BuildError cases[] = {
        {"a bad line",
         {"nas.lan A 192.168.1.10", "printer.lan A 192.168.1.300"},
         "cannot use [local] records entry \"printer.lan A 192.168.1.300\"",
         "\"192.168.1.300\" is not an IPv4 address"},
        {"a CNAME beside other records",
         {"www.lan A 10.0.0.1", "www.lan CNAME nas.lan"},
         "cannot use [local] records entry \"www.lan CNAME nas.lan\"",
         "www.lan. has other records beside its CNAME; a CNAME must be the only record of its name (RFC 1034 "
         "section 3.6.2)"},
        {"two CNAMEs",
         {"www.lan CNAME a.lan", "www.lan CNAME b.lan"},
         "cannot use [local] records entry \"www.lan CNAME b.lan\"",
         "www.lan. has two CNAME records; a name has one at most (RFC 1034 section 3.6.2)"},
        {"a loop",
         {"a.lan CNAME b.lan", "b.lan CNAME A.lan"},
         "cannot use [local] records entry \"a.lan CNAME b.lan\"",
         "CNAME loop: a.lan. -> b.lan. -> a.lan."},
        {"a CNAME to itself",
         {"a.lan CNAME a.lan"},
         "cannot use [local] records entry \"a.lan CNAME a.lan\"",
         "CNAME loop: a.lan. -> a.lan."},
        {"a chain too long", chain_of_nine, "cannot use [local] records entry \"c0.lan CNAME c1.lan\"",
         "the CNAME chain from c0.lan. has more than 8 records"},
        {"more records than a message holds", crowded, "cannot use [local] records entry \"big.lan A 10.0.14.166\"",
         "big.lan. has more records than one DNS message holds"},
    };
    for (const auto& c : cases) {
        auto built = LocalData::build({c.records, {}, false});
        // The error may be read only when the build has failed, so this has to stop the test.
        ASSERT_FALSE(built) << c.what;
        EXPECT_EQ(built.error().message(), c.message) << c.what;
        EXPECT_EQ(built.error().causes(), std::vector<std::string>{c.cause}) << c.what;
    }
    EXPECT_TRUE(LocalData::build({chain_of_eight, {}, false})) << "8 CNAMEs are allowed";
}

// Two kinds of trouble are kept apart: a hosts file that cannot be read or that conflicts with a
// CNAME stops the build, while a line that makes no sense is skipped with a warning and the rest
// of the file is used.
TEST(LocalData, HostsFileErrorsAndSkippedLines) {
    auto missing = LocalData::build({{}, {"/nonexistent/zelvane/hosts"}, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot use [local] hosts_files entry /nonexistent/zelvane/hosts");
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    // A CNAME conflict with a hosts line names the CNAME's entry.
    const TempFile conflicting{"10.0.0.7 alias.lan\n"};
    auto conflict = LocalData::build({{"alias.lan CNAME nas.lan"}, {conflicting.path()}, false});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message(), "cannot use [local] records entry \"alias.lan CNAME nas.lan\"");

    const TempFile with_bad_lines{"10.0.0.1 ok.lan\nnot-an-address x.lan\n10.0.0.2\n"};
    // The capture goes in before the build, because the warning is logged while the file is read.
    zelvane::test::log_capture::install("warn");
    auto built = LocalData::build({{}, {with_bad_lines.path()}, false});
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->name_count(), 2u) << "ok.lan and its PTR name";
    const auto warned =
        zelvane::test::log_capture::lines_with({"WARN zelvane::local: skipped hosts file lines", with_bad_lines.path(),
                                                "lines=2 first_line=2", "\"not-an-address\" is not an IP address"});
    // Exactly one warning is expected for the file, though two of its lines were skipped.
    EXPECT_EQ(warned.size(), 1u) << zelvane::test::log_capture::text();

    // The system's own file, whatever it holds, is one zelvane can start with.
    if (std::filesystem::exists("/etc/hosts")) {
        auto system = LocalData::build({{}, {"/etc/hosts"}, true});
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a successful build.
        EXPECT_TRUE(system) << system.error().report();
    }
}

// Another parser reads our answers as we mean them: dnspython, given each
// shape (compression pointers into the question, the chain's expanded
// names, the SOA in the authority section, our OPT).
TEST(LocalData, DnspythonReadsTheAnswers) {
    // Returns the finished reply for one query. It suits only names answered outright: a Chain has
    // to pass through finish_chain() first, as done below.
    const auto answer_to = [](std::string_view name, std::uint16_t type, QueryShape shape = {}) {
        const Bytes query = make_query(name, type, shape);
        return data().answer(*dns::parse_dns_message(query)).reply;
    };
    const Bytes chain_query = make_query("www.example.com", k_type_a, {.edns = true, .dnssec_ok = true});
    const auto chain_parsed = dns::parse_dns_message(chain_query);
    const Answer chain = data().answer(*chain_parsed);
    ASSERT_EQ(chain.kind, Kind::Chain);
    const Bytes chain_final = LocalData::finish_chain(
        *chain_parsed, chain, target_answer(chain.target_query, 0, {"c00c 0001 0001 00000e10 0004 d8ef2678"}));
    const std::pair<std::string, Bytes> answers[] = {
        {"a", answer_to("NaS.lan", k_type_a)},
        {"any", answer_to("nas.lan", k_type_any, {.edns = true})},
        {"cnames", answer_to("deep.lan", k_type_aaaa)},
        {"srv", answer_to("_sip._udp.lan", k_type_srv)},
        {"txt", answer_to("txt.lan", k_type_txt)},
        {"nxdomain", answer_to("11.1.168.192.in-addr.arpa", k_type_ptr)},
        {"localhost", answer_to("localhost", k_type_aaaa)},
        {"chain", chain_final},
    };
    // The text is built in a lambda called on the spot because TempFile takes all of its content
    // at construction. Each line is a label, a space and the message in hex, and the label comes
    // back at the start of the lines expected below.
    const TempFile input{[&] {
        std::string text;
        for (const auto& [label, bytes] : answers) text += label + " " + dns::test::to_hex(bytes) + "\n";
        return text;
    }()};
    // Error output is joined to the normal output, so a Python failure is shown in the messages of
    // the failing checks.
    const std::string out = zelvane::test::run_command("/usr/bin/python3 " + std::string{ZELVANE_SOURCE_DIR} +
                                                       "/tests/local/dnspython_check.py " + input.path() + " 2>&1");
    // These are chosen lines, not the whole output, and their order is not checked. Replies to
    // queries without EDNS show edns=-1 and payload=0, the others version 0 and our own size.
    for (const std::string line : {
             "a rcode=NOERROR flags=QR AA RD RA edns=-1 payload=0 do=False",
             "a answer: NaS.lan. 300 IN A 192.168.1.10",
             "any rcode=NOERROR flags=QR AA RD RA edns=0 payload=1232 do=False",
             "any answer: nas.lan. 300 IN AAAA fd00::10",
             "cnames answer: deep.lan. 300 IN CNAME Alias.LAN.",
             "cnames answer: Alias.LAN. 120 IN CNAME nas.lan.",
             "cnames answer: nas.lan. 300 IN AAAA fd00::10",
             "srv answer: _sip._udp.lan. 300 IN SRV 10 60 5060 nas.lan.",
             "txt answer: txt.lan. 300 IN TXT \"v=spf1 -all\" \"second\"",
             "nxdomain rcode=NXDOMAIN flags=QR AA RD RA edns=-1 payload=0 do=False",
             "nxdomain authority: 168.192.in-addr.arpa. 10800 IN SOA 168.192.in-addr.arpa. nobody.invalid. 1 3600 "
             "1200 604800 10800",
             "localhost answer: localhost. 10800 IN AAAA ::1",
             "chain rcode=NOERROR flags=QR AA RD RA edns=0 payload=1232 do=True",
             "chain answer: www.example.com. 60 IN CNAME restrict.example.com.",
             "chain answer: restrict.example.com. 3600 IN A 216.239.38.120",
         }) {
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace zelvane::local
