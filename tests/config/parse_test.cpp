// TOML text -> AppConfig mapping: every error text byte for byte, including
// the positioned layout, and the accepted spellings of each section.
#include "config/config.hpp"

#include "config/check.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <optional>
#include <string>

namespace zelvane::config {
namespace {

// A complete, valid document; cases splice sections into it.
constexpr const char* k_upstream = R"(
[upstream]
strategy = "round-robin"
resolvers = [{ name = "a", url = "http://127.0.0.1:1/dns-query" }]
)";
// The raw string opens with a line break and ends with one. Text appended after it starts on a
// fresh line and still belongs to [cache], and the opening blank line counts in the positions the
// error cases expect.
constexpr const char* k_cache = R"(
[cache]
enabled = false
max_entries = 0
max_ttl_secs = 0
)";
// A std::string, so that + can join the char pointers to it; cases that start with a literal wrap
// one operand in std::string for the same reason. It ends inside [server], so keys appended
// directly after it land in that table.
const std::string k_server = "[server]\nlisten = \"0.0.0.0:8080\"\n";

// One rejected document: toml is the whole input and expected the whole message. The label what
// also becomes the test's name through case_name(), so two labels must not reduce to the same
// letters and digits.
struct ErrorCase {
    const char* what;
    std::string toml;
    std::string expected;
};

// Shown by GoogleTest in place of the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

// The empty body is enough: TestWithParam supplies GetParam(), and each ErrorCase becomes a test
// of its own.
class ParseError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, ExactText) {
    const auto& c = GetParam();
    // The text goes straight to parse(), so neither a file nor the environment plays a part in the
    // result.
    auto result = AppConfig::parse(c.toml);
    ASSERT_FALSE(result) << c.what;
    // Compared as a whole string, so a shifted caret, a missing space or a different line break
    // fails the case.
    EXPECT_EQ(result.error().message(), c.expected) << c.what;
    EXPECT_TRUE(result.error().causes().empty());
}

// "empty dns table is not the default" -> "EmptyDnsTableIsNotTheDefault".
std::string case_name(std::string_view what) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so the other
    // characters are dropped and the letter after them is raised to keep the words apart.
    std::string name;
    bool word_start = true;
    for (const char c : what) {
        // The cast is needed because a plain char may be negative, and isalnum() is undefined for
        // negative values other than EOF.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            // Setting the flag again for a second separator does no harm, so a comma followed by a
            // space counts as one break: "error, not" gives "ErrorNot".
            word_start = true;
            continue;
        }
        // Only the first letter of a word is changed, so "CRLF line" becomes "CRLFLine" and
        // "listen as 8080" becomes "ListenAs8080".
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name;
}

