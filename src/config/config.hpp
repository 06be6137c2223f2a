// The configuration record, loaded once at startup from a TOML file with the
// environment overrides applied, and read-only afterwards.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::config {

struct ServerConfig {
    std::string listen;
};

struct DnsListenerConfig {
    std::string listen = "0.0.0.0:5353";
};

struct ResolverEntry {
    std::string name;
    std::string url;
    bool operator==(const ResolverEntry&) const = default;
};

// The strategy names the file may give; main maps them onto the upstream
// client's own enum, so configuration does not depend on the upstream module.
enum class UpstreamStrategy { RoundRobin, Failover };

struct UpstreamConfig {
    std::vector<ResolverEntry> resolvers;
    std::string strategy;
    // Optional; absent means false, so an older file keeps the plain ring walk.
    bool health = false;  // learn which resolvers are down or slow
    bool hedge = false;   // send a slow query to a second resolver too

    // "round-robin" or "failover", byte for byte; anything else is an error
    // whose message names the text in quoted form.
    Result<UpstreamStrategy> parse_strategy() const;
};

// Loaded and type-checked, but nothing reads it: the service keeps no cache.
struct CacheConfig {
    bool enabled = false;
    std::uint64_t max_entries = 0;
    std::uint64_t max_ttl_secs = 0;
};

// Optional; no `listen` (or no section): no metrics listener.
struct MetricsConfig {
    std::optional<std::string> listen;  // host:port of GET /metrics
};

struct AppConfig {
    ServerConfig server;
    DnsListenerConfig dns;
    UpstreamConfig upstream;
    CacheConfig cache;
    MetricsConfig metrics;

    // Reads and maps the file, then applies DOH_LISTEN, DOH_UPSTREAM_STRATEGY
    // and DOH_UPSTREAM_RESOLVERS. The error is a single message (the TOML
    // reader's multi-line positioned text for syntax and mapping errors).
    static Result<AppConfig> load(const std::string& path);

    // Maps TOML text onto the record, without the environment step; exposed
    // for tests and fuzzing.
    static Result<AppConfig> parse(std::string_view toml_text);
};

// Applies the three environment overrides to a loaded record. Cannot fail.
void apply_env_overrides(AppConfig& config);

// "name=url,name=url": pieces split at every comma, trimmed of Unicode
// White_Space, split at the first "="; pieces without "=" are skipped.
std::vector<ResolverEntry> parse_resolver_list(std::string_view text);

}  // namespace zelvane::config
