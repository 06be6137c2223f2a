// The startup checks of where queries go: an empty resolver list warned
// about, and every resolver URL of a file judged, the first bad one named
// with its resolver and route.
#include "resolvers_setup.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

namespace log_capture = test::log_capture;

config::AppConfig with_resolvers(std::vector<config::ResolverEntry> resolvers) {
    config::AppConfig c;
    c.upstream.resolvers = std::move(resolvers);
    return c;
}

TEST(WarnIfNoResolvers, SaysEveryQueryGetsServfail) {
    log_capture::install("warn");
    const std::string prefix = " WARN zelvane: ";
    config::AppConfig with_route = with_resolvers({});
    with_route.routes.push_back({"lan", {"lan"}, {}, {}, config::RouteAnswer::Refused});
    config::AppConfig with_local = with_resolvers({});
    with_local.local.private_zones = true;
    const struct {
        const char* what;
        config::AppConfig config;
        std::vector<std::string> lines;
    } cases[] = {
        {"resolvers", with_resolvers({{"a", "udp://192.0.2.1"}}), {}},
        {"none", with_resolvers({}), {"no resolvers configured; every query will be answered SERVFAIL"}},
        {"none, but a route",
         with_route,
         {"no default resolvers; every query no route or local record answers will be answered SERVFAIL"}},
        {"none, but local answers",
         with_local,
         {"no default resolvers; every query no route or local record answers will be answered SERVFAIL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::clear();
        warn_if_no_resolvers(c.config);
        const auto lines = log_capture::take();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(prefix + c.lines[i]), std::string::npos) << lines[i];
        }
    }
}

TEST(CheckResolverUrls, FirstBadOneWithItsResolver) {
    config::AppConfig c = with_resolvers({{"good", "https://1.1.1.1/dns-query"}, {"typo", "htps://u:secret@9.9.9.9/"}});
    c.routes.push_back(
        {"corp", {"corp"}, {}, {{"router", "udp://192.168.1.1:5353"}, {"dot", "tls://192.168.1.1:99999"}}, {}});
    c.upstream.bootstrap = {"udp://9.9.9.9", "tls://dns.quad9.net"};
    const struct {
        const char* what;
        std::vector<std::string> chain;  // empty: every URL usable
    } steps[] = {
        {"the default list first",
         {"cannot use resolver \"typo\" (htps://9.9.9.9/)",
          R"(unsupported scheme "htps" (expected https, http, udp, tcp or tls))"}},
        {"then each route's",
         {"cannot use resolver \"dot\" (tls://192.168.1.1:99999) of route \"corp\"",
          R"(invalid port "99999" (expected 1 to 65535))"}},
        {"then the bootstrap, by address",
         {"cannot use [upstream] bootstrap entry \"tls://dns.quad9.net\"",
          "the host must be an IP address, which needs no lookup"}},
        {"all usable", {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto checked = check_resolver_urls(c);
        if (step.chain.empty()) {
            EXPECT_TRUE(checked) << checked.error().report();
            break;
        }
        ASSERT_FALSE(checked);
        std::vector<std::string> chain{checked.error().message()};
        for (const auto& cause : checked.error().causes()) chain.push_back(cause);
        EXPECT_EQ(chain, step.chain);
        // Mend what was named, for the next step.
        if (!c.upstream.resolvers[1].url.starts_with("https")) {
            c.upstream.resolvers[1].url = "https://9.9.9.9/";
        } else if (c.routes[0].resolvers[1].url.ends_with("99999")) {
            c.routes[0].resolvers[1].url = "tls://192.168.1.1";
        } else {
            c.upstream.bootstrap[1] = "tls://149.112.112.112";
        }
    }
}

}  // namespace
}  // namespace zelvane
