// What check_resolver_url says of each kind of bad resolver URL, and that it
// agrees with the clients: whatever it passes they take, whatever they
// refuse it refuses.
#include "upstream/url_check.hpp"

#include "dns_client/target.hpp"
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::upstream {
namespace {

// Each table row goes through two checks: the exact message from check_resolver_url, then whether
// the client picked for that URL accepts it too. Both use EXPECT, so one failing row does not hide
// the rows after it.
TEST(CheckResolverUrl, NamesWhatIsWrong) {
    struct Case {
        const char* url;
        const char* tls_name;
        std::string problem;  // empty: usable
    };
    // Shared by three rows, among them "localhost:8053/dns-query", where the text before the colon
    // must not be taken for a scheme.
    const std::string no_scheme = "no scheme: expected https://, http://, udp://, tcp:// or tls:// before the host";
    const Case cases[] = {
        {"https://1.1.1.1/dns-query", "", ""},
        {"HTTPS://dns.example:8443/dns-query?x=1#frag", "", ""},
        {"https://user:secret@[2606:4700::1111]/dns-query", "", ""},
        {"http://127.0.0.1:/dns-query", "", ""},  // an empty port is the default one
        {"https://1.1.1.1", "one.one.one.one", ""},
        {"udp://192.0.2.1", "", ""},
        {"tcp://[2001:db8::1]:5353", "", ""},
        {"tls://dns.example/", "", ""},
        {"tls://192.0.2.1", "dns.example", ""},
        {"", "", no_scheme},
        {"dns.example/dns-query", "", no_scheme},
        {"localhost:8053/dns-query", "", no_scheme},
        {"htps://1.1.1.1/dns-query", "", R"(unsupported scheme "htps" (expected https, http, udp, tcp or tls))"},
        {"ftp://127.0.0.1/x", "", R"(unsupported scheme "ftp" (expected https, http, udp, tcp or tls))"},
        {"http:///dns-query", "", "missing host"},
        {"https://user@:443/dns-query", "", "missing host"},
        {"udp://:53", "", "missing host"},
        {"https://1.1.1/dns-query", "", R"(invalid host "1.1.1")"},
        {"udp://bad_name!.example", "", R"(invalid host "bad_name!.example")"},
        {"https://1.1.1.1:99999/dns-query", "", R"(invalid port "99999" (expected 1 to 65535))"},
        {"https://1.1.1.1:0/dns-query", "", R"(invalid port "0" (expected 1 to 65535))"},
        {"https://1.1.1.1:44x/dns-query", "", R"(invalid port "44x" (expected 1 to 65535))"},
        {"udp://192.0.2.1:", "", R"(invalid port "" (expected 1 to 65535))"},
        {"tls://127.0.0.1:99999", "", R"(invalid port "99999" (expected 1 to 65535))"},
        {"https://2606:4700::1111/dns-query", "", "IPv6 address without brackets"},
        {"https://[2606:4700::1111/dns-query", "", "missing ']' after the IPv6 address"},
        {"https://[1.1.1.1]/dns-query", "", R"(invalid IPv6 address "1.1.1.1")"},
        {"https://[::1]x/dns-query", "", "unexpected text after ']'"},
        {"https://1.1.1.1/dns query", "", R"(character " " cannot be in a URL (percent-encode it))"},
        {"https://1.1.1.1/caf\xc3\xa9", "", R"(character "é" cannot be in a URL (percent-encode it))"},
        {"udp://192.0.2.1/dns-query", "", "path, query or user information not allowed"},
        {"udp://192.0.2.1", "dns.example", "tls_name applies to tls:// resolvers only"},
    };
    // Built once for all rows. The ASSERT must come before the loop, which dereferences the
    // result.
    const auto http = http_client::HttpClient::build({}, http_client::ProxyConfig{});
    ASSERT_TRUE(http);
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same EXPECT lines.
        SCOPED_TRACE(c.url);
        const auto checked = check_resolver_url(c.url, c.tls_name);
        // Success maps to "", so one comparison covers both accepted and refused rows.
        EXPECT_EQ(checked ? "" : checked.error().message(), c.problem);
        // Only the DNS branch receives tls_name; prepare sees the URL alone.
        const bool taken = dns_client::is_dns_resolver_url(c.url)
                               ? dns_client::parse_resolver_url(c.url, c.tls_name).has_value()
                               : (*http)->prepare(c.url).has_value();
        // Passed implies taken (so refused by the clients implies refused here).
        EXPECT_TRUE(!checked || taken);
    }
}

}  // namespace
}  // namespace zelvane::upstream
