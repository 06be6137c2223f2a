// NO_PROXY matching and proxy URL parsing.
#include "http_client/proxy.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelvane::http_client {
namespace {

TEST(NoProxy, Matching) {
    struct Case {
        const char* list;
        const char* host;
        std::uint16_t port;
        bool matches;
    };
    const Case cases[] = {
        {"*", "anything.example", 80, true},
        {"example.com", "example.com", 80, true},
        {"example.com", "EXAMPLE.com", 80, true},
        {"example.com", "dns.example.com", 80, true},
        {".example.com", "dns.example.com", 80, true},
        {".example.com", "example.com", 80, true},
        {"example.com", "badexample.com", 80, false},
        {"example.com", "example.com.evil", 80, false},
        {"a.test, example.com ", "example.com", 80, true},
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.2", 80, false},
        {"10.0.0.0/8", "10.200.3.4", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"192.168.1.0/23", "192.168.0.9", 80, true},
        {"192.168.1.0/24", "192.168.0.9", 80, false},
        {"::1", "::1", 80, true},
        {"fd00::/8", "fd12::5", 80, true},
        {"fd00::/8", "fe80::1", 80, false},
        {"10.0.0.0/8", "fd12::5", 80, false},
        {"example.com:8053", "example.com", 8053, true},
        {"example.com:8053", "example.com", 80, false},
        {"127.0.0.1:8053", "127.0.0.1", 8053, true},
        {"[::1]:8053", "::1", 8053, true},
        {"[::1]:8053", "::1", 80, false},
        {"", "example.com", 80, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoProxy{c.list}.matches(c.host, c.port), c.matches) << c.list << " / " << c.host << ":" << c.port;
    }
}

TEST(ProxyUrl, Parsing) {
    auto p = parse_proxy_url("http://user:p%40ss@proxy.test:3128");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "http");
    EXPECT_EQ(p->host, "proxy.test");
    EXPECT_EQ(p->port, 3128);
    EXPECT_EQ(p->authorization, "Basic " + base64::encode("user:p@ss"));
    EXPECT_TRUE(p->supported());

    auto bare = parse_proxy_url("10.1.2.3:8080");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->scheme, "http");
    EXPECT_EQ(bare->host, "10.1.2.3");
    EXPECT_EQ(bare->port, 8080);
    EXPECT_EQ(bare->authorization, "");

    auto v6 = parse_proxy_url("http://[::1]");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 80);

    auto socks = parse_proxy_url("socks5://127.0.0.1");
    ASSERT_TRUE(socks);
    EXPECT_FALSE(socks->supported());

    EXPECT_FALSE(parse_proxy_url(""));
    EXPECT_FALSE(parse_proxy_url("  "));
}

TEST(ProxyConfig, SelectionRules) {
    std::map<std::string, std::string> env;
    const auto getenv = [&env](const char* n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    env = {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}, {"ALL_PROXY", "http://all:3"}};
    auto c = ProxyConfig::from_env(getenv);
    ASSERT_TRUE(c.select("http", "x", 80));
    EXPECT_EQ(c.select("http", "x", 80)->host, "upper");
    ASSERT_TRUE(c.select("https", "x", 443));
    EXPECT_EQ(c.select("https", "x", 443)->host, "all");

    env = {{"http_proxy", "http://lower:2"}, {"HTTPS_PROXY", "http://secure:4"}};
    c = ProxyConfig::from_env(getenv);
    EXPECT_EQ(c.select("http", "x", 80)->host, "lower");
    EXPECT_EQ(c.select("https", "x", 443)->host, "secure");

    env = {{"HTTP_PROXY", "http://upper:1"}, {"REQUEST_METHOD", ""}};
    EXPECT_FALSE(ProxyConfig::from_env(getenv).select("http", "x", 80));

    env = {{"HTTP_PROXY", "http://upper:1"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}};
    c = ProxyConfig::from_env(getenv);
    EXPECT_FALSE(c.select("http", "x", 80));
    EXPECT_TRUE(c.select("http", "y", 80));
}

}  // namespace
}  // namespace zelvane::http_client
