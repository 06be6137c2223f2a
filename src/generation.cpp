#include "generation.hpp"

#include "core/log.hpp"
#include "resolvers_setup.hpp"

#include <algorithm>

namespace zelvane {

namespace {

constexpr std::string_view k_target = "zelvane";

// Configuration and the upstream module do not know each other; the mapping
// from the one onto the other lives here.
std::vector<upstream::ResolverEntry> upstream_resolvers(const config::UpstreamConfig& upstream) {
    std::vector<upstream::ResolverEntry> out;
    out.reserve(upstream.resolvers.size());
    for (const auto& r : upstream.resolvers) out.push_back(upstream::ResolverEntry{r.name, r.url, r.tls_name});
    return out;
}

upstream::UpstreamStrategy upstream_strategy(config::UpstreamStrategy strategy) {
    switch (strategy) {
        case config::UpstreamStrategy::RoundRobin: return upstream::UpstreamStrategy::RoundRobin;
        case config::UpstreamStrategy::Failover: return upstream::UpstreamStrategy::Failover;
    }
    return upstream::UpstreamStrategy::RoundRobin;
}

cache::CacheOptions cache_options(const config::CacheConfig& c) {
    const auto secs = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
    };
    return {.max_entries = static_cast<std::size_t>(c.max_entries),
            .max_bytes = static_cast<std::size_t>(c.byte_budget()),
            .max_ttl_secs = secs(c.max_ttl_secs),
            .stale_secs = secs(c.stale_secs),
            .prefetch = c.prefetch};
}

bool cache_on(const config::CacheConfig& c) { return c.enabled && c.max_entries > 0 && c.byte_budget() > 0; }

// One cache for every front end and worker; none when it is off. A reload
// keeps the running one, and the entries its new limits leave room for.
std::shared_ptr<cache::Cache> make_cache(const config::CacheConfig& c, const Generation* previous) {
    if (!cache_on(c)) return nullptr;
    const cache::CacheOptions options = cache_options(c);
    // Its new limits are applied with the rest of the reload (apply_limits).
    if (previous && previous->plan->cache) return previous->plan->cache;
    ZLOG_INFO(k_target, "answer cache enabled", log::kv("max_entries", options.max_entries),
              log::kv("max_bytes", options.max_bytes), log::kv("max_ttl_secs", options.max_ttl_secs),
              log::kv("stale_secs", options.stale_secs), log::kv("prefetch", options.prefetch));
    return std::make_shared<cache::Cache>(options);
}

// One limiter for every front end, so a client's rate is its total over
// them; none when the key is absent or 0. A reload keeps the running one's
// buckets.
std::shared_ptr<ratelimit::RateLimiter> make_rate_limiter(std::uint64_t per_second, const Generation* previous) {
    if (per_second == 0) return nullptr;
    if (per_second > ratelimit::RateBuckets::k_max_rate) {
        ZLOG_WARN(k_target, "server.rate_limit is above the largest the limiter keeps, using that",
                  log::kv("rate_limit", per_second), log::kv("used", ratelimit::RateBuckets::k_max_rate));
    }
    if (previous && previous->plan->rate_limit) return previous->plan->rate_limit;  // rate: apply_limits
    auto limiter = std::make_shared<ratelimit::RateLimiter>(per_second);
    ZLOG_INFO(k_target, "per-client query rate limit", log::kv("rate_limit", limiter->rate()));
    return limiter;
}

}  // namespace

Result<Generation> build_generation(const config::AppConfig& config, const GenerationContext& context,
                                    const Generation* previous) {
    const upstream::UpstreamStrategy strategy = upstream_strategy(config.upstream.selection);
    // Counted by name: a resolver a reload keeps keeps its counters. A
    // reload's lists carry the health of every resolver that stays.
    auto indices = metric_indices(context.metrics, config.upstream.resolvers);
    if (!indices) return indices.error();
    const upstream::DohOptions options{.health = config.upstream.health,
                                       .hedge = config.upstream.hedge,
                                       .metrics = context.metrics,
                                       .metric_indices = std::move(*indices),
                                       .previous = previous ? &previous->doh : nullptr};
    upstream::DohClient doh{upstream_resolvers(config.upstream), context.http, options};
    // A route's resolvers share the HTTP client and its cap; their health is
    // their own, and the metrics count them by name too.
    auto router = make_router(config.routes, config.local, doh, strategy, options,
                              previous ? previous->plan->router.get() : nullptr);
    if (!router) return router.error();
    auto plan = std::make_shared<const forward::Plan>(
        forward::Plan{.upstream = upstream::UpstreamClient{doh, strategy},
                      .router = std::move(*router),
                      .cache = make_cache(config.cache, previous),
                      .rate_limit = make_rate_limiter(config.server.rate_limit, previous)});
    return Generation{.config = config, .doh = std::move(doh), .plan = std::move(plan)};
}

void apply_limits(const Generation& next, const config::AppConfig& before) {
    const auto& plan = *next.plan;
    if (plan.cache && !(before.cache == next.config.cache)) {
        const std::size_t dropped = plan.cache->set_limits(cache_options(next.config.cache));
        ZLOG_INFO(k_target, "answer cache limits changed", log::kv("max_entries", next.config.cache.max_entries),
                  log::kv("max_bytes", next.config.cache.byte_budget()), log::kv("dropped", dropped));
    }
    if (plan.rate_limit && before.server.rate_limit != next.config.server.rate_limit) {
        plan.rate_limit->set_rate(next.config.server.rate_limit);
        ZLOG_INFO(k_target, "per-client query rate limit", log::kv("rate_limit", plan.rate_limit->rate()));
    }
}

Result<void> show_in_metrics(const config::AppConfig& config, metrics::Metrics* metrics) {
    if (metrics == nullptr) return {};
    std::vector<std::string> resolvers;
    for (const auto& r : config.upstream.resolvers) resolvers.push_back(r.name);
    std::vector<std::string> routes;
    for (const auto& route : config.routes) {
        routes.push_back(route.name);
        for (const auto& r : route.resolvers) resolvers.push_back(r.name);
    }
    return metrics->set_current(resolvers, routes);
}

}  // namespace zelvane
