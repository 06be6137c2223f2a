// The route table: which route a query takes by zone and client, and which
// zone and network texts it refuses at startup.
#include "split/route_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::split {
namespace {

namespace ip = boost::asio::ip;

// "www.Example.com" or "www.example.com." -> its wire form; "." -> the root.
Bytes wire(std::string_view text) {
    Bytes out;
    // Needed for the root: "." becomes empty, skips the loop and yields the single zero byte. Left
    // in place, the dot would add an empty label and make it two.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    for (std::size_t start = 0; start < text.size();) {
        // The last label has no dot after it; the minimum turns npos into the end of the text.
        const auto dot = std::min(text.find('.', start), text.size());
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                   text.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// In file order; the cases name the route they expect.
const std::vector<Route> k_routes{
    {"corp", {"corp.example"}, {}},
    {"corp-dev", {"dev.corp.example"}, {}},
    {"lan", {"lan", "home.arpa."}, {}},
    {"kids", {}, {"10.0.5.0/24", "fd00:5::/64"}},
    {"vpn", {"intra.example"}, {"10.8.0.0/16"}},
    {"intra", {"intra.example"}, {}},
    {"corp-again", {"corp.example", "corp.example"}, {}},
    {"mixed", {"Mixed.CASE.Example"}, {}},
    {"lab-root", {"."}, {"192.0.2.0/24"}},
    {"example", {"example"}, {}},
    {"secret", {"secret.corp.example"}, {"10.8.0.0/16"}},
};

TEST(RouteTable, LongestZoneThatTakesTheClient) {
    auto table = RouteTable::build(k_routes);
    ASSERT_TRUE(table) << table.error().message();
    // intra.example counts once though two routes name it, and home.arpa and lan count separately.
    // The root, reached through kids and lab-root, is not in the number.
    EXPECT_EQ(table->zone_count(), 8U);  // corp-again adds none
    struct Case {
        const char* what;
        std::string name;
        const char* client;
        const char* route;  // nullptr: none, the default resolvers
        // Counts the labels of the zone that matched, not of the name asked for:
        // build.dev.corp.example gives 3 for dev.corp.example. A match at the root gives 0, and
        // rows without a route do not compare it.
        std::size_t zone_labels = 0;
    };
    // Lies in none of the networks in k_routes, so it can only take routes that list no clients.
    const char* outsider = "203.0.113.1";
    const Case cases[] = {
        {"under a zone", "www.corp.example", outsider, "corp", 2},
        {"the zone itself", "corp.example", outsider, "corp", 2},
        {"the longest zone wins", "build.dev.corp.example", outsider, "corp-dev", 3},
        {"a label boundary: xcorp is not under corp", "xcorp.example", outsider, "example", 1},
        {"a parent of a zone takes its own route", "example", outsider, "example", 1},
        {"a zone's tail alone is no match", "lan.example.org", outsider, nullptr},
        {"ASCII case of the name ignored", "WWW.Corp.EXAMPLE", outsider, "corp", 2},
        {"ASCII case of the zone ignored", "host.mixed.case.example", outsider, "mixed", 3},
        {"a zone written with its trailing dot", "nas.home.arpa", outsider, "lan", 2},
        {"a name written with its trailing dot", "printer.lan.", outsider, "lan", 1},
        {"no match: the default", "www.example.org", outsider, nullptr},
        {"the root name itself", ".", outsider, nullptr},
        {"clients only: every name of theirs", "www.example.org", "10.0.5.9", "kids", 0},
        {"clients only: the root name too", ".", "10.0.5.9", "kids", 0},
        {"clients only: IPv6", "www.example.org", "fd00:5::1234", "kids", 0},
        {"clients only: IPv4-mapped IPv6 counts as IPv4", "www.example.org", "::ffff:10.0.5.9", "kids", 0},
        {"clients only: another network", "www.example.org", "10.0.6.1", nullptr},
        {"a longer zone beats the clients-only root", "printer.lan", "10.0.5.9", "lan", 1},
        {"zones and clients: a client of the route", "wiki.intra.example", "10.8.3.4", "vpn", 2},
        {"zones and clients: IPv4-mapped", "wiki.intra.example", "::ffff:10.8.3.4", "vpn", 2},
        {"zones and clients: the next route of the zone", "wiki.intra.example", outsider, "intra", 2},
        {"zones and clients: a shorter zone next", "db.secret.corp.example", outsider, "corp", 2},
        {"zones and clients: the longer zone for its clients", "db.secret.corp.example", "10.8.0.1", "secret", 3},
        {"the first in the file of one zone", "mail.corp.example", "10.8.0.1", "corp", 2},
        {"the root written as a zone", "www.example.org", "192.0.2.7", "lab-root", 0},
    };
    for (const Case& c : cases) {
        const auto hit = table->find(wire(c.name), ip::make_address(c.client));
        if (c.route == nullptr) {
            EXPECT_FALSE(hit) << c.what << ": took " << k_routes[hit ? hit->route : 0].name;
            continue;
        }
        ASSERT_TRUE(hit) << c.what;
        // hit->route is an index into the vector given to build, so k_routes must keep the same
        // order.
        EXPECT_EQ(k_routes[hit->route].name, c.route) << c.what;
        EXPECT_EQ(hit->zone_labels, c.zone_labels) << c.what;
    }
}

// Names the decoder would refuse reach only the routes of the root: nothing
// is read past the view, and nothing under a zone is taken for them.
TEST(RouteTable, MalformedNamesFallUnderTheRootOnly) {
    auto table = RouteTable::build(k_routes);
    ASSERT_TRUE(table) << table.error().message();
    Bytes long_label = wire("lan");
    // The braces make an initializer list, so two bytes go in front, 64 and 'a', not 64 letters.
    // The name is then 7 bytes long and opens with a length over the label limit of 63.
    long_label.insert(long_label.begin(), {64, 'a'});
    Bytes past_the_end = wire("www.lan");
    // Cuts the 9 bytes to 6, 3 www 3 l: the second label claims three bytes and only one is left.
    past_the_end.resize(past_the_end.size() - 3);
    Bytes too_long;
    // 127 labels of two bytes make 254, and the 5 bytes of lan bring the name past the DNS limit
    // of 255. Each label is valid and the tail is a real zone, so only the total length can rule
    // it out.
    for (int i = 0; i < 127; ++i) too_long.insert(too_long.end(), {1, 'a'});
    too_long.insert(too_long.end(), {3, 'l', 'a', 'n', 0});  // 259 octets
    const Bytes no_root_label{3, 'l', 'a', 'n'};             // ends with the view: still lan
    for (const Bytes* name : {&long_label, &past_the_end, &too_long}) {
        EXPECT_FALSE(table->find(*name, ip::make_address("203.0.113.1")));
        // This client is in the network of kids, which lists no zones and so takes names at the
        // root; a malformed name still gets that far.
        const auto kids = table->find(*name, ip::make_address("10.0.5.1"));
        ASSERT_TRUE(kids);
        EXPECT_EQ(k_routes[kids->route].name, "kids");
    }
    const auto lan = table->find(no_root_label, ip::make_address("203.0.113.1"));
    ASSERT_TRUE(lan);
    EXPECT_EQ(k_routes[lan->route].name, "lan");
    // An empty view has no labels to read, and no root route takes this client.
    EXPECT_FALSE(table->find({}, ip::make_address("203.0.113.1")));
}

// Thousands of zones: every one found through the probe sequence, with
// neighbours that are not zones missed.
TEST(RouteTable, ManyZones) {
    std::vector<Route> routes(3);
    for (std::size_t r = 0; r < routes.size(); ++r) {
        routes[r].name = "r" + std::to_string(r);
        for (int z = 0; z < 2000; ++z) routes[r].zones.push_back("z" + std::to_string(z) + ".r" + std::to_string(r));
    }
    auto table = RouteTable::build(routes);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->zone_count(), 6000U);
    // None of these routes lists clients, so any address will do.
    const auto client = ip::make_address("::1");
    for (std::size_t r = 0; r < routes.size(); ++r) {
        for (int z = 0; z < 2000; ++z) {
            const std::string zone = "z" + std::to_string(z) + ".r" + std::to_string(r);
            // The extra label makes the lookup find the zone as a suffix, not as the whole name.
            const auto hit = table->find(wire("www." + zone), client);
            ASSERT_TRUE(hit) << zone;
            EXPECT_EQ(hit->route, r) << zone;
            // The numbers 2000 to 3999 were never added, and neither "r0" to "r2" nor the root has
            // a route here, so there is no shorter zone to fall back on.
            EXPECT_FALSE(table->find(wire("z" + std::to_string(z + 2000) + ".r" + std::to_string(r)), client));
        }
    }
}

TEST(RouteTable, BadZonesAndNetworksFailTheBuild) {
    struct Case {
        const char* what;
        Route route;
        // Compared whole, so the message must quote the zone or network as it was written and name
        // its route.
        std::string expected;
    };
    const std::string long_label(64, 'a');
    const std::string longest_label(63, 'a');
    // 4 labels of 63 and dots: 255 characters, two past the limit.
    const std::string long_name = longest_label + "." + longest_label + "." + longest_label + "." + longest_label;
    const Case cases[] = {
        {"an empty zone", {"lan", {""}, {}}, "invalid zone \"\" in route \"lan\": an empty name (the root is \".\")"},
        {"two dots", {"lan", {"a..lan"}, {}}, "invalid zone \"a..lan\" in route \"lan\": an empty label"},
        {"a leading dot", {"lan", {".lan"}, {}}, "invalid zone \".lan\" in route \"lan\": an empty label"},
        {"two trailing dots", {"lan", {"lan.."}, {}}, "invalid zone \"lan..\" in route \"lan\": an empty label"},
        {"a label of 64",
         {"lan", {long_label + ".lan"}, {}},
         "invalid zone \"" + long_label + ".lan\" in route \"lan\": a label longer than 63 characters"},
        {"a name of 255 characters",
         {"lan", {long_name}, {}},
         "invalid zone \"" + long_name + "\" in route \"lan\": longer than 253 characters"},
        {"a wildcard",
         {"ads", {"*.ads.example"}, {}},
         "invalid zone \"*.ads.example\" in route \"ads\": a zone takes every name under it; leave out the \"*.\""},
        {"a space",
         {"lan", {"my lan"}, {}},
         "invalid zone \"my lan\" in route \"lan\": a character other than a letter, a digit, \"-\" or \"_\""},
        {"a U-label",
         {"de", {"bücher.example"}, {}},
         "invalid zone \"bücher.example\" in route \"de\": a character that is not ASCII (write an "
         "internationalised name in its xn-- form)"},
        {"a network past its family's length",
         {"kids", {}, {"10.0.5.0/24", "10.0.6.0/33"}},
         "invalid network \"10.0.6.0/33\" in route \"kids\": the prefix length is not 0 to 32"},
        {"a host name for a network",
         {"kids", {}, {"printer.lan"}},
         "invalid network \"printer.lan\" in route \"kids\": not an IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        // The bad route follows a good one: a single bad entry fails the whole build instead of
        // being skipped, and the message has to name the second route, not the first.
        const std::vector<Route> routes{{"first", {"ok.example"}, {"10.0.0.0/8"}}, c.route};
        auto table = RouteTable::build(routes);
        ASSERT_FALSE(table) << c.what;
        EXPECT_EQ(table.error().message(), c.expected) << c.what;
    }
    // The limits themselves are names.
    const std::vector<Route> at_the_limits{
        {"long", {longest_label + ".example", long_name.substr(2), "under_score.-dash-.x1"}, {}}};
    // Dropping two characters from long_name leaves a first label of 61, and 61 + 3 * 63 + 3 dots
    // is 253, the longest name allowed. The third zone shows that underscores, and hyphens at
    // either end of a label, are accepted.
    auto table = RouteTable::build(at_the_limits);
    ASSERT_TRUE(table) << table.error().message();
    // A label of the full 63 characters must also be found by a query, here with the rest of the
    // zone in capitals.
    EXPECT_TRUE(table->find(wire("www." + longest_label + ".EXAMPLE"), ip::make_address("::1")));
}

}  // namespace
}  // namespace zelvane::split
