/*
 * Checks how a running configuration is compared with a newly loaded one at a reload. Table cases
 * edit a fresh base() record; restart_keys() names the settings that need a restart,
 * keep_restart_settings() puts the running values back for those, and change_summary() describes
 * what is left. The order matters: the summary is taken from the kept record, so a setting that
 * waits for a restart is not announced as applied. A second test covers TLS paths that change
 * while TLS stays on.
 */
#include "config/changes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zelvane::config {
namespace {

// Returned by value, so a case can edit its copy while later calls still give the unedited running
// side.
AppConfig base() {
    AppConfig c;
    c.server.listen = "127.0.0.1:8080";
    c.upstream.resolvers = {{"a", "https://a.example/dns-query"}};
    c.upstream.strategy = "round-robin";
    return c;
}

// One change each: what a reload says of it, and the keys it needs a restart for.
TEST(ConfigChanges, EachSettingIsAppliedOrNamedForARestart) {
    const struct {
        const char* what;
        std::function<void(AppConfig&)> change;
        std::string summary;
        // Keys in the order restart_keys() must give them, since whole vectors are compared.
        std::vector<std::string_view> restart;
    } cases[] = {
        {"nothing", [](AppConfig&) {}, "no change", {}},
        {"a resolver", [](AppConfig& c) { c.upstream.resolvers[0].url = "udp://192.0.2.1"; }, "resolvers", {}},
        {"health", [](AppConfig& c) { c.upstream.health = true; }, "health", {}},
        {"a route",
         [](AppConfig& c) {
             RouteConfig r;
             r.name = "r";
             r.answer = RouteAnswer::Refused;
             c.routes.push_back(r);
         },
         "routes",
         {}},
        {"a hosts file", [](AppConfig& c) { c.local.hosts_files = {"/etc/hosts"}; }, "local records", {}},
        {"the allow list",
         [](AppConfig& c) { c.server.allow = std::vector<std::string>{"10.0.0.0/8"}; },
         "allow list",
         {}},
        {"the rate and the share",
         [](AppConfig& c) {
             c.server.rate_limit = 10;
             c.server.max_connections_per_client = 4;
         },
         "rate limit, connection share",
         {}},
        {"the cache's bytes", [](AppConfig& c) { c.cache.max_bytes = 1; }, "cache", {}},
        {"the DNS listen address", [](AppConfig& c) { c.dns.listen = {"127.0.0.1:53"}; }, "no change", {"dns.listen"}},
        {"every listener",
         [](AppConfig& c) {
             c.server.listen = "[::1]:443";
             c.dot.listen = ListenAddresses{"127.0.0.1:853"};
             c.metrics.listen = "127.0.0.1:9100";
         },
         "no change",
         {"server.listen", "dot.listen", "metrics.listen"}},
        {"TLS turned on",
         [](AppConfig& c) {
             c.server.tls_certificate = "c.pem";
             c.server.tls_private_key = "k.pem";
         },
         "no change",
         {"server.tls_certificate"}},
        {"bootstrap",
         [](AppConfig& c) { c.upstream.bootstrap = {"udp://192.0.2.53"}; },
         "no change",
         {"upstream.bootstrap"}},
    };
    for (const auto& c : cases) {
        AppConfig loaded = base();
        c.change(loaded);
        EXPECT_EQ(restart_keys(base(), loaded), c.restart) << c.what;
        // For "every listener" this puts the three running listener settings back, which leaves
        // nothing to summarise: hence "no change" beside three restart keys.
        const AppConfig kept = keep_restart_settings(base(), loaded);
        // What takes a restart runs as it was; the summary is of what applies.
        EXPECT_TRUE(restart_keys(base(), kept).empty()) << c.what;
        EXPECT_EQ(change_summary(base(), kept), c.summary) << c.what;
    }
}

// TLS stays on with other files: the new pair is loaded, nothing restarts.
TEST(ConfigChanges, NewTlsPathsReloadThePair) {
    AppConfig running = base();
    running.server.tls_certificate = "old.pem";
    running.server.tls_private_key = "old.key";
    // Copied from running so that the certificate path alone differs; one changed path of the pair
    // is enough for "TLS files".
    AppConfig loaded = running;
    loaded.server.tls_certificate = "new.pem";
    EXPECT_TRUE(restart_keys(running, loaded).empty());
    EXPECT_EQ(keep_restart_settings(running, loaded).server.tls_certificate, "new.pem");
    // No key needed a restart, so loaded can be summarised directly, without the kept record.
    EXPECT_EQ(change_summary(running, loaded), "TLS files");
}

}  // namespace
}  // namespace zelvane::config