// The five lines for a span on line `line`.
std::string at(int line, int column, const std::string& source_line, int carets, const std::string& message) {
    const std::string gutter(std::to_string(line).size() + 1, ' ');
    // The column is counted from 1 and the source text starts one space after the bar, so column
    // spaces put the first caret under the right character: column 1 gives one space, column 10
    // ten. Both counts are in characters and must not be negative, since the casts would turn a
    // negative one into a huge length.
    return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n" + gutter +
           "|\n" + std::to_string(line) + " | " + source_line + "\n" + gutter + "|" +
           std::string(static_cast<std::size_t>(column), ' ') + std::string(static_cast<std::size_t>(carets), '^') +
           "\n" + message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseError,
    testing::Values(
        // Absent keys of the document: no position to show.
        ErrorCase{"empty file", "", "missing field `server`"},
        ErrorCase{"only server", k_server, "missing field `upstream`"},
        ErrorCase{"no cache", k_server + k_upstream, "missing field `cache`"},
        ErrorCase{"comment-only file", "# nothing\n", "missing field `server`"},
        // A key missing inside a table points at that table.
        ErrorCase{"empty server header", "[server]\n" + std::string(k_upstream) + k_cache,
                  at(1, 1, "[server]", 8, "missing field `listen`")},
        ErrorCase{"empty dns table is not the default", "dns = {}\n" + k_server + k_upstream + k_cache,
                  at(1, 7, "dns = {}", 2, "missing field `listen`")},
        ErrorCase{"dotted keys without the required one", "server.port = 8080\n" + std::string(k_upstream) + k_cache,
                  at(1, 1, "server.port = 8080", 6, "missing field `listen`")},
        ErrorCase{"resolver entry without url",
                  k_server + "[[upstream.resolvers]]\nname = \"a\"\n[upstream]\nstrategy = \"failover\"\n" + k_cache,
                  at(3, 1, "[[upstream.resolvers]]", 22, "missing field `url`")},
        ErrorCase{"upstream made only by an array-of-tables header",
                  k_server + "[[upstream.resolvers]]\nname = \"a\"\nurl = \"u\"\n" + k_cache,
                  at(3, 1, "[[upstream.resolvers]]", 22, "missing field `strategy`")},
        // Wrong types, positioned at the value.
        ErrorCase{"listen as 8080", "[server]\nlisten = 8080 # port\n" + std::string(k_upstream) + k_cache,
                  at(2, 10, "listen = 8080 # port", 4, "invalid type: integer `8080`, expected a string")},
        ErrorCase{"upstream as a string", "upstream = \"https://x\"\n" + k_server + k_cache,
                  at(1, 12, "upstream = \"https://x\"", 11,
                     "invalid type: string \"https://x\", expected struct UpstreamConfig")},
        ErrorCase{"type error comes before the missing sections", "server = 5\n",
                  at(1, 10, "server = 5", 1, "invalid type: integer `5`, expected struct ServerConfig")},
        ErrorCase{"resolvers as a table",
                  k_server + "[upstream]\nstrategy = \"x\"\n[upstream.resolvers]\nname = \"a\"\n" + k_cache,
                  at(5, 1, "[upstream.resolvers]", 20, "invalid type: map, expected a sequence")},
        ErrorCase{"resolver entry as a string",
                  k_server + "[upstream]\nstrategy = \"x\"\nresolvers = [\n  \"a=b\",\n]\n" + k_cache,
                  at(6, 3, "  \"a=b\",", 5, "invalid type: string \"a=b\", expected struct ResolverEntry")},
        ErrorCase{"enabled as a quoted string", k_server + k_upstream + "[cache]\nenabled = \"a\\\"b\"\n",
                  at(8, 11, "enabled = \"a\\\"b\"", 6, "invalid type: string \"a\\\"b\", expected a boolean")},
        ErrorCase{"listen as a boolean", "[server]\nlisten = true\n",
                  at(2, 10, "listen = true", 4, "invalid type: boolean `true`, expected a string")},
        ErrorCase{"listen as an inline table", "server = { listen = { host = \"h\" } }\n",
                  at(1, 21, "server = { listen = { host = \"h\" } }", 14, "invalid type: map, expected a string")},
        ErrorCase{"listen as an array", "[server]\nlisten = [\"a\",\n  \"b\"]\n",
                  at(2, 10, "listen = [\"a\",", 5, "invalid type: sequence, expected a string")},
        ErrorCase{"listen as a date", "[server]\nlisten = 1979-05-27\n",
                  at(2, 10, "listen = 1979-05-27", 10, "invalid type: datetime `1979-05-27`, expected a string")},
        ErrorCase{"array of tables for a section", "[[server]]\nlisten = \"a\"\n",
                  at(1, 1, "[[server]]", 10, "invalid type: map, expected a string")},
        // The unsigned integers.
        ErrorCase{"negative max_entries", k_server + k_upstream + "[cache]\nenabled = true\nmax_entries = -1\n",
                  at(9, 15, "max_entries = -1", 2, "invalid value: integer `-1`, expected u64")},
        ErrorCase{"fractional max_entries", k_server + k_upstream + "[cache]\nmax_entries = 1.5\n",
                  at(8, 15, "max_entries = 1.5", 3, "invalid type: floating point `1.5`, expected u64")},
        ErrorCase{"integral float max_ttl_secs", k_server + k_upstream + "[cache]\nmax_ttl_secs = 2e3\n",
                  at(8, 16, "max_ttl_secs = 2e3", 3, "invalid type: floating point `2000.0`, expected u64")},
        ErrorCase{"string max_ttl_secs", "cache = { max_ttl_secs = '7' }\n" + k_server + k_upstream,
                  at(1, 26, "cache = { max_ttl_secs = '7' }", 3, "invalid type: string \"7\", expected u64")},
        // Array forms of the wrong length, positioned at the array.
        ErrorCase{
            "one-element resolver entry", k_server + "[upstream]\nstrategy = \"x\"\nresolvers = [[\"a\"]]\n" + k_cache,
            at(5, 14, "resolvers = [[\"a\"]]", 5, "invalid length 1, expected struct ResolverEntry with 2 elements")},
        ErrorCase{"three-element resolver entry",
                  k_server + "[upstream]\nstrategy = \"x\"\nresolvers = [[\"a\", \"u\", \"v\"]]\n" + k_cache,
                  at(5, 14, "resolvers = [[\"a\", \"u\", \"v\"]]", 15,
                     "invalid length 3, expected struct ResolverEntry with 2 elements")},
        ErrorCase{"empty server array", "server = []\n",
                  at(1, 10, "server = []", 2, "invalid length 0, expected struct ServerConfig with 6 elements")},
        ErrorCase{"short cache array", "cache = [true, 1]\n" + k_server + k_upstream,
                  at(1, 9, "cache = [true, 1]", 9, "invalid length 2, expected struct CacheConfig with 6 elements")},
        ErrorCase{"health as a string",
                  k_server + "[upstream]\nstrategy = \"x\"\nresolvers = []\nhealth = \"yes\"\n" + k_cache,
                  at(6, 10, "health = \"yes\"", 5, "invalid type: string \"yes\", expected a boolean")},
        ErrorCase{"hedge as an integer",
                  k_server + "[upstream]\nstrategy = \"x\"\nresolvers = []\nhedge = 1\n" + k_cache,
                  at(6, 9, "hedge = 1", 1, "invalid type: integer `1`, expected a boolean")},
        ErrorCase{"upstream array without its required fields", "upstream = [[]]\n" + k_server + k_cache,
                  at(1, 12, "upstream = [[]]", 4, "invalid length 1, expected struct UpstreamConfig with 4 elements")},
        ErrorCase{"a bad element is reported before the length", "cache = [true, -3]\n" + k_server + k_upstream,
                  at(1, 16, "cache = [true, -3]", 2, "invalid value: integer `-3`, expected u64")},
        ErrorCase{"type error inside an array-form section", "server = [8080]\n",
                  at(1, 11, "server = [8080]", 4, "invalid type: integer `8080`, expected a string")},
        // Keys are read in the order the file gives them, whatever the order
        // of the record.
        // (Neither the declared order nor the alphabetical one would pick these.)
        ErrorCase{"first bad section in file order", "[upstream]\nstrategy = 1\n[dns]\nlisten = 2\n",
                  at(2, 12, "strategy = 1", 1, "invalid type: integer `1`, expected a string")},
        ErrorCase{
            "first bad key in file order", "cache = { max_ttl_secs = -1, enabled = 1 }\n",
            at(1, 26, "cache = { max_ttl_secs = -1, enabled = 1 }", 2, "invalid value: integer `-1`, expected u64")},
        // Columns count characters, not bytes.
        ErrorCase{
            "column after multi-byte characters", "server = { note = \"ü€\", listen = 5 }\n",
            at(1, 34, "server = { note = \"ü€\", listen = 5 }", 1, "invalid type: integer `5`, expected a string")},
        ErrorCase{"carets cover a multi-byte value in characters", "\n\n[server]\nlisten = [\"ü€\"]\n",
                  at(4, 10, "listen = [\"ü€\"]", 6, "invalid type: sequence, expected a string")},
        // The DNS side takes one address or several; the allow list a list.
        ErrorCase{
            "dns listen as an integer", "[dns]\nlisten = 53\n",
            at(2, 10, "listen = 53", 2, "invalid type: integer `53`, expected a string or a sequence of strings")},
        ErrorCase{"dns listen as an empty array", "[dns]\nlisten = []\n",
                  at(2, 10, "listen = []", 2, "invalid length 0, expected at least one listen address")},
        ErrorCase{"dns listen with a port number among the addresses", "[dns]\nlisten = [\"127.0.0.1:53\", 53]\n",
                  at(2, 27, "listen = [\"127.0.0.1:53\", 53]", 2, "invalid type: integer `53`, expected a string")},
        ErrorCase{"allow as one text", "[server]\nlisten = \"x\"\nallow = \"10.0.0.0/8\"\n",
                  at(3, 9, "allow = \"10.0.0.0/8\"", 12,
                     "invalid type: string \"10.0.0.0/8\", expected a sequence of strings")},
        // Two-digit line numbers widen the gutter.
        ErrorCase{"gutter for line 10", "\n\n\n\n\n\n\n\n\nserver = 1\n",
                  at(10, 10, "server = 1", 1, "invalid type: integer `1`, expected struct ServerConfig")},
        // Syntax errors: the reader's own complaint at its position.
        ErrorCase{"unclosed header", "[server\nlisten = \"x\"\n",
                  at(1, 8, "[server", 1, "Error while parsing table header: expected ']', saw '\\n'")},
        ErrorCase{"header starting with a non-key character is a syntax error, not a crash", "[+a]\n",
                  at(1, 2, "[+a]", 1,
                     "Error while parsing key: expected bare key starting character or string delimiter, "
                     "saw '+'")},
        ErrorCase{"a letter where whitespace may stand is a syntax error", "[server]\nlisten = \"x\" ü\n",
                  at(2, 14, "listen = \"x\" ü", 1,
                     "Error while parsing key-value pair: expected a comment or whitespace, saw 'ü'")},
        ErrorCase{"duplicate key", "[server]\nlisten = \"a\"\nlisten = \"b\"\n",
                  at(3, 10, "listen = \"b\"", 1,
                     "Error while parsing key-value pair: cannot redefine existing string 'listen'")},
        ErrorCase{"value missing at end of file", "[server]\nlisten = ",
                  at(2, 10, "listen = ", 1, "Error while parsing key-value pair: encountered end-of-file")},
        ErrorCase{"a byte order mark is neither counted nor shown", "\xEF\xBB\xBFserver = 1\n",
                  at(1, 10, "server = 1", 1, "invalid type: integer `1`, expected struct ServerConfig")},
        ErrorCase{"CRLF line is shown without its carriage return", "[server]\r\nlisten = 1\r\n",
                  at(2, 10, "listen = 1", 1, "invalid type: integer `1`, expected a string")}),
    [](const testing::TestParamInfo<ErrorCase>& p) { return case_name(p.param.what); });

