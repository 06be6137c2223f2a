// Signals that ask for nothing must not end the real binary: SIGHUP, SIGUSR1
// and SIGUSR2 are logged, SIGALRM is ignored, and the service goes on serving
// until SIGTERM stops it in order.
#include "../http/raw_client.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Plain DNS, DoH and the health endpoint all answer.
void expect_serving(std::uint16_t dns_port, std::uint16_t http_port, std::uint16_t id, const std::string& after) {
    const Bytes q = make_query(id, "after.signal");
    EXPECT_EQ(udp_query(dns_port, q), make_echo_answer(q)) << after;

    const Bytes doh_q = make_query(static_cast<std::uint16_t>(id + 100), "doh.after.signal");
    RawClient doh{http_port};
    ASSERT_TRUE(doh.send(post_request(doh_q))) << after;
    const auto answer = doh.read_response(false, 10s);
    ASSERT_TRUE(answer) << after;
    EXPECT_EQ(answer->status, 200) << after;
    const Bytes expected = make_echo_answer(doh_q);
    EXPECT_EQ(answer->body, std::string(expected.begin(), expected.end())) << after;

    RawClient health{http_port};
    ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")) << after;
    const auto ok = health.read_response(false, 10s);
    ASSERT_TRUE(ok) << after;
    EXPECT_EQ(ok->status, 200) << after;
    EXPECT_EQ(ok->body, "ok") << after;
}

TEST(Signals, StraySignalsAreLoggedOrIgnoredAndTheServiceServesOnUntilSigterm) {
    ScriptedUpstream up;
    std::uint16_t dns_port = 0;
    ServiceProcess service{[&] {
        dns_port = free_port();
        return make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), {{"u", up.url()}});
    }};
    const std::uint16_t http_port = service.http_port();
    ASSERT_NE(http_port, 0) << service.output();
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
    // Served once first: the signal set is armed and the main thread waits in
    // its loop, where even ThreadSanitizer's deferred handling runs at once.
    expect_serving(dns_port, http_port, 1, "before any signal");

    const struct {
        int signal;
        const char* name;
        std::string logged;  // empty: nothing is logged
    } cases[] = {
        {SIGHUP, "SIGHUP", " INFO zelvane: received SIGHUP; reloading the configuration\n"},
        {SIGUSR1, "SIGUSR1", " INFO zelvane: received SIGUSR1; ignored\n"},
        {SIGUSR2, "SIGUSR2", " INFO zelvane: received SIGUSR2; ignored\n"},
        {SIGALRM, "SIGALRM", ""},
    };
    std::uint16_t id = 2;
    for (const auto& c : cases) {
        service.signal(c.signal);
        if (!c.logged.empty()) {
            EXPECT_TRUE(service.wait_for(c.logged)) << c.name << "\n" << service.output();
        }
        EXPECT_TRUE(service.running()) << c.name;
        expect_serving(dns_port, http_port, id++, c.name);
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(10s), 0) << service.output();
    const std::string out = service.output();
    EXPECT_EQ(count(out, " INFO zelvane: received SIGTERM, shutting down\n"), 1u) << out;
    EXPECT_EQ(count(out, " INFO zelvane: shutdown complete\n"), 1u) << out;
    // One line for each caught signal, none for the ignored one, and no
    // warning or error at all.
    for (const auto& c : cases) {
        EXPECT_EQ(count(out, c.name), c.logged.empty() ? 0u : 1u) << c.name << "\n" << out;
    }
    EXPECT_EQ(count(out, " WARN "), 0u) << out;
    EXPECT_EQ(count(out, " ERROR "), 0u) << out;
}

}  // namespace
}  // namespace zelvane::test
