// The real binary with an https resolver (the scripted upstream over TLS and
// HTTP/2, its certificate from the tests' private CA): SSL_CERT_FILE naming
// that CA makes it trusted, and without it every query fails with the reason
// in a DEBUG event. A resolver URL that can never work is named at startup.
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zelvane::test {
namespace {

TEST(HttpsResolver, SslCertFileDecidesTrust) {
    ScriptedUpstream up{ScriptedUpstreamOptions{.transport = Transport::H2}};
    struct Case {
        const char* name;
        bool trust;
    };
    for (const Case& c : {Case{"SSL_CERT_FILE names the CA", true}, Case{"system trust store only", false}}) {
        SCOPED_TRACE(c.name);
        if (c.trust) {
            ::setenv("SSL_CERT_FILE", TestPki::get().ca_file().c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        const std::uint16_t http_port = free_port(), dns_port = free_port();
        ServiceProcess service{
            make_config("127.0.0.1:" + std::to_string(http_port), "127.0.0.1:" + std::to_string(dns_port),
                        {{"broken", "no-scheme/dns-query"}, {"tls", up.url() + "#ignored"}}),
            "debug"};
        ::unsetenv("SSL_CERT_FILE");
        ASSERT_EQ(service.http_port(), http_port) << service.output();
        // The DNS listeners bind on their own, possibly after "listening".
        ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
        EXPECT_NE(service.output().find(
                      " WARN zelvane::upstream::doh_client: resolver URL cannot be used; every query "
                      "to it will fail resolver=broken url=no-scheme/dns-query error=no scheme: expected https://, "
                      "http://, udp://, tcp:// or tls:// before the host"),
                  std::string::npos)
            << service.output();

        for (std::uint16_t id = 1; id <= 2; ++id) {
            const Bytes q = make_query(id, "tls.example");
            auto reply = udp_query(dns_port, q, std::chrono::seconds(8));
            ASSERT_TRUE(reply) << id;
            if (c.trust) {
                EXPECT_EQ(*reply, make_echo_answer(q));
            } else {
                ASSERT_GE(reply->size(), 4u);
                EXPECT_EQ((*reply)[3] & 0x0f, 2) << "SERVFAIL";
            }
        }
        const std::string cause = "upstream exchange failed resolver=tls url=" + up.url() +
                                  " cause=certificate verify failed: unable to get local issuer certificate";
        if (c.trust) {
            EXPECT_EQ(service.output().find(cause), std::string::npos);
        } else {
            EXPECT_TRUE(service.wait_for(cause)) << service.output();
        }
    }
}

}  // namespace
}  // namespace zelvane::test