// The documents below spell the same configuration in different ways, so one set of expectations
// serves them all. A new case must therefore carry the same values.
TEST(Parse, AcceptedSpellings) {
    struct Ok {
        const char* what;
        std::string toml;
    };
    // The pair is compared as an ordered list, so a document must give "a" before "b". Within an
    // entry the order of the keys is free: the first case writes b's url ahead of its name.
    const ResolverEntry a{"a", "http://127.0.0.1:1/dns-query"};
    const ResolverEntry b{"b", "http://127.0.0.1:2/q?x=1"};
    // The largest signed 64-bit number, which is as far as a TOML integer has to reach, shows that
    // the limit arrives without loss in the unsigned field. The text ends inside [cache], so the
    // last case can add an unknown key to that table.
    const std::string cache = "[cache]\nenabled = true\nmax_entries = 9223372036854775807\nmax_ttl_secs = 0\n";
    // In the array forms the position decides the field: upstream takes its resolvers before its
    // strategy, and the optional fields at the end may be left out. In the last case "Listen" is
    // an unknown key beside "listen", as keys are case-sensitive, and the odd types of unknown
    // keys raise no error.
    const Ok cases[] = {
        {"standard tables and an inline array of inline tables",
         k_server +
             "[upstream]\nstrategy = \"failover\"\nresolvers = [{ name = \"a\", url = "
             "\"http://127.0.0.1:1/dns-query\" }, { url = 'http://127.0.0.1:2/q?x=1', name = 'b' }]\n" +
             cache},
        {"arrays of tables", k_server +
                                 "[[upstream.resolvers]]\nname = \"a\"\nurl = \"http://127.0.0.1:1/dns-query\"\n"
                                 "[[upstream.resolvers]]\nname = \"b\"\nurl = \"http://127.0.0.1:2/q?x=1\"\n"
                                 "[upstream]\nstrategy = \"failover\"\n" +
                                 cache},
        {"dotted keys everywhere",
         "server.listen = \"0.0.0.0:8080\"\nupstream.strategy = \"failover\"\n"
         "upstream.resolvers = [[\"a\", \"http://127.0.0.1:1/dns-query\"], [\"b\", \"http://127.0.0.1:2/q?x=1\"]]\n"
         "cache.enabled = true\ncache.max_entries = 9223372036854775807\ncache.max_ttl_secs = 0\n"},
        {"array forms of every section",
         "server = [\"0.0.0.0:8080\"]\n"
         "upstream = [[[\"a\", \"http://127.0.0.1:1/dns-query\"], { name = \"b\", url = \"http://127.0.0.1:2/q?x=1\" "
         "}], \"failover\"]\ncache = [true, 9223372036854775807, 0]\n"},
        {"unknown keys and sections at every level are never examined",
         "[server]\nlisten = \"0.0.0.0:8080\"\nport = 1979-05-27\nListen = 5\n[metrics]\nx = [1, \"mixed\"]\n"
         "[upstream]\nstrategy = \"failover\"\nextra = { deep = -1 }\n"
         "resolvers = [{ name = \"a\", url = \"http://127.0.0.1:1/dns-query\", weight = -1.5 }, "
         "[\"b\", \"http://127.0.0.1:2/q?x=1\"]]\n" +
             cache + "max_size = -7\n"},
    };
    for (const auto& c : cases) {
        auto result = AppConfig::parse(c.toml);
        // The streamed error text is evaluated only when the assertion fails, so error() is not
        // called on a good result. A failure here leaves the whole test, and the remaining cases
        // do not run.
        ASSERT_TRUE(result) << c.what << ": " << result.error().message();
        const auto& config = *result;
        EXPECT_EQ(config.server.listen, "0.0.0.0:8080") << c.what;
        EXPECT_EQ(config.dns.listen, config::ListenAddresses{"0.0.0.0:5353"}) << c.what;  // dns absent: its default
        EXPECT_EQ(config.upstream.strategy, "failover") << c.what;
        EXPECT_EQ(config.upstream.resolvers, (std::vector<ResolverEntry>{a, b})) << c.what;
        EXPECT_TRUE(config.cache.enabled) << c.what;
        EXPECT_EQ(config.cache.max_entries, 9223372036854775807ULL) << c.what;
        EXPECT_EQ(config.cache.max_ttl_secs, 0U) << c.what;
    }
}

