// Feeds arbitrary names to the route table and checks each answer against a
// plain reading of the rules: every route's zones compared label by label,
// the longest that takes the client winning, the first of equal ones. The
// first byte picks the client; the rest is the name in wire form.
#include "split/route_table.hpp"

#include "access/allow_list.hpp"
#include "core/network.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zelvane;
namespace ip = boost::asio::ip;

const std::vector<split::Route> k_routes{
    {"a", {"example", "b.example"}, {}},
    {"b", {"A.B.Example"}, {"10.0.0.0/8"}},
    {"c", {"a.b.example", "lan"}, {}},
    {"d", {}, {"192.0.2.0/24", "2001:db8::/32"}},
    {"e", {"b.example", "x-y_z.lan"}, {"2001:db8::/32"}},
    {"f", {"."}, {"10.1.0.0/16"}},
    {"g", {"a"}, {}},
};

// A trailing dot adds no label, but "." alone would give one empty label, so reference() handles
// the root zone itself.
std::vector<std::string> labels_of(const std::string& text) {
    std::vector<std::string> out;
    std::string label;
    for (const char c : text) {
        if (c == '.') {
            out.push_back(label);
            label.clear();
        } else {
            label += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!label.empty()) out.push_back(label);
    return out;
}

std::optional<split::RouteHit> reference(const std::vector<std::string>& name, const ip::address& client) {
    std::optional<split::RouteHit> best;
    for (std::size_t r = 0; r < k_routes.size(); ++r) {
        const auto& route = k_routes[r];
        if (!route.clients.empty()) {
            std::vector<Network> networks;
            for (const auto& text : route.clients) networks.push_back(*parse_network(text));
            if (!access::AllowList{networks}.allows(client)) continue;
        }
        // Unset means that no zone matched; zero is a real match, by the root zone or by a route
        // without zones.
        std::optional<std::size_t> longest;
        if (route.zones.empty()) longest = 0;
        for (const auto& zone_text : route.zones) {
            const auto zone = zone_text == "." ? std::vector<std::string>{} : labels_of(zone_text);
            // std::equal gets no end for the name, so a longer zone would read past its first
            // label.
            if (zone.size() > name.size()) continue;
            // Comparing whole labels from the right keeps "xb.example" out of "b.example".
            if (std::equal(zone.rbegin(), zone.rend(), name.rbegin()))
                longest = std::max(longest.value_or(0), zone.size());
        }
        // The strict comparison leaves the earlier route in place on a tie.
        if (longest && (!best || *longest > best->zone_labels)) best = split::RouteHit{r, *longest};
    }
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto table = [] {
        auto built = split::RouteTable::build(k_routes);
        if (!built) std::abort();
        return std::move(*built);
    }();
    if (size == 0) return 0;
    static const ip::address clients[] = {ip::make_address("10.2.3.4"), ip::make_address("::ffff:10.1.0.9"),
                                          ip::make_address("192.0.2.1"), ip::make_address("2001:db8::1"),
                                          ip::make_address("203.0.113.1")};
    const ip::address& client = clients[data[0] % std::size(clients)];
    const ByteView qname{data + 1, size - 1};

    // The name's labels lower-cased, or none when it is malformed.
    std::vector<std::string> name;
    std::size_t at = 0;
    while (at < qname.size() && qname[at] != 0) {
        const std::size_t len = qname[at];
        // The 255 bytes include length bytes and the final zero: after three labels of 63 (192
        // bytes), a fourth may have at most 61. A malformed name becomes the empty one, which
        // routes taking zero labels still match.
        if (len > 63 || at + 1 + len > qname.size() || at + 2 + len > 255) {
            name.clear();
            break;
        }
        std::string label;
        for (std::size_t i = at + 1; i <= at + len; ++i) {
            const auto c = static_cast<char>(qname[i]);
            // Only ASCII letters change; other bytes, dots included, stay inside their label.
            label += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        name.push_back(label);
        at += 1 + len;
    }

    const auto got = table.find(qname, client);
    const auto want = reference(name, client);
    if (got.has_value() != want.has_value()) std::abort();
    // Comparing the label count too catches a right route found through the wrong zone.
    if (got && (got->route != want->route || got->zone_labels != want->zone_labels)) std::abort();
    return 0;
}
