// The plain DNS and DNS over TLS kinds of resolver (udp://, tcp://, tls://):
// the query's bytes to the resolver through dns_client, its answer back with
// the client's ID, a failure made the one Failure the walks and health read
// ("DNS error from upstream NAME: CAUSE"). A resolver named by host is
// looked up (net's lookup: the bootstrap resolvers when configured) and its
// addresses kept a minute, each tried in turn when one cannot be reached.
#pragma once

#include "dns_client/client.hpp"
#include "metrics/metrics.hpp"
#include "upstream/resolver.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::upstream {

class DnsResolver final : public Resolver {
public:
    // Borrows `metrics`, which outlives it. An unusable URL (a bad
    // port, tls_name on udp://) leaves it failing every exchange; unusable()
    // says why.
    DnsResolver(const ResolverEntry& entry, std::shared_ptr<dns_client::DotContext> tls,
                metrics::Metrics* metrics = nullptr, std::optional<std::size_t> index = std::nullopt);

    asio::awaitable<ForwardResult> exchange(ByteView query, std::chrono::steady_clock::time_point deadline,
                                            unsigned max_requests) const override;

    const std::optional<std::string>& unusable() const { return unusable_; }
    // The URL as logged.
    const std::string& display() const { return display_; }

    struct Resolved;

private:
    asio::awaitable<std::shared_ptr<const Resolved>> clients() const;

    const ResolverEntry entry_;  // its own: it may outlive the list it was made for
    std::optional<dns_client::DnsResolverTarget> target_;
    std::optional<std::string> unusable_;
    std::string display_;
    dns_client::DnsClientOptions options_;
    metrics::Metrics* metrics_;
    std::optional<std::size_t> index_;
    // The client of an address given as a literal: read by every worker at
    // every exchange, so never through an atomic shared_ptr, whose lock
    // word every worker would then write.
    std::shared_ptr<const Resolved> fixed_;
    // The clients of the addresses a named host has now.
    mutable std::atomic<std::shared_ptr<const Resolved>> resolved_;
};

}  // namespace zelvane::upstream