// The resolver health and hedging switches are optional: absent, both off.
TEST(Parse, HealthAndHedgeKeys) {
    // Both sections are given here without the two switches, so the values checked are the
    // defaults and not something read from the text.
    auto absent = AppConfig::parse(k_server + k_upstream + k_cache);
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(absent->upstream.health);
    EXPECT_FALSE(absent->upstream.hedge);
    struct Case {
        const char* what;
        std::string upstream;
        bool health, hedge;
    };
    // The array form is positional: resolvers, strategy, health, hedge. To set hedge there, health
    // has to be written too, which is why the fourth field follows an explicit false. The strategy
    // 's' is no known name, but parsing does not look at that.
    const Case cases[] = {
        {"both on", "[upstream]\nstrategy = 's'\nresolvers = []\nhealth = true\nhedge = true\n", true, true},
        {"health only", "upstream = { strategy = 's', resolvers = [], health = true }\n", true, false},
        {"hedge alone, health off", "[upstream]\nhedge = true\nhealth = false\nstrategy = 's'\nresolvers = []\n", false,
         true},
        {"array form with and without them", "upstream = [[], 's', false, true]\n", false, true},
        {"array form of the two required fields", "upstream = [[], 's']\n", false, false},
    };
    for (const Case& c : cases) {
        // The upstream text must come first: "upstream = ..." is a top-level key, and after a
        // [server] header TOML would read it as a key of that table.
        auto r = AppConfig::parse(c.upstream + k_server + k_cache);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->upstream.health, c.health) << c.what;
        EXPECT_EQ(r->upstream.hedge, c.hedge) << c.what;
        // Checked in each case to show that the switches did not shift or replace a required
        // field.
        EXPECT_EQ(r->upstream.strategy, "s") << c.what;
    }
}

