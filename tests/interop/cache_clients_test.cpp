// Real clients accept answers from the cache: dig and kdig straight, and
// unbound (randomising the case of its names, use-caps-for-id) and dnsmasq as
// forwarders in front, each made to ask twice so that the second query is a
// hit; dig sees neither another client's cookie nor an AD bit it did not ask
// for in a hit. Each is skipped when not installed.
#include "../integration/edns_answers.hpp"
#include "../integration/service_process.hpp"
#include "child_process.hpp"
#include "helpers.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

bool installed(const std::string& tool) { return !run_command("command -v " + tool + " 2>/dev/null").empty(); }

std::size_t hits(const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find("DNS query answered from cache"); at != std::string::npos;
         at = log.find("DNS query answered from cache", at + 1)) {
        ++n;
    }
    return n;
}

class CachedAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string text = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(port_), {{"up", up_.url()}});
        const std::string off = "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
        text.replace(text.find(off), off.size(), "[cache]\nenabled = true\nmax_entries = 100\nmax_ttl_secs = 3600\n");
        service_ = std::make_unique<ServiceProcess>(text);
        ASSERT_TRUE(service_->wait_for("UDP DNS listener started")) << service_->output();
    }

    // Runs `command` twice; both must show the echo answer.
    void twice(const std::string& command) {
        for (int i = 0; i < 2; ++i) {
            const std::string out = run_command("timeout 10 " + command + " 2>&1");
            EXPECT_NE(out.find("NOERROR"), std::string::npos) << command << "\n" << out;
            EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << command << "\n" << out;
        }
    }

    ScriptedUpstream up_;
    std::uint16_t port_ = free_port();
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(CachedAnswers, DigAndKdigOverUdpAndTcp) {
    if (!installed("dig") || !installed("kdig")) GTEST_SKIP() << "dig or kdig not installed";
    const std::string p = std::to_string(port_);
    twice("dig @127.0.0.1 -p " + p + " +tries=1 +time=3 dig.example A");
    twice("dig @127.0.0.1 -p " + p + " +tries=1 +time=3 +tcp +noedns dig-tcp.example A");
    twice("kdig @127.0.0.1 -p " + p + " +retry=0 +time=3 kdig.example A");
    twice("kdig @127.0.0.1 -p " + p + " +retry=0 +time=3 +tcp kdig-tcp.example A");
    // A worker writes its INFO lines a moment after them.
    for (int i = 0; i < 100 && hits(service_->output()) < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(hits(service_->output()), 4u) << service_->output();
}

TEST_F(CachedAnswers, DigSeesNoOtherClientsCookieAndNoAdItDidNotAskFor) {
    if (!installed("dig")) GTEST_SKIP() << "dig not installed";
    up_.set("/dns-query", {.answer = cookie_and_ad_answer});
    const std::string dig = "timeout 10 dig @127.0.0.1 -p " + std::to_string(port_) + " +tries=1 +time=3 ";
    const std::string a = run_command(dig + "+cookie=4141414141414141 cookie.example A 2>&1");
    EXPECT_NE(a.find("COOKIE: 4141414141414141"), std::string::npos) << "its own, from the resolver\n" << a;
    // dig sets AD: the hit keeps it, and carries no cookie of A's.
    const std::string b = run_command(dig + "+cookie=4242424242424242 cookie.example A 2>&1");
    EXPECT_EQ(b.find("4141414141414141"), std::string::npos) << b;
    EXPECT_EQ(b.find("COOKIE:"), std::string::npos) << b;
    EXPECT_NE(b.find("flags: qr rd ra ad;"), std::string::npos) << b;
    EXPECT_NE(b.find("192.0.2.1"), std::string::npos) << b;
    for (int i = 0; i < 2; ++i) {
        const std::string c = run_command(dig + "+noadflag +nocookie cookie.example A 2>&1");
        EXPECT_NE(c.find("flags: qr rd ra;"), std::string::npos) << c;
    }
    for (int i = 0; i < 100 && hits(service_->output()) < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(hits(service_->output()), 2u) << service_->output();
    EXPECT_EQ(up_.request_count(), 2u);
}

TEST_F(CachedAnswers, UnboundWithCaseRandomisationForwardsToUs) {
    if (!installed("unbound")) GTEST_SKIP() << "unbound not installed";
    const std::uint16_t unbound_port = free_port();
    char path[] = "/tmp/zelvane-unbound-XXXXXX.conf";
    const int fd = ::mkstemps(path, 5);
    // cache-max-ttl 0: unbound asks us again for every query it gets.
    const std::string conf = "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(unbound_port) +
                             "\n  do-not-query-localhost: no\n  use-caps-for-id: yes\n  cache-max-ttl: 0\n"
                             "  qname-minimisation: no\n  module-config: \"iterator\"\n  username: \"\"\n"
                             "  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  verbosity: 1\n"
                             "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@" +
                             std::to_string(port_) + "\n";
    [[maybe_unused]] auto n = ::write(fd, conf.data(), conf.size());
    ::close(fd);
    ChildProcess unbound{{.argv = {"unbound", "-d", "-c", path}, .capture_stderr = true}};
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        up = run_command("dig @127.0.0.1 -p " + std::to_string(unbound_port) + " +tries=1 +time=1 warm.example A")
                 .find("192.0.2.1") != std::string::npos;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << unbound.errors();
    twice("dig @127.0.0.1 -p " + std::to_string(unbound_port) + " +tries=1 +time=3 caps.example A");
    const std::string log = service_->output();
    std::remove(path);
    // The hit went back in the case unbound asked with, or unbound would
    // have refused it as a spoofed answer.
    std::smatch m;
    const std::regex hit{"answered from cache query=([A-Za-z.]+) qtype=A"};
    ASSERT_TRUE(std::regex_search(log, m, hit)) << log << unbound.errors();
    const std::string name = m[1];
    EXPECT_TRUE(std::any_of(name.begin(), name.end(), [](char c) { return std::isupper(c); }) &&
                std::any_of(name.begin(), name.end(), [](char c) { return std::islower(c); }))
        << "no 0x20 case in " << name;
}

TEST_F(CachedAnswers, DnsmasqForwardsToUs) {
    if (!installed("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
    const std::uint16_t dnsmasq_port = free_port();
    // cache-size 0: dnsmasq asks us again for every query it gets.
    ChildProcess dnsmasq{
        {.argv = {"dnsmasq", "--keep-in-foreground", "--port=" + std::to_string(dnsmasq_port),
                  "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--cache-size=0",
                  "--user=root", "--pid-file", "--server=127.0.0.1#" + std::to_string(port_)},
         .capture_stderr = true}};
    std::this_thread::sleep_for(300ms);
    twice("dig @127.0.0.1 -p " + std::to_string(dnsmasq_port) + " +tries=1 +time=3 masq.example A");
    EXPECT_EQ(hits(service_->output()), 1u) << service_->output() << dnsmasq.errors();
}

}  // namespace
}  // namespace zelvane::test
