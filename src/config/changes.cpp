#include "config/changes.hpp"

namespace zelvane::config {

namespace {

bool tls_on(const AppConfig& c) { return c.server.tls_certificate.has_value(); }

}  // namespace

std::vector<std::string_view> restart_keys(const AppConfig& running, const AppConfig& loaded) {
    std::vector<std::string_view> keys;
    if (running.server.listen != loaded.server.listen) keys.emplace_back("server.listen");
    if (running.dns.listen != loaded.dns.listen) keys.emplace_back("dns.listen");
    if (running.dot.listen != loaded.dot.listen) keys.emplace_back("dot.listen");
    if (running.metrics.listen != loaded.metrics.listen) keys.emplace_back("metrics.listen");
    // The fronts that speak TLS are chosen at start; which pair they use is not.
    if (tls_on(running) != tls_on(loaded)) keys.emplace_back("server.tls_certificate");
    // Every resolver host name is looked up through them from the start on.
    if (running.upstream.bootstrap != loaded.upstream.bootstrap) keys.emplace_back("upstream.bootstrap");
    return keys;
}

AppConfig keep_restart_settings(const AppConfig& running, AppConfig loaded) {
    loaded.server.listen = running.server.listen;
    loaded.dns.listen = running.dns.listen;
    loaded.dot.listen = running.dot.listen;
    loaded.metrics.listen = running.metrics.listen;
    if (tls_on(running) != tls_on(loaded)) {
        loaded.server.tls_certificate = running.server.tls_certificate;
        loaded.server.tls_private_key = running.server.tls_private_key;
    }
    loaded.upstream.bootstrap = running.upstream.bootstrap;
    return loaded;
}

std::string change_summary(const AppConfig& running, const AppConfig& loaded) {
    const auto& a = running;
    const auto& b = loaded;
    std::vector<std::string_view> parts;
    if (a.upstream.resolvers != b.upstream.resolvers || a.upstream.strategy != b.upstream.strategy) {
        parts.emplace_back("resolvers");
    }
    if (a.upstream.health != b.upstream.health || a.upstream.hedge != b.upstream.hedge) parts.emplace_back("health");
    if (a.routes != b.routes) parts.emplace_back("routes");
    if (a.local.records != b.local.records || a.local.hosts_files != b.local.hosts_files ||
        a.local.private_zones != b.local.private_zones) {
        parts.emplace_back("local records");
    }
    if (a.server.allow != b.server.allow) parts.emplace_back("allow list");
    if (a.server.rate_limit != b.server.rate_limit) parts.emplace_back("rate limit");
    if (a.server.max_connections_per_client != b.server.max_connections_per_client) {
        parts.emplace_back("connection share");
    }
    const auto& x = a.cache;
    const auto& y = b.cache;
    if (x.enabled != y.enabled || x.max_entries != y.max_entries || x.max_ttl_secs != y.max_ttl_secs ||
        x.stale_secs != y.stale_secs || x.prefetch != y.prefetch || x.byte_budget() != y.byte_budget()) {
        parts.emplace_back("cache");
    }
    if (a.log != b.log) parts.emplace_back("log filter");
    if (a.server.tls_certificate != b.server.tls_certificate || a.server.tls_private_key != b.server.tls_private_key) {
        parts.emplace_back("TLS files");
    }
    if (parts.empty()) return "no change";
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

}  // namespace zelvane::config