// The client budgets and the cache's byte bound are optional: 256
// connections a client, no rate limit, 1 KiB per entry.
TEST(Parse, ClientBudgetAndCacheByteKeys) {
    struct Case {
        const char* what;
        std::string server;
        std::string cache;
        std::uint64_t per_client;
        std::uint64_t rate;
        std::uint64_t bytes;
    };
    // Ends with a line break and with [cache] still open, so that max_bytes can be added to it.
    const std::string cache_head = "[cache]\nenabled = true\nmax_entries = 10000\nmax_ttl_secs = 2\n";
    // Without max_bytes the budget follows from max_entries: 10000 entries at 1024 bytes make
    // 10240000. A written 0 is kept as 0 and does not fall back to that product.
    const Case cases[] = {
        {"absent", k_server, cache_head, 256, 0, 10'240'000},
        {"set", k_server + "max_connections_per_client = 8\nrate_limit = 50\n", cache_head + "max_bytes = 1048576\n", 8,
         50, 1'048'576},
        {"no per-client cap, no limit", k_server + "max_connections_per_client = 0\nrate_limit = 0\n",
         cache_head + "max_bytes = 0\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The server text goes first with its extra keys at the end, so they are still inside
        // [server] when the [cache] header follows.
        auto r = AppConfig::parse(c.server + c.cache + k_upstream);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->server.max_connections_per_client, c.per_client) << c.what;
        EXPECT_EQ(r->server.rate_limit, c.rate) << c.what;
        // Read through byte_budget() rather than from max_bytes, because the default depends on
        // another key.
        EXPECT_EQ(r->cache.byte_budget(), c.bytes) << c.what;
    }
    // The extra line falls inside [server]. Only the failure is checked here; the exact text for a
    // negative integer is covered by the error cases.
    auto bad = AppConfig::parse(k_server + "rate_limit = -1\n" + cache_head + k_upstream);
    EXPECT_FALSE(bad);
}

// stale_secs and prefetch are optional: absent, a day and on.
TEST(Parse, StaleSecsAndPrefetchKeys) {
    struct Case {
        const char* what;
        std::string cache;
        std::uint64_t stale_secs;
        bool prefetch;
    };
    // The default of 86400 is 24 hours of 3600 seconds. In the array form stale_secs and prefetch
    // are the fourth and fifth elements, after the three required ones, so an array of three
    // leaves both at their defaults.
    const Case cases[] = {
        {"absent", k_cache, 86'400, true},
        {"both set", "[cache]\nenabled = true\nmax_entries = 1\nmax_ttl_secs = 2\nstale_secs = 0\nprefetch = false\n",
         0, false},
        {"array form with them", "cache = [true, 1, 2, 30, false]\n", 30, false},
        {"array form without them", "cache = [true, 1, 2]\n", 86'400, true},
    };
    for (const Case& c : cases) {
        // The cache text leads because its array form is a top-level key, which has to stand
        // before the first table header.
        auto r = AppConfig::parse(c.cache + k_server + k_upstream);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->cache.stale_secs, c.stale_secs) << c.what;
        EXPECT_EQ(r->cache.prefetch, c.prefetch) << c.what;
    }
    // An integer is not taken as a boolean, not even 1. The faulty line stands last in the
    // document, after sections that are valid.
    auto bad = AppConfig::parse(k_server + k_upstream +
                                "[cache]\nenabled = true\nmax_entries = 1\nmax_ttl_secs = 2\n"
                                "prefetch = 1\n");
    ASSERT_FALSE(bad);
    // A search for the reason alone, so this test does not depend on the line and column in front
    // of it.
    EXPECT_NE(bad.error().message().find("invalid type: integer `1`, expected a boolean"), std::string::npos)
        << bad.error().message();
}

// The metrics section is optional, and so is its one key: either absent, no
// metrics listener.
TEST(Parse, MetricsListen) {
    const struct {
        const char* what;
        std::string section;
        // Optional, so that an absent listener can be told from one whose text is empty.
        std::optional<std::string> listen;
    } cases[] = {
        {"no section", "", std::nullopt},
        {"empty section", "[metrics]\n", std::nullopt},
        {"listen", "[metrics]\nlisten = \"127.0.0.1:9153\"\n", "127.0.0.1:9153"},
        {"inline table", "metrics = { listen = \"[::1]:9153\" }\n", "[::1]:9153"},
    };
    for (const auto& c : cases) {
        // The section goes first so that the inline-table form stays at the top level. After the
        // bare "[metrics]" header the [server] header follows at once, which leaves the section
        // empty.
        auto r = AppConfig::parse(c.section + k_server + k_upstream + k_cache);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        // Both sides are optionals, so this compares presence as well as text.
        EXPECT_EQ(r->metrics.listen, c.listen) << c.what;
    }
    // Here the section can come last, as it brings its own header. An optional key that is present
    // must still have the right type.
    auto wrong = AppConfig::parse(k_server + k_upstream + k_cache + "[metrics]\nlisten = 9153\n");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("invalid type: integer `9153`, expected a string"), std::string::npos)
        << wrong.error().message();
}

