// Real DNS clients (dig, kdig) against the listeners.
#include "harness.hpp"

#include "big_answer_upstream.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace zelvane::test {
namespace {

class RealClients : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture::install_once();
        log_capture::clear();
        // The && prints kdig's path only if dig was found too, so one search covers both tools.
        if (run_command("command -v dig && command -v kdig 2>&1").find("kdig") == std::string::npos) {
            GTEST_SKIP() << "dig or kdig not installed";
        }
    }
};

TEST_F(RealClients, DigAndKdigOverUdpAndTcp) {
    ScriptedUpstream upstream;
    // Declared after the upstream, so the listeners stop first while the upstream is still there.
    // UDP and TCP are served on the same port number.
    Listeners listeners{{.resolvers = {{"local", upstream.url()}}}, free_port()};
    const auto p = listeners.port();
    struct Case {
        std::string command;
        // Spelled as in the listener's log line, where it is searched for.
        const char* transport;
    };
    // One try and no retry, so a lost or rejected reply shows up as a failure and is not hidden by
    // a second attempt.
    const Case cases[] = {
        {fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=3 example.com A", p), "UDP"},  // EDNS with a cookie
        {fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=3 +noedns example.com A", p), "UDP"},
        {fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=3 +tcp example.com A", p), "TCP"},
        {fmt::format("kdig @127.0.0.1 -p {} +retry=0 +time=3 example.com A", p), "UDP"},
        {fmt::format("kdig @127.0.0.1 -p {} +retry=0 +time=3 +tcp example.com A", p), "TCP"},
    };
    for (const auto& c : cases) {
        // Without this, a line logged for an earlier command could satisfy the checks for this
        // one.
        log_capture::clear();
        // The outer limit ends a tool that hangs despite its own time setting.
        const std::string out = run_command("timeout 10 " + c.command + " 2>&1");
        EXPECT_NE(out.find("NOERROR"), std::string::npos) << c.command << "\n" << out;
        EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << c.command << "\n" << out;
        const auto log = log_capture::text();
        // The match stops at the colon because the client's port is different on each run.
        EXPECT_NE(log.find(fmt::format("received {} DNS query from=127.0.0.1:", c.transport)), std::string::npos)
            << c.command << "\n"
            << log;
        EXPECT_NE(log.find(" INFO zelvane::dns::listener: DNS query forwarded query=example.com. qtype=A bytes="),
                  std::string::npos)
            << log;
    }
}

// Several queries on one kept-open connection: dig and kdig one after the
// other, dnspython in glibc's pattern (A and AAAA back to back, then more).
TEST_F(RealClients, ReuseOneTcpConnectionForSeveralQueries) {
    ScriptedUpstream upstream;
    Listeners listeners{{.resolvers = {{"local", upstream.url()}}}, free_port()};
    const auto p = listeners.port();
    struct Case {
        // `expected` holds pieces of the tool's output, while `queries` is how many received lines
        // the log must show. For the Python script that is the pair plus one more query.
        std::string command;
        std::vector<std::string> expected;
        std::size_t queries;
    };
    const Case cases[] = {
        {fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=3 +tcp +keepopen a.example b.example c.example", p),
         {"a.example.", "b.example.", "c.example."},
         3},
        {fmt::format("kdig @127.0.0.1 -p {} +retry=0 +time=3 +tcp +keepopen a.example b.example c.example", p),
         {"a.example.", "b.example.", "c.example."},
         3},
        {fmt::format("/usr/bin/python3 {}/tests/listener/dnspython_tcp.py {}", ZELVANE_SOURCE_DIR, p),
         {"pair True True\n", "again True\n"},
         3},
    };
    for (const auto& c : cases) {
        log_capture::clear();
        const std::string out = run_command("timeout 20 " + c.command + " 2>&1");
        for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << c.command << "\n" << out;
        // A tool also prints the queried name when the answer is an error, so finding the names
        // alone would not prove success.
        EXPECT_EQ(out.find("SERVFAIL"), std::string::npos) << out;
        const auto log = log_capture::text();
        // Distinct client addresses with their ports. A new connection would come from another
        // port, so one entry means that the connection was reused.
        std::set<std::string> peers;
        std::size_t received = 0;
        const std::string_view needle = "received TCP DNS query from=";
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            const auto start = at + needle.size();
            peers.insert(log.substr(start, log.find(' ', start) - start));
            ++received;
        }
        EXPECT_EQ(received, c.queries) << c.command << "\n" << log;
        EXPECT_EQ(peers.size(), 1u) << "one connection: " << c.command << "\n" << log;
    }
}

// Without EDNS a UDP answer may hold 512 bytes at most, so the 1400-byte answer cannot fit. The
// client has to see the truncation flag and ask again over TCP.
TEST_F(RealClients, TruncatedAnswerMakesThemRetryOverTcp) {
    BigAnswerUpstream upstream{1400};
    Listeners listeners{{.resolvers = {{"big", upstream.url()}}}, free_port()};
    const auto p = listeners.port();
    const std::string commands[] = {
        fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=3 +noedns big.example TXT", p),
        fmt::format("kdig @127.0.0.1 -p {} +retry=0 +time=3 +noedns big.example TXT", p),
    };
    // Built by the same function the upstream uses, so the record count follows from the size and
    // is not hard-coded. The 16 is the TXT type; the ID does not affect the count.
    const Bytes expected = make_padded_answer(make_query(0, "big.example", 16), 1400);
    // Index 7 is the low byte of the answer count. It is enough here, as padding to 1400 bytes
    // adds at most seven records of 213 bytes. fmt prints the byte as a number.
    const std::string answer_count = fmt::format("ANSWER: {}", expected[7]);
    for (const auto& command : commands) {
        log_capture::clear();
        const std::string out = run_command("timeout 15 " + command + " 2>&1");
        EXPECT_NE(out.find("NOERROR"), std::string::npos) << command << "\n" << out;
        EXPECT_NE(out.find(answer_count), std::string::npos) << "the whole answer, over TCP\n" << out;
        const auto log = log_capture::text();
        // Both lines are required: the first shows that the client began with UDP, the second that
        // it moved to TCP.
        EXPECT_NE(log.find("received UDP DNS query"), std::string::npos) << log;
        EXPECT_NE(log.find("received TCP DNS query"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace zelvane::test
