// The configuration record, loaded once at startup from a TOML file with the
// environment overrides applied and its values checked, and read-only
// afterwards.
#pragma once

#include "config/unknown_keys.hpp"
#include "core/error.hpp"
#include "core/network.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::config {

// Listen addresses, "host:port" each: a TOML string gives one, an array of
// strings several (at least one).
using ListenAddresses = std::vector<std::string>;

struct ServerConfig {
    std::string listen;
    // PEM files; both or neither. With both, the DoH listener speaks TLS.
    std::optional<std::string> tls_certificate;
    std::optional<std::string> tls_private_key;
    // Client networks in CIDR text as written; absent (nullopt) means the
    // access module's built-in list of local and private networks.
    std::optional<std::vector<std::string>> allow;
    // `allow` parsed, by load's check: present exactly when `allow` is.
    std::optional<std::vector<Network>> allow_networks;
    // Open TCP, DoT and DoH connections one client address (an IPv4 /32, an
    // IPv6 /64) may hold on each front.
    std::uint64_t max_connections_per_client = 256;
    // Queries a second per client address, with a second's worth as burst;
    // 0 (or absent): no limit.
    std::uint64_t rate_limit = 0;
};

// DNS over TLS; absent, or without `listen`, means no such listener.
struct DotConfig {
    std::optional<ListenAddresses> listen;
};

struct DnsListenerConfig {
    ListenAddresses listen{"0.0.0.0:5353"};
};

struct ResolverEntry {
    std::string name;
    std::string url;
    // Optional, table form only: the name a tls:// (or https://) resolver's
    // certificate must carry when its URL gives an address.
    std::string tls_name{};
    bool operator==(const ResolverEntry&) const = default;
};

// The strategy names the file may give; main maps them onto the upstream
// client's own enum, so configuration does not depend on the upstream module.
enum class UpstreamStrategy { RoundRobin, Failover };

struct UpstreamConfig {
    std::vector<ResolverEntry> resolvers;
    std::string strategy;  // as written: the startup log shows it
    // `strategy` parsed, by load's check.
    UpstreamStrategy selection = UpstreamStrategy::RoundRobin;
    // Optional; absent means false, so an older file keeps the plain ring walk.
    bool health = false;  // learn which resolvers are down or slow
    bool hedge = false;   // send a slow query to a second resolver too
    // Optional: resolvers by IP literal ("udp://9.9.9.9", "tls://1.1.1.1",
    // "https://[2620:fe::fe]/dns-query") that look up every resolver's host
    // name; none: the system's resolver.
    std::vector<std::string> bootstrap;

    // "round-robin" or "failover", byte for byte; anything else is an error
    // whose message names the text in quoted form.
    Result<UpstreamStrategy> parse_strategy() const;
};

// The answer cache. Off: every query goes upstream.
struct CacheConfig {
    bool enabled = false;
    std::uint64_t max_entries = 0;
    std::uint64_t max_ttl_secs = 0;
    // Optional: how long an expired answer may still be sent when no
    // resolver answers (0: never), and whether popular answers are refreshed
    // before they expire.
    std::uint64_t stale_secs = 86'400;
    bool prefetch = true;
    // Optional: the most bytes the entries may take, their answers and their
    // own bookkeeping. Absent: 1 KiB per entry of max_entries.
    std::optional<std::uint64_t> max_bytes;

    // max_bytes, or its default.
    std::uint64_t byte_budget() const;
    bool operator==(const CacheConfig&) const = default;
};

// What a route answers itself, forwarding nothing: NXDOMAIN or REFUSED.
enum class RouteAnswer { Nxdomain, Refused };