TEST(Parse, TextsAreTakenAsWritten) {
    // Nothing is trimmed or validated: empty texts, an empty resolver list,
    // an unknown strategy, odd characters all load.
    auto result = AppConfig::parse(
        "server = { listen = \"\" }\ndns = { listen = ' [::1]:53 ' }\n"
        "upstream = { strategy = \"random\", resolvers = [] }\n"
        "cache = { enabled = false, max_entries = 0, max_ttl_secs = 1 }\n"
        "[upstream2]\n");
    // The unknown strategy and the stray [upstream2] section do not stop the mapping. Values are
    // judged later, by check(), so a successful parse does not mean that the configuration can be
    // used.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->server.listen, "");
    // The spaces around the address survive; code that uses a listen text cannot count on parse()
    // having trimmed it.
    EXPECT_EQ(result->dns.listen, config::ListenAddresses{" [::1]:53 "});
    EXPECT_EQ(result->upstream.strategy, "random");
    EXPECT_TRUE(result->upstream.resolvers.empty());
    EXPECT_EQ(result->cache.max_ttl_secs, 1U);

    // Inner tabs and non-ASCII characters must come through a multi-line string unchanged, and the
    // literal-quoted empty texts must be accepted like double-quoted ones.
    auto multiline = AppConfig::parse(
        "[server]\nlisten = \"\"\"\nü\t€\"\"\"\n[upstream]\nstrategy = ''\nresolvers = [['', '']]\n"
        "[cache]\nenabled = false\nmax_entries = 0\nmax_ttl_secs = 0\n");
    ASSERT_TRUE(multiline) << multiline.error().message();
    EXPECT_EQ(multiline->server.listen, "ü\t€");  // the newline after """ is not part of the text
    // One entry made of two empty texts is still an entry, unlike the empty resolver list above.
    EXPECT_EQ(multiline->upstream.resolvers, (std::vector<ResolverEntry>{{"", ""}}));
}

// Several DNS listen addresses in order, and the allow list as written (its
// networks are checked after the mapping); absent, no list at all.
TEST(Parse, ListenArrayAndAllowList) {
    // The same key that takes one text elsewhere takes an array here; both forms end up in the
    // same ListenAddresses type.
    auto both = AppConfig::parse(
        "[server]\nlisten = \"x\"\nallow = [\"10.0.0.0/8\", \"::1\"]\n[dns]\nlisten = [\"127.0.0.1:53\", "
        "\"[::1]:53\"]\n"
        "[upstream]\nstrategy = \"x\"\nresolvers = []\n[cache]\nenabled = false\nmax_entries = 0\nmax_ttl_secs = 0\n");
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(both->dns.listen, (ListenAddresses{"127.0.0.1:53", "[::1]:53"}));
    // The entries stay plain texts at this stage: "::1" has not been given a prefix length.
    EXPECT_EQ(both->server.allow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));

    // The std::string is needed because two char pointers cannot be added. The inline table comes
    // first, as a top-level key must.
    auto empty = AppConfig::parse(std::string{"server = { listen = 'x', allow = [] }\n"} + k_upstream + k_cache);
    ASSERT_TRUE(empty) << empty.error().message();
    // An empty list that was written out is present and has no entries. It must stay distinct from
    // an absent one, checked next, because check() treats absence as its own case.
    EXPECT_EQ(empty->server.allow, std::vector<std::string>{});

    auto absent = AppConfig::parse(k_server + k_upstream + k_cache);
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_EQ(absent->server.allow, std::nullopt);
}

