// Which destinations count as our own listener: exact addresses, wildcard
// listeners over the local addresses, mapped and unspecified forms, and the
// localhost names.
#include "http_client/own_endpoints.hpp"

#include <gtest/gtest.h>

namespace zelvane::http_client {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(OwnEndpoints, DestinationsThatReachOurListeners) {
    // 192.0.2.7 and 2001:db8::7 stand for this host's interface addresses.
    const std::vector<boost::asio::ip::address> local{make_address("192.0.2.7"), make_address("2001:db8::7")};
    const auto own = [&](const char* address) {
        return OwnEndpoints{{tcp::endpoint{make_address(address), 8053}}, local};
    };
    struct Case {
        const char* listener;
        const char* host;
        std::uint16_t port;
        bool reaches;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 8053, true},
        {"127.0.0.1", "127.0.0.1", 8054, false},
        {"127.0.0.1", "127.0.0.2", 8053, false},
        {"127.0.0.1", "::ffff:127.0.0.1", 8053, true},
        {"127.0.0.1", "0.0.0.0", 8053, true},
        {"127.0.0.1", "localhost", 8053, true},
        {"127.0.0.1", "LocalHost.", 8053, true},
        {"127.0.0.1", "dns.localhost", 8053, true},
        {"127.0.0.1", "notlocalhost", 8053, false},
        {"127.0.0.1", "dns.example", 8053, false},  // a name: checked once resolved
        {"0.0.0.0", "127.9.9.9", 8053, true},
        {"0.0.0.0", "192.0.2.7", 8053, true},
        {"0.0.0.0", "192.0.2.8", 8053, false},  // not ours
        {"0.0.0.0", "::1", 8053, false},        // IPv4 only
        {"0.0.0.0", "2001:db8::7", 8053, false},
        {"::", "192.0.2.7", 8053, true},
        {"::", "2001:db8::7", 8053, true},
        {"::", "::", 8053, true},
        {"::", "2001:db8::8", 8053, false},
        {"::1", "localhost", 8053, true},
        {"::1", "127.0.0.1", 8053, false},
        {"192.0.2.7", "::ffff:192.0.2.7", 8053, true},
        {"2001:db8::7", "2001:db8::7", 8053, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.listener} + " <- " + c.host);
        EXPECT_EQ(own(c.listener).reaches(c.host, c.port), c.reaches);
    }
    // Resolved destinations, as the client checks them.
    EXPECT_TRUE(own("::").reaches(tcp::endpoint{make_address("::ffff:192.0.2.7"), 8053}));
    EXPECT_FALSE(own("::").reaches(tcp::endpoint{make_address("192.0.2.7"), 53}));
}

}  // namespace
}  // namespace zelvane::http_client
