// Keys the mapping does not read: each named by its dotted path and line,
// with the near known key when there is one, and the record mapped as if
// they were not there.
#include "config/config.hpp"

#include "core/edit_distance.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zelvane::config {
namespace {

const std::string k_required =
    "[server]\nlisten = \"0.0.0.0:8080\"\n"
    "[upstream]\nstrategy = \"round-robin\"\nresolvers = [[\"a\", \"http://127.0.0.1:1/\"]]\n"
    "[cache]\nenabled = false\nmax_entries = 0\nmax_ttl_secs = 0\n";

std::vector<UnknownKey> unknown_in(const std::string& toml) {
    std::vector<UnknownKey> keys;
    auto parsed = AppConfig::parse(toml, &keys);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return keys;
}

TEST(UnknownKeys, NamedWithTheirPathLineAndNearKey) {
    struct Case {
        const char* what;
        std::string toml;  // after the required sections, from line 10 on
        std::vector<UnknownKey> expected;
    };
    const Case cases[] = {
        {"a whole section, its keys not named again", "[dsn]\nlisten = \"127.0.0.1:53\"\n", {{"dsn", 10, "dns"}}},
        {"a key of a section, nothing near it in its own table",
         "[local]\nprivate_zones = true\nhelth = true\n",
         {{"local.helth", 12, std::nullopt}}},
        {"a key of the second route",
         "[[route]]\nname = \"a\"\nzones = [\"lan\"]\nanswer = \"refused\"\n"
         "[[route]]\nname = \"b\"\nzones = [\"corp\"]\nclinets = [\"10.0.0.0/8\"]\nanswer = \"nxdomain\"\n",
         {{"route[1].clinets", 17, "clients"}}},
        {"a resolver of a route, inline",
         "[[route]]\nname = \"a\"\nzones = [\"lan\"]\n"
         "resolvers = [{ name = \"r\", url = \"tls://192.0.2.1\", tsl_name = \"dns.lan\" }]\n",
         {{"route[0].resolvers[0].tsl_name", 13, "tls_name"}}},
        {"no known key near",
         "[metrics]\nlisten = \"127.0.0.1:9153\"\ncolour = \"blue\"\n",
         {{"metrics.colour", 12, std::nullopt}}},
        {"a key that is not bare, in quotes",
         "[dot]\n\"listen addr\" = \"x\"\n",
         {{"dot.\"listen addr\"", 11, std::nullopt}}},
        {"in file order, not the table's",
         "[dns]\nzzz = 1\nlisten = \"127.0.0.1:53\"\nlisen = 1\naaa = 2\n",
         {{"dns.zzz", 11, std::nullopt}, {"dns.lisen", 13, "listen"}, {"dns.aaa", 14, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unknown_in(k_required + c.toml), c.expected);
    }
}

// Every key the mapping reads, each on a line of its own.
constexpr const char* k_every_key = R"([server]
listen = "0.0.0.0:8080"
tls_certificate = "/c.pem"
tls_private_key = "/k.pem"
allow = ["127.0.0.0/8"]
max_connections_per_client = 8
rate_limit = 100
[dot]
listen = "0.0.0.0:853"
[dns]
listen = "0.0.0.0:5353"
[upstream]
strategy = "failover"
health = true
hedge = true
bootstrap = ["udp://192.0.2.53"]
[[upstream.resolvers]]
name = "a"
url = "tls://192.0.2.1"
tls_name = "dns.example"
[cache]
enabled = true
max_entries = 10
max_ttl_secs = 60
stale_secs = 0
prefetch = false
max_bytes = 1000
[metrics]
listen = "127.0.0.1:9153"
[local]
records = ["nas.lan A 192.168.1.10"]
hosts_files = ["/etc/hosts.lan"]
private_zones = true
[[route]]
name = "lan"
zones = ["lan"]
clients = ["192.168.0.0/16"]
[[route.resolvers]]
name = "router"
url = "tls://192.168.1.1"
tls_name = "router.lan"
[[route]]
name = "blocked"
zones = ["ads.example"]
answer = "nxdomain"
)";

// The table of known keys is made from the mapping's own fields; this holds
// the nesting to the file's shape: every key and section, one character
// longer, is named at its line with the key it came from.
TEST(UnknownKeys, EveryKeyTheMappingReadsIsKnownAndChecked) {
    EXPECT_EQ(unknown_in(k_every_key), std::vector<UnknownKey>{});
    std::vector<std::string> lines;
    std::istringstream in{k_every_key};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex key_line{R"(^([a-z_]+) = .*)"}, header{R"(^\[+([a-z.]+)\]+$)"};
    std::string path;  // of the table the line is in, with its array index
    std::size_t routes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, header)) {
            const std::string name = m[1];
            path = name == "route"                ? "route[" + std::to_string(routes++) + "]"
                   : name == "route.resolvers"    ? "route[" + std::to_string(routes - 1) + "].resolvers[0]"
                   : name == "upstream.resolvers" ? name + "[0]"
                                                  : name;
            if (name.find('.') != std::string::npos) continue;
            // A section: its name one character longer, as a section of its own.
            const std::size_t brackets = lines[i].find_first_not_of('[');
            const std::string mistyped =
                lines[i].substr(0, brackets) + name + "x" + lines[i].substr(brackets + name.size());
            SCOPED_TRACE(mistyped);
            EXPECT_EQ(unknown_in(std::string{k_every_key} + mistyped + "\n"),
                      (std::vector<UnknownKey>{{name + "x", lines.size() + 1, name}}));
            continue;
        }
        ASSERT_TRUE(std::regex_match(lines[i], m, key_line)) << lines[i];
        std::string text;
        for (std::size_t j = 0; j < lines.size(); ++j) {
            text += lines[j] + "\n";
            if (j == i) text += m[1].str() + "x = 0\n";
        }
        SCOPED_TRACE(text);
        EXPECT_EQ(unknown_in(text), (std::vector<UnknownKey>{{path + "." + m[1].str() + "x", i + 2, m[1].str()}}));
    }
}

TEST(EditDistance, NearNames) {
    EXPECT_EQ(edit_distance("dsn", "dns"), 1u);  // a swap is one edit
    EXPECT_EQ(edit_distance("helth", "health"), 1u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("ca", "abc"), 3u);  // optimal string alignment, not full Damerau
    const std::vector<std::string_view> keys{"dns", "dot", "server"};
    EXPECT_EQ(nearest_name("dnz", keys), "dns");
    EXPECT_EQ(nearest_name("do", keys), "dot");
    EXPECT_EQ(nearest_name("dox", keys), "dot");
    EXPECT_EQ(nearest_name("sevrer", keys), "server");
    EXPECT_EQ(nearest_name("srvr", keys), "server");
    EXPECT_EQ(nearest_name("srv", keys), std::nullopt);  // three edits
}

}  // namespace
}  // namespace zelvane::config
