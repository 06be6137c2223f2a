// One configuration made into what queries are served with: the default
// resolvers, the routes and local answers, the cache and the query rate, as
// one plan (forward/plan.hpp). Built at startup and again by every reload;
// a reload's generation carries over from the running one what stays: the
// cache (with its new limits), the rate limiter's buckets, the health of
// every resolver that is still configured the same way.
#pragma once

#include "config/config.hpp"
#include "core/error.hpp"
#include "forward/plan.hpp"
#include "metrics/metrics.hpp"
#include "upstream/doh_client.hpp"

#include <memory>

namespace zelvane {

namespace http_client {
class HttpClient;
}  // namespace http_client

// What every generation shares: the metrics and the process's HTTP client
// (its pools stay with it, so a resolver that stays keeps its connections).
struct GenerationContext {
    metrics::Metrics* metrics = nullptr;
    std::shared_ptr<http_client::HttpClient> http;
};

struct Generation {
    config::AppConfig config;
    upstream::DohClient doh;  // the default resolvers
    std::shared_ptr<const forward::Plan> plan;
};

// `previous`: the running generation on a reload, null at startup. The error
// names what is wrong (a route, a local record, a hosts file).
Result<Generation> build_generation(const config::AppConfig& config, const GenerationContext& context,
                                    const Generation* previous);

// What a reload's generation changes in what it kept of the running one:
// the cache's limits (dropping what they leave no room for) and the query
// rate, where `before` (the running configuration) differs. Building changes
// nothing that runs; this is called once everything has checked.
void apply_limits(const Generation& next, const config::AppConfig& before);

// Makes `config`'s resolvers and routes the ones `metrics` writes (those of
// other names keep their counters, unwritten); null metrics: nothing. Their
// names are registered by build_generation already, so this fails only on a
// configuration no generation was built from: past the metrics' cap on names.
Result<void> show_in_metrics(const config::AppConfig& config, metrics::Metrics* metrics);

}  // namespace zelvane
