// Record lines and hosts files into records: what each accepted spelling
// gives in wire form, and the exact reason for each refused one.
#include "local/records.hpp"

#include "../dns/dns_test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zelvane::local {
namespace {

using dns::test::hex;
using dns::test::to_hex;

// Checks how local record lines and hosts files are parsed, how a hosts file is read from disk and
// how reverse names are built. The record tests run tables through parse_record: accepted lines
// are compared with the hex of their wire form, refused ones with the full error message, so
// rewording a message means changing its row. The hosts test feeds in one text that mixes good and
// bad lines and follows both by line number. The file test makes its own temporary directory and
// removes it at the end.
struct RecordCase {
    const char* what;
    std::string line;
    std::string owner;  // hex
    std::uint16_t type;
    std::uint32_t ttl;
    std::string rdata;  // hex
};

TEST(ParseRecord, Accepted) {
    // Rows that write no TTL expect 300. Names are expected as length-prefixed labels closed by a
    // zero byte: nas.lan is 03 and three letters, 03 and three letters, then 00. The MX rdata puts
    // its preference first, 10 as 000a, and then the name.
    const RecordCase cases[] = {
        {"full line", "nas.lan. 300 IN A 192.168.1.10", "036e6173036c616e00", k_type_a, 300, "c0a8010a"},
        {"no final dot: the same absolute name", "nas.lan A 192.168.1.10", "036e6173036c616e00", k_type_a, 300,
         "c0a8010a"},
        {"class before TTL", "nas.lan IN 60 A 10.0.0.1", "036e6173036c616e00", k_type_a, 60, "0a000001"},
        {"class alone, lower case type", "nas.lan in aaaa fd00::1", "036e6173036c616e00", k_type_aaaa, 300,
         "fd000000000000000000000000000001"},
        {"case of the owner kept", "NAS.Lan 0 A 1.2.3.4", "034e4153034c616e00", k_type_a, 0, "01020304"},
        {"largest TTL", "a 2147483647 A 1.2.3.4", "016100", k_type_a, 2147483647, "01020304"},
        {"comment and tabs", "a\tCNAME\tb.example. ; to b", "016100", k_type_cname, 300, "0162076578616d706c6500"},
        {"PTR", "10.1.168.192.in-addr.arpa PTR nas.lan", "0231300131033136380331393207696e2d61646472046172706100",
         k_type_ptr, 300, "036e6173036c616e00"},
        {"MX", "lan MX 10 mail.lan", "036c616e00", k_type_mx, 300, "000a046d61696c036c616e00"},
        {"SRV", "_sip._udp.lan SRV 1 2 5060 sip.lan", "045f736970045f756470036c616e00", k_type_srv, 300,
         "0001000213c4037369700"
         "36c616e00"},
        {"TXT quoted and bare", R"(t TXT "v=spf1 -all" two)", "017400", k_type_txt, 300,
         "0b763d73706631202d616c6c0374776f"},
        {"TXT escapes", R"(t TXT "a\"b;c" \065)", "017400", k_type_txt, 300, "056122623b630141"},
        {"TXT empty string", R"(t TXT "")", "017400", k_type_txt, 300, "00"},
        {"escaped dot in a label", R"(a\.b.lan A 1.2.3.4)", "03612e62036c616e00", k_type_a, 300, "01020304"},
        {"decimal escape in a name", R"(\097.lan A 1.2.3.4)", "0161036c616e00", k_type_a, 300, "01020304"},
    };
    for (const auto& c : cases) {
        auto r = parse_record(c.line);
        // Stops the test at the first refused line, because the checks below read the record,
        // which a failed result does not hold.
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(to_hex(r->owner), c.owner) << c.what;
        EXPECT_EQ(r->type, c.type) << c.what;
        EXPECT_EQ(r->ttl, c.ttl) << c.what;
        EXPECT_EQ(to_hex(r->rdata), c.rdata) << c.what;
    }
}

TEST(ParseRecord, RefusedWithTheReason) {
    // One byte over the 63 a label may have.
    const std::string long_label(64, 'x');
    // Each label has 9 letters, well within the label limit, so only the total length can get this
    // name refused.
    const std::string long_name = [] {
        std::string s;
        for (int i = 0; i < 26; ++i) s += "abcdefghi.";
        return s;  // 260 bytes in wire form
    }();
    // Several rows sit one past a limit: 2147483648 for the TTL, where the accepted table takes
    // 2147483647, 65536 for a preference, and 256 bytes for a TXT string. With two numbers before
    // the type, the second is reported as an unknown type. Messages that quote the input show its
    // backslashes doubled, so a\25.lan is expected back as a\\25.lan.
    const std::pair<std::string, std::string> cases[] = {
        {"", "the entry is empty"},
        {"   ", "the entry is empty"},
        {" nas.lan A 1.2.3.4", "the entry begins with a blank: write the owner name first"},
        {"nas.lan A 1.2.3.4\nb A 1.2.3.4", "an entry holds one record on one line"},
        {"nas.lan", "no record type after the owner name"},
        {"nas.lan 300 IN", "no record type after the owner name"},
        {"nas.lan NS ns.lan", "record type \"NS\" is not served (A, AAAA, CNAME, PTR, TXT, MX, SRV)"},
        {"nas.lan 300 300 A 1.2.3.4", "record type \"300\" is not served (A, AAAA, CNAME, PTR, TXT, MX, SRV)"},
        {"nas.lan CH A 1.2.3.4", "class \"CH\" is not served (only IN)"},
        {"nas.lan 2147483648 A 1.2.3.4", "TTL 2147483648 is above 2147483647 (RFC 2181 section 8)"},
        {"nas.lan A 1.2.3", "\"1.2.3\" is not an IPv4 address"},
        {"nas.lan A fd00::1", "\"fd00::1\" is not an IPv4 address"},
        {"nas.lan AAAA 1.2.3.4", "\"1.2.3.4\" is not an IPv6 address"},
        {"nas.lan A", "A takes an IPv4 address, found 0 fields"},
        {"nas.lan A 1.2.3.4 5.6.7.8", "A takes an IPv4 address, found 2 fields"},
        {"nas.lan MX mail.lan", "MX takes a preference and a mail exchange name, found 1 field"},
        {"nas.lan MX 65536 mail.lan", "\"65536\" is not a number from 0 to 65535"},
        {"nas.lan SRV 1 2 sip.lan", "SRV takes a priority, a weight, a port and a target name, found 3 fields"},
        {"nas.lan CNAME", "CNAME takes a target name, found 0 fields"},
        {"nas.lan TXT", "TXT takes one or more strings, found 0 fields"},
        {"nas.lan TXT \"open", "a quoted string is not closed"},
        {"nas.lan TXT \"" + std::string(256, 'x') + "\"",
         "a TXT string has at most 255 bytes, \"" + std::string(256, 'x') + "\" has 256"},
        {"nas.lan A ( 1.2.3.4 )", "parentheses are not supported: write the record on one line"},
        {"@ A 1.2.3.4", "\"@\" stands for an origin, and local records have none: write the name in full"},
        {". A 1.2.3.4", "the root has no local records"},
        {"*.lan A 1.2.3.4", "\"*.lan\" is not a name: wildcard names are not served"},
        {"a..lan A 1.2.3.4", "\"a..lan\" is not a name: it has an empty label"},
        {long_label + ".lan A 1.2.3.4",
         "\"" + long_label + ".lan\" is not a name: it has a label longer than 63 bytes"},
        {long_name + " A 1.2.3.4", "\"" + long_name + "\" is not a name: it is longer than 255 bytes"},
        {"a\\25.lan A 1.2.3.4", "\"a\\\\25.lan\" is not a name: it has a \\DDD escape without three digits"},
        {"a\\256.lan A 1.2.3.4", "\"a\\\\256.lan\" is not a name: it has an escape above \\255"},
        {"t TXT a\\", "\"a\\\\\" is not a string: it ends in a lone backslash"},
        {"a.lan CNAME b..lan", "\"b..lan\" is not a name: it has an empty label"},
    };
    for (const auto& [line, reason] : cases) {
        auto r = parse_record(line);
        ASSERT_FALSE(r) << line;
        EXPECT_EQ(r.error().message(), reason) << line;
    }
}

TEST(ParseHosts, EveryNameOfALineGetsTheAddress) {
    const auto text = parse_hosts(
        "# comment line\n"
        "127.0.0.1\tlocalhost\n"
        "192.168.1.10  nas.lan nas   # the NAS\r\n"
        "\n"
        "fd00::10 nas.lan\n"
        "fe80::1%eth0 scoped.lan\n"
        "300.1.1.1 typo.lan\n"
        "10.0.0.1\n"
        "10.0.0.2 ok.lan bad..name\n"
        "   # indented comment\n");
    std::vector<std::string> got;
    for (const auto& r : text.records) {
        // Each record becomes one string, so a single comparison covers line, owner, type, address
        // and order. Types print as numbers: 1 is A, 28 is AAAA.
        got.push_back(
            fmt::format("{} {} {} {}", r.line, to_hex(r.record.owner), r.record.type, to_hex(r.record.rdata)));
    }
    const std::vector<std::string> expected{
        "2 096c6f63616c686f737400 1 7f000001",
        "3 036e6173036c616e00 1 c0a8010a",
        "3 036e617300 1 c0a8010a",
        "5 036e6173036c616e00 28 fd000000000000000000000000000010",
        "9 026f6b036c616e00 1 0a000002",
    };
    EXPECT_EQ(got, expected);
    ASSERT_EQ(text.skipped.size(), 4u);
    EXPECT_EQ(text.skipped[0].line, 6u);
    EXPECT_EQ(text.skipped[0].reason, "\"fe80::1%eth0\" is not an IP address");
    EXPECT_EQ(text.skipped[1].line, 7u);
    EXPECT_EQ(text.skipped[2].reason, "no name after the address 10.0.0.1");
    EXPECT_EQ(text.skipped[3].reason, "\"bad..name\" is not a name: it has an empty label");
    // A hosts line has no place for a TTL, so its records take the default.
    for (const auto& r : text.records) EXPECT_EQ(r.record.ttl, k_default_ttl);
}

TEST(ReadHostsFile, RefusesWhatIsNotASmallRegularFile) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zelvane_hosts_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string good = (dir / "hosts").string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before it is read back.
    std::ofstream{good} << "10.0.0.1 a.lan\n";
    auto read = read_hosts_file(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "10.0.0.1 a.lan\n");

