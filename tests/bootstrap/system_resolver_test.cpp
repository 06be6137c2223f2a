// Whether the system's first nameserver is one of our own DNS listeners.
#include "bootstrap/system_resolver.hpp"

#include <gtest/gtest.h>

namespace zelvane::bootstrap {
namespace {

namespace ip = boost::asio::ip;

TEST(SystemResolver, FirstNameserverAsGlibcReadsIt) {
    // Comments and other keywords are skipped, and the second nameserver line does not count.
    EXPECT_EQ(first_nameserver("# generated\nsearch lan\nnameserver 127.0.0.53\nnameserver 9.9.9.9\n"),
              ip::make_address("127.0.0.53"));
    // A line glibc cannot read is passed over, as glibc does.
    EXPECT_EQ(first_nameserver("nameserver bogus\nnameserver\t10.0.0.1\n"), ip::make_address("10.0.0.1"));
    // Blanks before the keyword and a comment after the address are tolerated.
    EXPECT_EQ(first_nameserver("  nameserver ::1 # ours\n"), ip::make_address("::1"));
    // The keyword must match as a whole word: "nameservers" is not taken for "nameserver".
    EXPECT_EQ(first_nameserver("nameservers 1.1.1.1\noptions edns0\n"), std::nullopt);
    EXPECT_EQ(first_nameserver(""), std::nullopt);
}

TEST(SystemResolver, ReachesOurListenerOnPort53Only) {
    const auto ep = [](const char* a, unsigned short port) { return ip::udp::endpoint{ip::make_address(a), port}; };
    const struct {
        const char* nameserver;
        std::vector<ip::udp::endpoint> listen;
        bool ours;
    } cases[] = {
        {"127.0.0.1", {ep("127.0.0.1", 53)}, true},
        {"127.0.0.1", {ep("127.0.0.1", 5353)}, false},
        {"127.0.0.53", {ep("0.0.0.0", 53)}, true},
        {"::1", {ep("::", 53)}, true},
        {"127.0.0.1", {ep("::ffff:127.0.0.1", 53)}, true},
        {"9.9.9.9", {ep("0.0.0.0", 53)}, false},
        {"192.168.1.1", {ep("192.168.1.1", 53), ep("::1", 53)}, true},
        {"::1", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reaches_listener(ip::make_address(c.nameserver), c.listen), c.ours) << c.nameserver;
}

}  // namespace
}  // namespace zelvane::bootstrap
