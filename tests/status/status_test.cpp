// The status page's pure parts: the resolver states read back from the
// exposition, their dating, and the snapshot's JSON.
#include "status/status.hpp"
#include "status/resolver_states.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane::status {
namespace {

// Whole vectors are compared, so order and absent entries count too. A resolver's state is the
// label of its series with value 1; series at 0 yield nothing. In the second case six series give
// two entries, and the unrelated last line, which has no line feed, is passed over.
TEST(ResolverStates, ReadBackFromTheExposition) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<ResolverState> want;
    };
    const std::vector<Case> cases{
        {"no health: no family", "zelvane_upstream_exchanges_total{resolver=\"a\",outcome=\"answered\"} 1\n", {}},
        {"the series set to 1, in order",
         "# TYPE zelvane_upstream_resolver_state gauge\n"
         "zelvane_upstream_resolver_state{resolver=\"a\",state=\"up\"} 0\n"
         "zelvane_upstream_resolver_state{resolver=\"a\",state=\"down\"} 1\n"
         "zelvane_upstream_resolver_state{resolver=\"a\",state=\"degraded\"} 0\n"
         "zelvane_upstream_resolver_state{resolver=\"b\",state=\"up\"} 1\n"
         "zelvane_upstream_resolver_state{resolver=\"b\",state=\"down\"} 0\n"
         "zelvane_upstream_resolver_state{resolver=\"b\",state=\"degraded\"} 0\n"
         "process_open_fds 12",
         {{"a", "down"}, {"b", "up"}}},
        // A name may hold quotes, backslashes, commas, "} 1" and "=\"".
        {"escaped names",
         "zelvane_upstream_resolver_state{resolver=\"x \\\"q\\\" \\\\ ,state=\\\"down\\\"} 1\",state=\"degraded\"} 1\n"
         "zelvane_upstream_resolver_state{resolver=\"line\\nfeed\",state=\"up\"} 1\n",
         {{"x \"q\" \\ ,state=\"down\"} 1", "degraded"}, {"line\nfeed", "up"}}},
        {"a value of 10 is not 1", "zelvane_upstream_resolver_state{resolver=\"a\",state=\"down\"} 10\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_resolver_states(c.text), c.want) << c.name;
}

// The history starts at 100. Each reading replaces the list: an entry keeps its date while its
// state stays the same, and otherwise takes the time of the reading.
TEST(ResolverStates, AChangeIsDatedWhenFirstSeen) {
    StateHistory history{100};
    const auto states = [&] {
        std::string out;
        for (const auto& r : history.resolvers()) {
            out += r.name + ":" + r.state + "@" + std::to_string(static_cast<int>(r.since)) + " ";
        }
        return out;
    };
    history.observe({{"a", "up"}, {"b", "down"}}, 105);
    EXPECT_EQ(states(), "a:up@100 b:down@100 ") << "the first reading: since the start";
    // Only "b" changes, so its date moves from 100 to 110 while "a" keeps 100.
    history.observe({{"a", "up"}, {"b", "up"}}, 110);
    EXPECT_EQ(states(), "a:up@100 b:up@110 ");
    history.observe({{"a", "up"}, {"b", "up"}}, 120);
    EXPECT_EQ(states(), "a:up@100 b:up@110 ") << "unchanged";
    // A reload took "a" away and added "c".
    history.observe({{"b", "up"}, {"c", "up"}}, 130);
    // "c" gets 130, not 100: the start time dates the first reading only.
    EXPECT_EQ(states(), "b:up@110 c:up@130 ");
    // Health turned off, and on again.
    history.observe({}, 140);
    EXPECT_EQ(states(), "");
    // The empty reading dropped "b", so it is dated 150 although its state is the one it had at
    // 110.
    history.observe({{"b", "up"}}, 150);
    EXPECT_EQ(states(), "b:up@150 ");
}

TEST(StatusJson, EscapesWhatJsonMust) {
    EXPECT_EQ(json_string("a\"b\\c\nd\te\x01 é"), "\"a\\\"b\\\\c\\nd\\u0009e\\u0001 é\"");
    // A fractional time keeps its fraction, while whole ones print every digit with no point or
    // exponent.
    EXPECT_EQ(status_json({.version = "1.2", .config_path = "/etc/z \"x\".toml"}, 1700000000.5, 1700000100,
                          {{.name = "a\\", .state = "down", .since = 1700000050}}),
              "{\"version\":\"1.2\",\"config\":\"/etc/z \\\"x\\\".toml\",\"started\":1700000000.5,"
              "\"now\":1700000100,\"resolvers\":[{\"name\":\"a\\\\\",\"state\":\"down\",\"since\":1700000050}]}");
}

}  // namespace
}  // namespace zelvane::status