// parse_strategy() reads only the text in strategy, so a default-made UpstreamConfig is enough and
// no document is parsed.
TEST(ParseStrategy, ExactNamesOnly) {
    UpstreamConfig u;
    u.strategy = "round-robin";
    // Checked before the value is taken in the next line, since a failed result holds no value to
    // dereference.
    ASSERT_TRUE(u.parse_strategy());
    EXPECT_EQ(*u.parse_strategy(), UpstreamStrategy::RoundRobin);
    u.strategy = "failover";
    ASSERT_TRUE(u.parse_strategy());
    EXPECT_EQ(*u.parse_strategy(), UpstreamStrategy::Failover);

    // The match is exact: a capital letter, a leading space, a missing hyphen or a trailing line
    // break is enough for a refusal. The message quotes the text in escaped form, so the raw
    // string for "failover\n" expects a backslash and an n, not a real line break.
    const std::pair<const char*, const char*> rejects[] = {
        {"random", R"(unknown upstream strategy: "random" (expected "round-robin" or "failover"))"},
        {"Round-Robin", R"(unknown upstream strategy: "Round-Robin" (expected "round-robin" or "failover"))"},
        {" round-robin", R"(unknown upstream strategy: " round-robin" (expected "round-robin" or "failover"))"},
        {"roundrobin", R"(unknown upstream strategy: "roundrobin" (expected "round-robin" or "failover"))"},
        {"failover\n", R"(unknown upstream strategy: "failover\n" (expected "round-robin" or "failover"))"},
        {"", R"(unknown upstream strategy: "" (expected "round-robin" or "failover"))"},
    };
    for (const auto& [text, message] : rejects) {
        // The same record is used again; each pass overwrites the text, and the result is worked
        // out from it anew.
        u.strategy = text;
        auto result = u.parse_strategy();
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message(), message);
        EXPECT_TRUE(result.error().causes().empty());
    }
}

// The TLS keys are read as given and checked together: both or neither, and
// a DoT listener only with the pair.
TEST(CheckTls, PairsAndTheDotListener) {
    const struct {
        const char* what;
        std::string sections;
        // The two parts are joined with a bar so that one string can state both.
        std::string error;  // top message and its one cause; empty: accepted
    } cases[] = {
        {"neither", "", ""},
        {"both", "tls_certificate = \"/c.pem\"\ntls_private_key = \"/k.pem\"\n", ""},
        {"both and dot", "tls_certificate = \"c\"\ntls_private_key = \"k\"\n[dot]\nlisten = \"127.0.0.1:853\"\n", ""},
        {"empty dot section", "[dot]\n", ""},
        {"certificate alone", "tls_certificate = \"/c.pem\"\n",
         "cannot use tls_certificate /c.pem|tls_private_key is not set in [server]"},
        {"key alone", "tls_private_key = \"/k.pem\"\n",
         "cannot use tls_private_key /k.pem|tls_certificate is not set in [server]"},
        {"dot without the pair", "[dot]\nlisten = \"127.0.0.1:853\"\n",
         "cannot use [dot] listen 127.0.0.1:853|DNS over TLS needs tls_certificate and tls_private_key in [server]"},
    };
    for (const auto& c : cases) {
        // k_server comes last so that the added TLS keys fall inside [server]; a case that needs
        // [dot] opens it after them. With another order the keys would land in the wrong table and
        // be passed over as unknown.
        auto parsed = AppConfig::parse(k_upstream + std::string{k_cache} + k_server + c.sections);
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message();
        // The mapping accepts half a pair, as the ASSERT above requires; whether the keys fit
        // together is decided only by this second step.
        const auto checked = parsed->check_tls();
        if (c.error.empty()) {
            // Accepted cases end here, as there is no error to read from a good result.
            EXPECT_TRUE(checked) << c.what;
            continue;
        }
        ASSERT_FALSE(checked) << c.what;
        // Checked with ASSERT because the next line reads the first cause, which must exist.
        ASSERT_EQ(checked.error().causes().size(), 1u) << c.what;
        EXPECT_EQ(checked.error().message() + "|" + checked.error().causes()[0], c.error) << c.what;
    }
    // A wrong type is caught while mapping, before check_tls() could run.
    auto typed = AppConfig::parse(k_server + "tls_certificate = 1\n" + k_upstream + k_cache);
    ASSERT_FALSE(typed);
    EXPECT_NE(typed.error().message().find("invalid type: integer `1`, expected a string"), std::string::npos);
}

// What the checks fill in: the strategy and the allow list parsed, the
// allow list absent when the file has none (the access module's default).
TEST(Check, FillsTheParsedValues) {
    // Not const, because check() writes the parsed strategy and networks into the record it is
    // given.
    auto parsed = AppConfig::parse(
        "[server]\nlisten = \"x\"\nallow = [\"10.1.2.3/8\", \"::1\"]\n"
        "[upstream]\nstrategy = \"failover\"\nresolvers = []\n" +
        std::string{k_cache});
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The return value is the refusal, so an empty optional means that the values were accepted.
    EXPECT_FALSE(check(*parsed).has_value());
    // selection is the parsed form of the strategy text; the text itself stays in its own field.
    EXPECT_EQ(parsed->upstream.selection, UpstreamStrategy::Failover);
    ASSERT_TRUE(parsed->server.allow_networks);
    // ASSERT rather than EXPECT, since the lines below index both elements.
    ASSERT_EQ(parsed->server.allow_networks->size(), 2u);
    // The address is kept as written: a /8 leaves the last three octets in place instead of
    // clearing them to 10.0.0.0.
    EXPECT_EQ((*parsed->server.allow_networks)[0].address.to_string(), "10.1.2.3");
    EXPECT_EQ((*parsed->server.allow_networks)[0].prefix_length, 8u);
    EXPECT_EQ((*parsed->server.allow_networks)[1].address.to_string(), "::1");
    // An entry without a slash stands for one address, so it gets the full length, which is 128
    // bits for IPv6.
    EXPECT_EQ((*parsed->server.allow_networks)[1].prefix_length, 128u);

    // k_server has no allow key, so nothing was written that could be parsed into networks.
    auto absent = AppConfig::parse(k_server + k_upstream + k_cache);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(check(*absent).has_value());
    EXPECT_EQ(absent->upstream.selection, UpstreamStrategy::RoundRobin);
    // Left absent rather than filled with an empty list, so that a later reader can tell "not
    // configured" from "no network".
    EXPECT_EQ(absent->server.allow_networks, std::nullopt);
}