// One [[route]]: the queries it takes (by zone, by client network, or both)
// and where they go (its own resolvers, or an answer of ours). The load holds
// routes to their shape (route_section.hpp); the zone and network texts are
// checked when the route table is built at startup.
struct RouteConfig {
    std::string name;                      // unique, not empty, not "default" or "local"
    std::vector<std::string> zones;        // none: every name (the root)
    std::vector<std::string> clients;      // CIDR texts as in server.allow; none: every client
    std::vector<ResolverEntry> resolvers;  // none exactly when `answer` is set
    std::optional<RouteAnswer> answer;
    bool operator==(const RouteConfig&) const = default;
};

// Optional; no `listen` (or no section): no metrics listener.
struct MetricsConfig {
    std::optional<std::string> listen;  // host:port of GET /metrics
};

// Optional; absent: no local records, and every name is forwarded.
struct LocalConfig {
    // Zone-file lines ("nas.lan. 300 IN A 192.168.1.10") and hosts(5) file
    // paths, taken as written: the local module parses them at startup.
    std::vector<std::string> records;
    std::vector<std::string> hosts_files;
    // Answer the private reverse zones, home.arpa, invalid and localhost here.
    bool private_zones = false;
};

// Optional. The log filter (directives as ZELVANE_LOG takes them), for a
// filter that a reload can change; ZELVANE_LOG, when set, wins.
struct LogConfig {
    std::optional<std::string> filter;
    bool operator==(const LogConfig&) const = default;
};

struct Loaded;

struct AppConfig {
    ServerConfig server;
    DnsListenerConfig dns;
    UpstreamConfig upstream;
    CacheConfig cache;
    DotConfig dot;
    MetricsConfig metrics;
    std::vector<RouteConfig> routes;  // [[route]], in file order; none: every query to upstream.resolvers
    LocalConfig local;
    LogConfig log;

    // The TLS keys taken together: a certificate without its key (or the
    // reverse), or a DoT listener without the pair. The error names the key
    // and its value ("cannot use tls_certificate <path>") with the reason.
    Result<void> check_tls() const;

    // Reads and maps the file, applies DOH_LISTEN, DOH_UPSTREAM_STRATEGY and
    // DOH_UPSTREAM_RESOLVERS, then checks the values and fills in their parsed
    // forms. The error (the file could not be read or mapped) is a single
    // message (the TOML reader's multi-line positioned text for syntax and
    // mapping errors); a value the checks refuse is in the Loaded instead.
    static Result<Loaded> load(const std::string& path);

    // Maps TOML text onto the record, without the environment step; exposed
    // for tests and fuzzing. With `unknown_keys`, the keys no section reads
    // are put there in file order (when the mapping succeeds).
    static Result<AppConfig> parse(std::string_view toml_text, std::vector<UnknownKey>* unknown_keys = nullptr);
};

// A value of a mapped file that a check refused, and which check it was. The
// error is the check's own, for the startup to report without context.
struct Refusal {
    enum class Check { Strategy, TlsKeys, Allow };
    Check check;
    Error error;
};

// A file read and mapped, with its values checked. Without a refusal every
// value of `config` is valid and parsed. With one, the texts as written are
// still there, and so are the values of the checks that come before the
// refused one (in the order of Check): the startup log shows what was
// configured before it reports the refusal, and the TLS pair is loaded before
// the allow list's verdict.
struct Loaded {
    AppConfig config;
    std::optional<Refusal> refusal;
    std::vector<UnknownKey> unknown_keys;  // for log_unknown_keys
};

// Applies the three environment overrides to a loaded record. Cannot fail.
void apply_env_overrides(AppConfig& config);

// "name=url,name=url": pieces split at every comma, trimmed of Unicode
// White_Space, split at the first "="; pieces without "=" are skipped, and
// put in `skipped` (trimmed, empty ones left out) when it is given.
std::vector<ResolverEntry> parse_resolver_list(std::string_view text, std::vector<std::string>* skipped = nullptr);

// `entry` without the user information of a URL ("https://u:p@host/" gives
// "https://host/"), so a skipped entry can be logged without its secret.
std::string without_user_info(std::string_view entry);

}  // namespace zelvane::config
