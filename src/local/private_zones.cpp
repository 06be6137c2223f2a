/*
 * Builds the list of zone apex names as text on the first call and hands each caller a reference
 * to that same list.
 */
#include "local/private_zones.hpp"

#include <fmt/format.h>

namespace zelvane::local {

const std::vector<std::string>& private_zone_names() {
    // The language runs this initialiser once even when several threads make the first call
    // together, and the list is const afterwards, so it can be shared without a lock.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out{"10.in-addr.arpa.", "168.192.in-addr.arpa."};
        // A reverse zone covers whole octets, so the /12 takes sixteen zones, 16.172 to 31.172.
        for (int i = 16; i <= 31; ++i) out.push_back(fmt::format("{}.172.in-addr.arpa.", i));   // 172.16.0.0/12
        for (int i = 64; i <= 127; ++i) out.push_back(fmt::format("{}.100.in-addr.arpa.", i));  // 100.64.0.0/10
        for (const char* name : {"0.in-addr.arpa.", "127.in-addr.arpa.", "254.169.in-addr.arpa.",
                                 // TEST-NET-1 to 3 and the limited broadcast address.
                                 "2.0.192.in-addr.arpa.", "100.51.198.in-addr.arpa.", "113.0.203.in-addr.arpa.",
                                 "255.255.255.255.in-addr.arpa."}) {
            out.emplace_back(name);
        }
        std::string zeros;
        // With the label put in front, that makes the 32 nibbles of an IPv6 address, lowest first.
        for (int i = 0; i < 31; ++i) zeros += "0.";
        out.push_back("0." + zeros + "ip6.arpa.");  // ::
        out.push_back("1." + zeros + "ip6.arpa.");  // ::1
        for (const char* name :
             {"c.f.ip6.arpa.", "d.f.ip6.arpa.",                                            // fc00::/7
              "8.e.f.ip6.arpa.", "9.e.f.ip6.arpa.", "a.e.f.ip6.arpa.", "b.e.f.ip6.arpa.",  // fe80::/10
              "8.b.d.0.1.0.0.2.ip6.arpa.",  // 2001:db8::/32, for documentation
              "home.arpa.", "invalid.", "localhost."}) {
            out.emplace_back(name);
        }
        return out;
    }();
    return names;
}

}  // namespace zelvane::local