// The first refusal in check order, with the check's own text; a bad
// network is named as written.
TEST(Check, RefusesTheFirstBadValue) {
    using Check = Refusal::Check;
    // Ends with [server] still open, so the keys passed in belong to that table; the caller adds
    // the upstream section after it.
    const auto server = [](const std::string& keys) { return "[server]\nlisten = \"x\"\n" + keys; };
    // The first network is valid on purpose: the refusal must come from the second entry and name
    // that one, which shows that the check goes through the list and does not stop at its first
    // element.
    const auto allow = [&](const std::string& network) {
        return server("allow = [\"127.0.0.0/8\", \"" + network + "\"]\n") + k_upstream;
    };
    // Stands in for k_upstream in the cases where the strategy itself has to be refused.
    const std::string random = "[upstream]\nstrategy = \"random\"\nresolvers = []\n";
    // The address family decides the range in the message: /33 is too long for IPv4 and /129 for
    // IPv6. An empty prefix, a tail after the digits and a minus sign get the same text as a
    // number out of range. The last two cases hold two bad values each and pin the order:
    // strategy, then TLS keys, then allow list.
    const struct {
        const char* what;
        std::string toml;
        Check check;
        std::string message;
    } cases[] = {
        {"unknown strategy", server("") + random, Check::Strategy,
         R"(unknown upstream strategy: "random" (expected "round-robin" or "failover"))"},
        {"certificate alone", server("tls_certificate = \"/c.pem\"\n") + k_upstream, Check::TlsKeys,
         "cannot use tls_certificate /c.pem"},
        {"prefix past 32", allow("10.0.0.0/33"), Check::Allow,
         R"(invalid network "10.0.0.0/33" in the allow list: the prefix length is not 0 to 32)"},
        {"prefix past 128", allow("::/129"), Check::Allow,
         R"(invalid network "::/129" in the allow list: the prefix length is not 0 to 128)"},
        {"empty prefix", allow("10.0.0.0/"), Check::Allow,
         R"(invalid network "10.0.0.0/" in the allow list: the prefix length is not 0 to 32)"},
        {"prefix with a tail", allow("10.0.0.0/8x"), Check::Allow,
         R"(invalid network "10.0.0.0/8x" in the allow list: the prefix length is not 0 to 32)"},
        {"negative prefix", allow("10.0.0.0/-1"), Check::Allow,
         R"(invalid network "10.0.0.0/-1" in the allow list: the prefix length is not 0 to 32)"},
        {"a host name", allow("localhost"), Check::Allow,
         R"(invalid network "localhost" in the allow list: not an IPv4 or IPv6 address)"},
        {"three octets", allow("10.0.0/8"), Check::Allow,
         R"(invalid network "10.0.0/8" in the allow list: not an IPv4 or IPv6 address)"},
        {"empty text", allow(""), Check::Allow, R"(invalid network "" in the allow list: not an IPv4 or IPv6 address)"},
        {"strategy before the allow list", server("allow = [\"x\"]\n") + random, Check::Strategy,
         R"(unknown upstream strategy: "random" (expected "round-robin" or "failover"))"},
        {"TLS keys before the allow list", server("allow = [\"x\"]\ntls_private_key = \"/k.pem\"\n") + k_upstream,
         Check::TlsKeys, "cannot use tls_private_key /k.pem"},
    };
    for (const auto& c : cases) {
        auto parsed = AppConfig::parse(c.toml + k_cache);
        // These documents are all well formed, so a failure at this point means that the case is
        // wrong, not the check.
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message();
        const auto refusal = check(*parsed);
        // The optional must hold a refusal before its fields are read below.
        ASSERT_TRUE(refusal) << c.what;
        // The kind is compared as well as the text, since callers can tell from it which check
        // stopped the load.
        EXPECT_EQ(refusal->check, c.check) << c.what;
        // Only the top message is compared; the cause that goes with a half-set TLS pair is
        // covered by the CheckTls test.
        EXPECT_EQ(refusal->error.message(), c.message) << c.what;
    }
}

}  // namespace
}  // namespace zelvane::config
