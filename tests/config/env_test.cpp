// The environment overrides and parse_resolver_list.
#include "config/config.hpp"
#include "env_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zelvane::config {
namespace {

class EnvOverrides : public testing::Test {
protected:
    static AppConfig file_config() {
        auto config = AppConfig::parse(
            "[server]\nlisten = \"0.0.0.0:8080\"\n[dns]\nlisten = \"0.0.0.0:5353\"\n"
            "[upstream]\nstrategy = \"round-robin\"\n"
            "resolvers = [[\"file\", \"http://127.0.0.1:1/dns-query\"]]\n"
            "[cache]\nenabled = false\nmax_entries = 0\nmax_ttl_secs = 0\n");
        EXPECT_TRUE(config);
        return *config;
    }

    EnvGuard env_;
};

const std::vector<ResolverEntry> k_file_resolvers{{"file", "http://127.0.0.1:1/dns-query"}};

TEST_F(EnvOverrides, UnsetLeavesTheFile) {
    auto config = file_config();
    apply_env_overrides(config);
    EXPECT_EQ(config.server.listen, "0.0.0.0:8080");
    EXPECT_EQ(config.upstream.strategy, "round-robin");
    EXPECT_EQ(config.upstream.resolvers, k_file_resolvers);
}

TEST_F(EnvOverrides, ReplaceValuesUnchanged) {
    ::setenv("DOH_LISTEN", "127.0.0.1:9000", 1);
    ::setenv("DOH_UPSTREAM_STRATEGY", "failover", 1);
    ::setenv("DOH_UPSTREAM_RESOLVERS", "primary=http://127.0.0.1:2/a,secondary=http://127.0.0.1:3/b", 1);
    auto config = file_config();
    apply_env_overrides(config);
    EXPECT_EQ(config.server.listen, "127.0.0.1:9000");
    EXPECT_EQ(config.dns.listen, config::ListenAddresses{"0.0.0.0:5353"});  // no variable for the DNS side
    EXPECT_EQ(*config.upstream.parse_strategy(), UpstreamStrategy::Failover);
    EXPECT_EQ(config.upstream.resolvers,
              (std::vector<ResolverEntry>{{"primary", "http://127.0.0.1:2/a"}, {"secondary", "http://127.0.0.1:3/b"}}));

    // Empty values are values: both texts become empty, untrimmed values stay
    // untrimmed; an empty resolver list is not, so the file's list stays.
    ::setenv("DOH_LISTEN", "", 1);
    ::setenv("DOH_UPSTREAM_STRATEGY", " failover", 1);
    ::setenv("DOH_UPSTREAM_RESOLVERS", "", 1);
    config = file_config();
    apply_env_overrides(config);
    EXPECT_EQ(config.server.listen, "");
    EXPECT_EQ(config.upstream.strategy, " failover");
    EXPECT_EQ(config.upstream.resolvers, k_file_resolvers);

    // Pieces without "=" yield nothing either.
    ::setenv("DOH_UPSTREAM_RESOLVERS", "http://127.0.0.1:2/a, ,", 1);
    config = file_config();
    apply_env_overrides(config);
    EXPECT_EQ(config.upstream.resolvers, k_file_resolvers);
}

TEST_F(EnvOverrides, NonUtf8ValuesAreIgnored) {
    ::setenv("DOH_LISTEN", "127.0.0.1:\xff", 1);
    ::setenv("DOH_UPSTREAM_STRATEGY", "failover\xc0\xaf", 1);
    ::setenv("DOH_UPSTREAM_RESOLVERS", "a=http://127.0.0.1:2/\xed\xa0\x80", 1);  // a surrogate
    auto config = file_config();
    apply_env_overrides(config);
    EXPECT_EQ(config.server.listen, "0.0.0.0:8080");
    EXPECT_EQ(config.upstream.strategy, "round-robin");
    EXPECT_EQ(config.upstream.resolvers, k_file_resolvers);
}

TEST(ParseResolverList, Cases) {
    using List = std::vector<ResolverEntry>;
    const std::pair<std::string, List> cases[] = {
        {"", {}},
        {",,,", {}},
        {"http://127.0.0.1:1/dns-query", {}},
        {"primary=U1,secondary=U2", {{"primary", "U1"}, {"secondary", "U2"}}},
        {"  primary = U1 ,, secondary\t=\tU2 ,", {{"primary", "U1"}, {"secondary", "U2"}}},
        {"a=http://h/q?x=1&y=2", {{"a", "http://h/q?x=1&y=2"}}},
        {"=U1", {{"", "U1"}}},
        {"primary=", {{"primary", ""}}},
        {"=", {{"", ""}}},
        {"dup=U,dup=U", {{"dup", "U"}, {"dup", "U"}}},
        {"bare, a=U", {{"a", "U"}}},
        // Every line-break and Unicode space is trimmed: U+000B, U+000C, CR,
        // LF, U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029,
        // U+202F, U+205F, U+3000.
        {"\v\f\r\n\xc2\x85\xc2\xa0"
         "a\xe1\x9a\x80=\xe2\x80\x80U\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9",
         {{"a", "U"}}},
        {"\xe2\x80\xaf"
         "b \xe2\x81\x9f=\xe3\x80\x80U2\xe3\x80\x80",
         {{"b", "U2"}}},
        // Not White_Space: zero-width space U+200B, BOM U+FEFF; a character
        // sharing a last byte with U+0085 (U+2085) is not mistaken for it.
        {"\xe2\x80\x8b"
         "a=U\xef\xbb\xbf",
         {{"\xe2\x80\x8b"
           "a",
           "U\xef\xbb\xbf"}}},
        {"a=U\xe2\x82\x85", {{"a", "U\xe2\x82\x85"}}},
        // Inner spaces stay.
        {"my resolver = http://h/a b", {{"my resolver", "http://h/a b"}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_resolver_list(text), expected) << testing::PrintToString(text);
    }
}

// The pieces without "=" are kept aside, trimmed, to be named in a WARN; the
// user information of a URL among them is cut before it reaches the log.
TEST(ParseResolverList, SkippedPiecesWithoutTheirSecrets) {
    std::vector<std::string> skipped;
    const auto list = parse_resolver_list(" https://u:p@127.0.0.1/dns-query ,, a=U, plain ,", &skipped);
    EXPECT_EQ(list, (std::vector<ResolverEntry>{{"a", "U"}}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"https://u:p@127.0.0.1/dns-query", "plain"}));

    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://u:p@h/q", "https://h/q"},
        {"https://u@h:443", "https://h:443"},
        {"https://h/q?to=a@b", "https://h/q?to=a@b"},  // an @ past the authority is no user
        {"https://a@b@h/", "https://h/"},
        {"u:p@h/q", "h/q"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [entry, shown] : cases) EXPECT_EQ(without_user_info(entry), shown) << entry;
}

}  // namespace
}  // namespace zelvane::config
