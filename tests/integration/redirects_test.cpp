// The real binary follows a resolver's redirects up to 10 in a row, over
// HTTP/1.1 and HTTP/2, and answers SERVFAIL at the eleventh.
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelvane::test {
namespace {

TEST(Redirects, TenInARowAreFollowedAndAnEleventhFails) {
    for (const Transport t : {Transport::Plain, Transport::H2}) {
        SCOPED_TRACE(t == Transport::H2 ? "HTTP/2" : "HTTP/1.1");
        ScriptedUpstream up{ScriptedUpstreamOptions{.transport = t}};
        for (int i = 1; i <= 10; ++i) {
            up.set(fmt::format("/c{}", i),
                   {.status = 307, .location = i == 10 ? "/dns-query" : fmt::format("/c{}", i + 1)});
        }
        ::setenv("SSL_CERT_FILE", TestPki::get().ca_file().c_str(), 1);
        std::uint16_t dns_port = 0;
        ServiceProcess service{
            [&] {
                dns_port = free_port();
                return make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), {{"r", up.url("/r")}});
            },
            "info,zelvane::upstream=debug"};
        ::unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();

        const struct {
            const char* what;
            const char* first;  // where the resolver's own URL redirects to
            std::uint8_t rcode;
        } cases[] = {{"ten redirects", "/c2", 0}, {"eleven redirects", "/c1", 2}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            up.set("/r", {.status = 307, .location = c.first});
            up.clear_requests();
            const Bytes q = make_query(3, "chain.example");
            const auto reply = udp_query(dns_port, q);
            ASSERT_TRUE(reply && reply->size() >= 12) << service.output();
            EXPECT_EQ((*reply)[3] & 0x0f, c.rcode);
            if (c.rcode == 0) {
                EXPECT_EQ(*reply, make_echo_answer(q));
            }
            // The resolver's URL and ten more: the answer's, or the one whose
            // redirect is the eleventh.
            EXPECT_EQ(up.request_count(), 11u);
        }
        EXPECT_TRUE(service.wait_for("cause=too many redirects (10)")) << service.output();
    }
}

}  // namespace
}  // namespace zelvane::test
