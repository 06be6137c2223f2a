// Startup pieces of where queries go besides the default resolvers: the
// routes and local answers the forward step takes first, and the host names
// of resolvers (the bootstrap resolvers, or a warning when the system's
// resolver is this service). Main calls these once, in order.
#pragma once

#include "bootstrap/bootstrap.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "forward/router.hpp"
#include "upstream/doh_client.hpp"

#include <memory>
#include <vector>

namespace zelvane {

// What the forward step takes before the default resolvers: the local data,
// and the routes with the table to find them by, each with its answer or its
// resolvers (a DohClient of its own on the process's one HTTP client, counted
// in `options.metrics` by their names and the route's). Null when there is
// neither. The error names the entry or route and what is wrong, or that the
// metrics hold no more names.
// `previous`: the running routes on a reload; a route of the same name
// carries the health of its resolvers that stay.
Result<std::shared_ptr<const forward::Router>> make_router(const std::vector<config::RouteConfig>& routes,
                                                           const config::LocalConfig& local_config,
                                                           const upstream::DohClient& doh,
                                                           upstream::UpstreamStrategy strategy,
                                                           const upstream::DohOptions& options,
                                                           const forward::Router* previous = nullptr);

// The metric index of each of `resolvers` (registered by name, see
// Metrics::resolver_index), for DohOptions::metric_indices; none without
// metrics.
Result<std::vector<std::size_t>> metric_indices(metrics::Metrics* metrics,
                                                const std::vector<config::ResolverEntry>& resolvers);

// The bootstrap of `[upstream] bootstrap` (null when absent), its resolvers
// reached over DoH through `doh`'s HTTP client or over plain DNS and DoT, and
// /etc/hosts read once, first. The error names an entry that is not a
// resolver URL with an IP literal.
Result<std::shared_ptr<bootstrap::Bootstrap>> make_bootstrap(const config::UpstreamConfig& upstream,
                                                             const upstream::DohClient& doh);

// Without bootstrap resolvers: a WARN when a resolver (of the default list or
// a route) is given by host name and the system's first nameserver is one of
// `dns_listen`, since getaddrinfo would then ask this service for it.
void warn_if_resolved_through_self(const config::AppConfig& config);

// A WARN when the default resolver list is empty: every query (every one no
// route or local record answers, when there are some) gets SERVFAIL.
void warn_if_no_resolvers(const config::AppConfig& config);

// Every resolver URL of `config` (the default list, each route's and the
// bootstrap entries, which must also give an IP address) as
// upstream::check_resolver_url judges it. The error is the first bad one's:
// the resolver (and route) with its URL, caused by what is wrong.
Result<void> check_resolver_urls(const config::AppConfig& config);

}  // namespace zelvane
