// The [[route]] array: what a route may hold, and every error that stops a
// load, each pointing at the route or the value at fault.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::config {
namespace {

// A complete document without routes; the cases put theirs before it, from
// line 1.
const std::string k_base =
    "[server]\nlisten = \"0.0.0.0:8080\"\n"
    "[upstream]\nstrategy = \"failover\"\nresolvers = []\n"
    "[cache]\nenabled = false\nmax_entries = 0\nmax_ttl_secs = 0\n";

// The positioned layout of the mapping's errors.
std::string at(int line, int column, const std::string& source_line, int carets, const std::string& message) {
    const std::string gutter(std::to_string(line).size() + 1, ' ');
    // The column counts from 1. The caret row puts that many spaces after its bar: one matches the
    // space the source row has after its own bar, the others skip the characters before the value.
    // For `answer = "NXDOMAIN"` the value starts at column 10, and its 10 carets cover the eight
    // letters and both quotes.
    return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n" + gutter +
           "|\n" + std::to_string(line) + " | " + source_line + "\n" + gutter + "|" +
           std::string(static_cast<std::size_t>(column), ' ') + std::string(static_cast<std::size_t>(carets), '^') +
           "\n" + message;
}

// Each case has its fault only in the route text, since the base after it is complete. The whole
// message is compared, so a change of wording, position or caret count fails here.
TEST(RouteSection, ErrorsStopTheLoad) {
    struct Case {
        const char* what;
        std::string routes;
        // Line numbers in here count from the start of `routes`, because that text opens the
        // document.
        std::string expected;
    };
    // Nine characters, hence the 9 carets where a route lacks a field or holds two that exclude
    // each other: no single value is at fault, so the error marks the header.
    const std::string header = "[[route]]";
    const std::string to_router = "resolvers = [{ name = \"router\", url = \"udp://192.168.1.1\" }]\n";
    const Case cases[] = {
        {"no name", header + "\nzones = [\"lan\"]\nanswer = \"refused\"\n",
         at(1, 1, header, 9, "missing field `name`")},
        {"neither zones nor clients", header + "\nname = \"lan\"\n" + to_router,
         at(1, 1, header, 9, "missing field `zones` or `clients`")},
        {"neither resolvers nor answer", header + "\nname = \"lan\"\nzones = [\"lan\"]\n",
         at(1, 1, header, 9, "missing field `resolvers` or `answer`")},
        {"resolvers and answer", header + "\nname = \"lan\"\nzones = [\"lan\"]\nanswer = \"nxdomain\"\n" + to_router,
         at(1, 1, header, 9, "`resolvers` and `answer` both given, expected one of them")},
        {"the shape is checked for an inline route too", "route = [{ name = \"lan\", clients = [\"10.0.0.0/8\"] }]\n",
         at(1, 10, "route = [{ name = \"lan\", clients = [\"10.0.0.0/8\"] }]", 42,
            "missing field `resolvers` or `answer`")},
        {"an answer of another name", header + "\nname = \"lan\"\nzones = [\"lan\"]\nanswer = \"NXDOMAIN\"\n",
         at(4, 10, "answer = \"NXDOMAIN\"", 10,
            "invalid value: string \"NXDOMAIN\", expected \"nxdomain\" or \"refused\"")},
        {"empty zones", header + "\nname = \"lan\"\nzones = []\nanswer = \"refused\"\n",
         at(3, 9, "zones = []", 2, "invalid length 0, expected at least one zone")},
        {"empty clients", header + "\nname = \"lan\"\nclients = []\nanswer = \"refused\"\n",
         at(3, 11, "clients = []", 2, "invalid length 0, expected at least one client network")},
        {"empty resolvers", header + "\nname = \"lan\"\nzones = [\"lan\"]\nresolvers = []\n",
         at(4, 13, "resolvers = []", 2, "invalid length 0, expected at least one resolver")},
        {"one zone as a string", header + "\nname = \"lan\"\nzones = \"lan\"\nanswer = \"refused\"\n",
         at(3, 9, "zones = \"lan\"", 5, "invalid type: string \"lan\", expected a sequence of strings")},
        {"a resolver of a route without its url",
         header + "\nname = \"lan\"\nzones = [\"lan\"]\n[[route.resolvers]]\nname = \"router\"\n",
         at(4, 1, "[[route.resolvers]]", 19, "missing field `url`")},
        {"route as one table", "[route]\nname = \"lan\"\n",
         at(1, 1, "[route]", 7, "invalid type: map, expected a sequence")},
        {"the name of the queries no route takes",
         header + "\nname = \"default\"\nclients = [\"::1\"]\nanswer = \"refused\"\n",
         at(2, 8, "name = \"default\"", 9,
            "invalid value: string \"default\", expected a route name other than \"\", \"default\" and \"local\"")},
        {"an empty name", header + "\nname = ''\nclients = [\"::1\"]\nanswer = \"refused\"\n",
         at(2, 8, "name = ''", 2,
            "invalid value: string \"\", expected a route name other than \"\", \"default\" and \"local\"")},
        {"a name given twice",
         header + "\nname = \"lan\"\nzones = [\"lan\"]\nanswer = \"refused\"\n" + header +
             "\nname = \"lan\"\nzones = [\"home.arpa\"]\nanswer = \"refused\"\n",
         at(6, 8, "name = \"lan\"", 5, "invalid value: string \"lan\", expected a route name not given before")},
        {"the keys' own errors come first, in file order", header + "\nanswer = 1\nname = \"default\"\n",
         at(2, 10, "answer = 1", 1, "invalid type: integer `1`, expected a string")},
    };
    for (const Case& c : cases) {
        // The routes have to come first: after the base, the inline `route = [...]` would be read
        // as a key of the [cache] table, as TOML gives a bare key to the last header above it.
        auto result = AppConfig::parse(c.routes + k_base);
        // An assertion, because the next line reads the error, which only a failed load has.
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message(), c.expected) << c.what;
    }
}

TEST(RouteSection, RoutesInFileOrder) {
    // No route at all is a valid document and gives an empty list, not an error.
    auto none = AppConfig::parse(k_base);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->routes.empty());

    // Here the routes can follow the base, since each opens with its own header. A
    // [[route.resolvers]] entry belongs to the latest [[route]] above it, so both resolvers go to
    // "lan".
    auto parsed = AppConfig::parse(k_base + R"(
[[route]]
name = "lan"
zones = ["lan", "168.192.in-addr.arpa"]
[[route.resolvers]]
name = "router"
url = "udp://192.168.1.1"
[[route.resolvers]]
name = "router-tcp"
url = "tcp://192.168.1.1"

[[route]]
name = "kids"
clients = ["10.0.5.0/24"]
zones = ["ads.example"]
answer = "nxdomain"

[[route]]
name = "guests"
clients = ["10.0.6.0/24"]
answer = "refused"
)");
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The values stand in the order name, zones, clients, resolvers, answer, whatever the order in
    // the file: "kids" gives its clients before its zones there. A list that was left out is
    // empty, and a route with resolvers has no answer.
    const std::vector<RouteConfig> expected{
        {"lan",
         {"lan", "168.192.in-addr.arpa"},
         {},
         {{"router", "udp://192.168.1.1"}, {"router-tcp", "tcp://192.168.1.1"}},
         std::nullopt},
        {"kids", {"ads.example"}, {"10.0.5.0/24"}, {}, RouteAnswer::Nxdomain},
        {"guests", {}, {"10.0.6.0/24"}, {}, RouteAnswer::Refused},
    };
    EXPECT_EQ(parsed->routes, expected);
}

}  // namespace
}  // namespace zelvane::config
