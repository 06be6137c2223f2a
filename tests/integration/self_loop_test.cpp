// The real binary with resolvers that lead back into its own DoH listener:
// named at startup, refused on every exchange, and no loop.
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

TEST(SelfLoop, ResolversThatAreOurOwnListenerAreRefusedAndTheOthersAnswer) {
    ScriptedUpstream up;
    const std::uint16_t http_port = free_port(), dns_port = free_port();
    const std::string self = "http://127.0.0.1:" + std::to_string(http_port) + "/dns-query";
    const std::string by_name = "http://localhost:" + std::to_string(http_port) + "/dns-query";
    up.set("/to-self", {.status = 307, .location = self});
    ServiceProcess service{make_config("127.0.0.1:" + std::to_string(http_port),
                                       "127.0.0.1:" + std::to_string(dns_port),
                                       {{"self", self}, {"by-name", by_name}, {"redirect", up.url("/to-self")},
                                        {"up", up.url()}})};
    ASSERT_EQ(service.http_port(), http_port) << service.output();
    // The DNS listeners bind on their own, possibly after "listening".
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
    const std::string start = service.output();
    const std::string warn = " WARN zelvane::upstream::doh_client: resolver URL names this server's own DoH listener";
    EXPECT_NE(start.find(warn + "; every query to it will fail resolver=self url=" + self), std::string::npos) << start;
    EXPECT_NE(start.find(warn + "; every query to it will fail resolver=by-name"), std::string::npos);

    // Four queries start at each resolver in turn; every one ends at "up".
    for (std::uint16_t id = 1; id <= 4; ++id) {
        const Bytes q = make_query(id, "loop.example");
        auto reply = udp_query(dns_port, q);
        ASSERT_TRUE(reply) << id;
        EXPECT_EQ(*reply, make_echo_answer(q));
    }
    // No hop through ourselves: up saw the redirecting request of the first
    // three and the answered one of all four, nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(up.request_count(), 7u);
    const std::string out = service.output();
    EXPECT_NE(out.find("resolver failed, trying next resolver=self error=HTTP error from upstream self: error sending "
                       "request for url (" + self + ")"),
              std::string::npos);
    EXPECT_NE(out.find("resolver failed, trying next resolver=redirect error=HTTP error from upstream redirect: error "
                       "following redirect for url (" + up.url("/to-self") + ")"),
              std::string::npos);
}

}  // namespace
}  // namespace zelvane::test
