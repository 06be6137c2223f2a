// The DoH kind of resolver: the query POSTed to the resolver's URL through
// the process's HTTP client, the 2xx body its answer (RFC 8484 4.1), any
// other status a failure, with the exchange's DEBUG events and the WARN for
// an error status (none for a cancelled exchange).
#pragma once

#include "http_client/http_client.hpp"
#include "metrics/metrics.hpp"
#include "upstream/resolver.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace zelvane::upstream {

// A resolver URL, parsed once when the client is built. One the HTTP client
// would take but check_resolver_url refuses (a port past 65535, which the
// URL parser wraps round) is unusable too.
struct PreparedResolver {
    std::optional<http_client::RequestUrl> url;
    Failure unusable;     // why `url` is empty (a builder error)
    std::string display;  // the URL as logged: without user information
    std::string problem;  // what is wrong with the URL when `url` is empty, as check_resolver_url says
};

PreparedResolver prepare_resolver(const http_client::HttpClient& http, const ResolverEntry& r);

class DohResolver final : public Resolver {
public:
    // Borrows everything; all of it outlives the resolver. `index`: where
    // `metrics` counts its exchanges (none: not counted).
    DohResolver(const ResolverEntry& entry, const PreparedResolver& prepared, http_client::HttpClient& http,
                metrics::Metrics* metrics = nullptr, std::optional<std::size_t> index = std::nullopt)
        : entry_{entry}, prepared_{prepared}, http_{http}, metrics_{metrics}, index_{index} {}

    // A timeout counts as one that marks the resolver down only when the try
    // had at least the connect timeout: a try cut short by the query's budget
    // says little of the resolver.
    asio::awaitable<ForwardResult> exchange(ByteView query, std::chrono::steady_clock::time_point deadline,
                                            unsigned max_requests) const override;

private:
    const ResolverEntry& entry_;
    const PreparedResolver& prepared_;
    http_client::HttpClient& http_;
    metrics::Metrics* metrics_;
    std::optional<std::size_t> index_;
};

}  // namespace zelvane::upstream
