// The allow list's matching, the gate's spacing of its WARNs, and a list
// replaced while the gate serves.
#include "access/allow_list.hpp"
#include "access/gate.hpp"
#include "helpers.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>

namespace zelvane::access {
namespace {

namespace ip = boost::asio::ip;

// The networks as the configuration hands them over, parsed.
AllowList list_of(const std::vector<std::string>& texts) {
    std::vector<Network> networks;
    for (const auto& text : texts) {
        auto network = parse_network(text);
        EXPECT_TRUE(network) << text << ": " << network.error().message();
        if (network) networks.push_back(*network);
    }
    return AllowList{networks};
}

bool allows(const std::vector<std::string>& networks, const char* client) {
    return list_of(networks).allows(ip::make_address(client));
}

TEST(AllowList, MatchesByPrefixInBothFamilies) {
    struct Case {
        std::vector<std::string> networks;
        const char* client;
        bool allowed;
    };
    const Case cases[] = {
        {{"10.0.0.0/8"}, "10.255.1.2", true},
        {{"10.0.0.0/8"}, "11.0.0.1", false},
        {{"192.168.1.7/24"}, "192.168.1.200", true},  // host bits ignored
        {{"192.168.1.0/24"}, "192.168.2.1", false},
        {{"203.0.113.5"}, "203.0.113.5", true},  // an address alone is one host
        {{"203.0.113.5"}, "203.0.113.6", false},
        {{"0.0.0.0/0"}, "198.51.100.1", true},
        {{"0.0.0.0/0"}, "2001:db8::1", false},  // a family's whole space is only that family
        {{"::/0"}, "198.51.100.1", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        {{"2001:db8::/32"}, "2001:db9::1", false},
        {{"2001:db8:0:1::/64"}, "2001:db8:0:1:ffff::1", true},
        {{"2001:db8:0:1:8000::/65"}, "2001:db8:0:1:7fff::1", false},  // a prefix past the first half
        {{"::1/128"}, "::1", true},
        {{"::1/128"}, "::2", false},
        // The IPv4 client seen through a dual-stack socket is the IPv4 client.
        {{"127.0.0.0/8"}, "::ffff:127.0.0.1", true},
        {{"::1"}, "::ffff:127.0.0.1", false},
        {{"::ffff:10.0.0.0/104"}, "10.1.2.3", true},
        {{}, "127.0.0.1", false},
        {{"10.0.0.0/8", "::1"}, "::1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allows(c.networks, c.client), c.allowed) << c.client << " against " << c.networks.front();
    }
}

TEST(AllowList, DefaultsKeepTheInternetOut) {
    const AllowList d{AllowList::default_networks()};
    for (const char* local : {"127.0.0.1", "10.1.1.1", "172.31.255.255", "192.168.0.1", "100.64.0.1", "169.254.1.1",
                              "::1", "fe80::1", "fd12:3456::1", "::ffff:192.168.1.1"}) {
        EXPECT_TRUE(d.allows(ip::make_address(local))) << local;
    }
    for (const char* outside : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2001:4860::8888", "::ffff:8.8.8.8", "::"}) {
        EXPECT_FALSE(d.allows(ip::make_address(outside))) << outside;
    }
}

// One WARN per client a minute, the rest at DEBUG; counted per front end.
TEST(Gate, WarnsOncePerClientAMinuteAndCountsEveryRefusal) {
    test::log_capture::install("debug");
    test::log_capture::clear();
    Gate gate{list_of({"127.0.0.0/8"})};
    const auto t0 = Gate::Clock::now();
    const auto a = ip::make_address("192.0.2.1");
    const auto b = ip::make_address("2001:db8::2");

    EXPECT_TRUE(gate.admit(ip::make_address("127.0.0.1"), Front::Udp));
    EXPECT_TRUE(gate.refuse(a, Front::Udp, t0));
    EXPECT_FALSE(gate.refuse(a, Front::Tcp, t0 + std::chrono::seconds{59}));
    EXPECT_TRUE(gate.refuse(b, Front::Doh, t0 + std::chrono::seconds{59}));
    EXPECT_TRUE(gate.refuse(a, Front::Dot, t0 + std::chrono::seconds{60}));
    // The same client through a dual-stack socket is the same client.
    EXPECT_FALSE(gate.refuse(ip::make_address("::ffff:192.0.2.1"), Front::Doh, t0 + std::chrono::seconds{61}));
    EXPECT_EQ(gate.refused(Front::Udp), 1u);
    EXPECT_EQ(gate.refused(Front::Tcp), 1u);
    EXPECT_EQ(gate.refused(Front::Dot), 1u);
    EXPECT_EQ(gate.refused(Front::Doh), 2u);

    const std::string m = " zelvane::access: refused a client outside the allow list";
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m}).size(), 3u);
    EXPECT_EQ(test::log_capture::lines_with({"DEBUG", m}).size(), 2u);
    EXPECT_EQ(test::log_capture::lines_with({"DEBUG", m, "from=192.0.2.1 front=doh"}).size(), 1u);
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m, "from=2001:db8::2 front=doh"}).size(), 1u);
}

