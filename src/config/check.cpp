#include "config/check.hpp"

#include "core/quoted.hpp"

#include <fmt/format.h>

#include <string>

namespace zelvane::config {

namespace {

Result<void> check_upstream(UpstreamConfig& upstream) {
    auto selection = upstream.parse_strategy();
    if (!selection) return selection.error();
    upstream.selection = *selection;
    return Result<void>{};
}

// The error names the first bad entry as written.
Result<void> check_allow(ServerConfig& server) {
    if (!server.allow) return Result<void>{};
    std::vector<Network> networks;
    networks.reserve(server.allow->size());
    for (const auto& text : *server.allow) {
        auto network = parse_network(text);
        if (!network) return Error{"invalid network \"" + text + "\" in the allow list: " + network.error().message()};
        networks.push_back(*network);
    }
    server.allow_networks = std::move(networks);
    return Result<void>{};
}

}  // namespace

Result<UpstreamStrategy> UpstreamConfig::parse_strategy() const {
    if (strategy == "round-robin") return UpstreamStrategy::RoundRobin;
    if (strategy == "failover") return UpstreamStrategy::Failover;
    return Error(fmt::format("unknown upstream strategy: {} (expected {} or {})", quoted(strategy),
                             quoted("round-robin"), quoted("failover")));
}

Result<void> AppConfig::check_tls() const {
    const auto& cert = server.tls_certificate;
    const auto& key = server.tls_private_key;
    if (cert && !key)
        return Error{"tls_private_key is not set in [server]"}.context("cannot use tls_certificate " + *cert);
    if (key && !cert)
        return Error{"tls_certificate is not set in [server]"}.context("cannot use tls_private_key " + *key);
    if (dot.listen && !cert) {
        return Error{"DNS over TLS needs tls_certificate and tls_private_key in [server]"}.context(
            "cannot use [dot] listen " + fmt::format("{}", fmt::join(*dot.listen, ", ")));
    }
    return Result<void>{};
}

std::optional<Refusal> check(AppConfig& config) {
    using Check = Refusal::Check;
    if (auto checked = check_upstream(config.upstream); !checked) return Refusal{Check::Strategy, checked.error()};
    if (auto checked = config.check_tls(); !checked) return Refusal{Check::TlsKeys, checked.error()};
    if (auto checked = check_allow(config.server); !checked) return Refusal{Check::Allow, checked.error()};
    return std::nullopt;
}

}  // namespace zelvane::config