    const std::string big = (dir / "big").string();
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // One byte over the limit is the smallest size that must be refused.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(k_max_hosts_file) + 1), 0);  // sparse: no disk used
        ::close(fd);
    }
    const std::string fifo = (dir / "fifo").string();
    // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
    // so a reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The absent file expects the system's own text for error 2, while the directory and the FIFO
    // share one reason.
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "absent").string(), "No such file or directory (os error 2)"},
        {dir.string(), "not a regular file"},
        {fifo, "not a regular file"},
        {big, "longer than 32 MiB, the most a hosts file may have"},
    };
    for (const auto& [path, reason] : cases) {
        auto r = read_hosts_file(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message(), reason) << path;
    }
    std::filesystem::remove_all(dir);
}

TEST(ReverseName, OfBothFamilies) {
    EXPECT_EQ(to_hex(reverse_name(hex("c0a8010a"))), "0231300131033136380331393207696e2d61646472046172706100");
    const Bytes v6 = reverse_name(hex("20010db8000000000000000000000001"));
    std::string text;
    // Walks the labels by their length bytes and stops at the root's zero byte, adding a dot after
    // each label.
    for (std::size_t i = 0; v6[i] != 0; i += 1u + v6[i]) {
        text.append(reinterpret_cast<const char*>(&v6[i + 1]), v6[i]);
        text += '.';
    }
    EXPECT_EQ(text, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
}

}  // namespace
}  // namespace zelvane::local