// A client held to its connection share: named and spaced as its /64 over
// IPv6, as itself through a dual-stack socket, once a minute at WARN.
TEST(Gate, AtShareWarnsOncePerClientAMinute) {
    test::log_capture::install("debug");
    test::log_capture::clear();
    Gate gate{list_of({"0.0.0.0/0", "::/0"})};
    const auto t0 = Gate::Clock::now();
    EXPECT_TRUE(gate.at_share(ip::make_address("2001:db8:1:2::7"), Front::Dot, false, t0));
    EXPECT_FALSE(
        gate.at_share(ip::make_address("2001:db8:1:2:ffff::9"), Front::Doh, true, t0 + std::chrono::seconds{59}));
    EXPECT_TRUE(gate.at_share(ip::make_address("2001:db8:1:3::7"), Front::Dot, false, t0));
    EXPECT_TRUE(gate.at_share(ip::make_address("::ffff:192.0.2.1"), Front::Tcp, true, t0));
    EXPECT_FALSE(gate.at_share(ip::make_address("192.0.2.1"), Front::Tcp, false, t0 + std::chrono::seconds{1}));
    EXPECT_TRUE(gate.at_share(ip::make_address("192.0.2.1"), Front::Tcp, false, t0 + std::chrono::seconds{60}));

    const std::string m = " zelvane::access: client at its connection share";
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m}).size(), 4u);
    EXPECT_EQ(
        test::log_capture::lines_with({" WARN", m, "from=2001:db8:1:2::/64 front=dot action=closed_oldest"}).size(),
        1u);
    EXPECT_EQ(test::log_capture::lines_with({"DEBUG", m, "from=2001:db8:1:2::/64 front=doh action=refused"}).size(),
              1u);
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m, "from=192.0.2.1 front=tcp action=refused"}).size(), 1u);
}

// A list replaced while workers admit: each worker admits by the new one
// once it has taken it; the refusal counts and the WARN spacing go on.
TEST(Gate, AReplacedListAdmitsByTheNewOneAndKeepsTheCountsAndSpacing) {
    test::log_capture::install("debug");
    test::log_capture::clear();
    Runtime runtime{2};
    Gate gate{list_of({"127.0.0.0/8"}), runtime};
    const auto admit_on = [&](std::size_t worker, const char* client) {
        std::promise<bool> admitted;
        asio::post(runtime.worker(worker),
                   [&] { admitted.set_value(gate.admit(ip::make_address(client), Front::Udp)); });
        return admitted.get_future().get();
    };
    EXPECT_TRUE(admit_on(0, "127.0.0.1"));
    EXPECT_FALSE(admit_on(1, "198.51.100.1"));

    std::promise<void> applied;
    gate.set_allow_list(list_of({"192.0.2.0/24"}), [&] { applied.set_value(); });
    runtime.main_context().run();  // the main context's copy: the service's main thread runs it
    ASSERT_EQ(applied.get_future().wait_for(std::chrono::seconds{10}), std::future_status::ready);
    for (const std::size_t worker : {0u, 1u}) {
        EXPECT_TRUE(admit_on(worker, "192.0.2.1"));
        EXPECT_FALSE(admit_on(worker, "127.0.0.1"));
    }
    EXPECT_FALSE(admit_on(0, "198.51.100.1"));
    EXPECT_EQ(gate.refused(Front::Udp), 4u);

    const std::string m = " zelvane::access: refused a client outside the allow list";
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m, "from=198.51.100.1"}).size(), 1u);
    EXPECT_EQ(test::log_capture::lines_with({"DEBUG", m, "from=198.51.100.1"}).size(), 1u);
    EXPECT_EQ(test::log_capture::lines_with({" WARN", m, "from=127.0.0.1"}).size(), 1u);
    runtime.stop();
}

// A flood of forged sources: the table stays bounded, and once it is full new
// clients get no WARN until its entries have aged a minute.
TEST(Gate, TrackedClientsAreBounded) {
    test::log_capture::install("warn");
    Gate gate{list_of({})};
    const auto t0 = Gate::Clock::now();
    std::size_t warned = 0;
    for (std::uint32_t i = 0; i < 3 * Gate::k_tracked; ++i) {
        warned += gate.refuse(ip::address_v4{0x0a000000u + i}, Front::Udp, t0) ? 1 : 0;
    }
    EXPECT_EQ(warned, Gate::k_tracked);
    EXPECT_TRUE(gate.refuse(ip::make_address("192.0.2.9"), Front::Udp, t0 + Gate::k_warn_interval));
    EXPECT_EQ(gate.refused(Front::Udp), 3 * Gate::k_tracked + 1);
}

}  // namespace
}  // namespace zelvane::access
