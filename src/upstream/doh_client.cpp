#include "upstream/doh_client.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "dns_client/target.hpp"
#include "http_client/http_client.hpp"
#include "upstream/dns_resolver.hpp"
#include "upstream/doh_resolver.hpp"
#include "upstream/health.hpp"
#include "upstream/request_budget.hpp"
#include "upstream/url_check.hpp"
#include "upstream/walk.hpp"

#include <functional>

namespace zelvane::upstream {

using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::OwnEndpoints;

// The walks' state, and what the DoH resolvers borrow: their prepared URLs
// and the HTTP client. Never moved once built (the resolvers point into it).
struct DohState : WalkState {
    std::vector<PreparedResolver> prepared;  // in resolver order
    std::shared_ptr<HttpClient> http;
    // Destroyed before the health it reads (a member of the base).
    metrics::Watch health_watch;
};

namespace {

constexpr std::string_view k_target = k_doh_target;

// Each entry of `now` takes the health of the same entry in `old`'s list,
// each old one taken once (a list may name one resolver twice).
void carry_health(const DohClient& old, const std::vector<ResolverEntry>& now, ResolverHealth& health) {
    const ResolverHealth* was = old.health();
    if (was == nullptr) return;
    const auto& before = old.resolvers();
    std::vector<bool> taken(before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        for (std::size_t j = 0; j < before.size(); ++j) {
            if (taken[j] || before[j] != now[i]) continue;
            taken[j] = true;
            health.carry_from(*was, j, i);
            break;
        }
    }
}

std::shared_ptr<HttpClient> build_http_client(std::size_t max_connections) {
    HttpClientOptions options;
    options.max_connections = max_connections;
    auto built = HttpClient::build(options);
    // There is no way on without a client: the next line dereferences built, so it relies on this
    // macro not returning.
    if (!built) ZELVANE_FATAL("failed to build HTTP client", built.error().message());
    return std::move(*built);
}

}  // namespace

DohClient::DohClient(std::vector<ResolverEntry> resolvers, const DohOptions& options)
    : DohClient(std::move(resolvers), build_http_client(options.max_connections), options) {}

// The plain DNS or DoT kind `previous` made for the same entry, counted under
// the same metric index: its clients keep their connections. Null when there
// is none (a DoH resolver's pools are the HTTP client's, kept anyway).
std::shared_ptr<const Resolver> DohClient::kept_kind(const DohClient* previous, const ResolverEntry& entry,
                                                     std::optional<std::size_t> index) {
    if (previous == nullptr) return nullptr;
    const DohState& was = *previous->state_;
    for (std::size_t j = 0; j < was.resolvers.size(); ++j) {
        if (was.resolvers[j] != entry || !dns_client::is_dns_resolver_url(entry.url)) continue;
        const std::size_t was_index = j < was.metric_indices.size() ? was.metric_indices[j] : metrics::k_no_index;
        if (was_index == index.value_or(metrics::k_no_index)) return was.kinds[j];
    }
    return nullptr;
}

DohClient::DohClient(std::vector<ResolverEntry> resolvers, std::shared_ptr<HttpClient> http, DohOptions options) {
    auto state = std::make_shared<DohState>();
    state->resolvers = std::move(resolvers);
    state->http = std::move(http);
    state->prepared.reserve(state->resolvers.size());
    for (const auto& r : state->resolvers) {
        // A plain DNS or DoT resolver has no HTTP request to prepare.
        state->prepared.push_back(dns_client::is_dns_resolver_url(r.url) ? PreparedResolver{}
                                                                         : prepare_resolver(*state->http, r));
        if (auto& url = state->prepared.back().url) http_client::set_tls_name(*url, r.tls_name);
    }
    state->kinds.reserve(state->resolvers.size());
    std::shared_ptr<dns_client::DotContext> dot;  // one trust store for every DoT resolver
    for (std::size_t i = 0; i < state->resolvers.size(); ++i) {
        const ResolverEntry& r = state->resolvers[i];
        const std::optional<std::size_t> index =
            i < options.metric_indices.size() ? std::optional{options.metric_indices[i]} : std::nullopt;
        if (!dns_client::is_dns_resolver_url(r.url)) {
            state->kinds.push_back(
                std::make_shared<DohResolver>(r, state->prepared[i], *state->http, options.metrics, index));
            continue;
        }
        if (auto kept = kept_kind(options.previous, r, index)) {
            state->kinds.push_back(std::move(kept));
            continue;
        }
        if (!dot && r.url.starts_with("tls://")) {
            if (auto built = dns_client::DotContext::build()) dot = std::move(*built);
        }
        auto kind = std::make_shared<DnsResolver>(r, dot, options.metrics, index);
        if (kind->unusable()) {
            // The check's words name the value that is wrong.
            const auto checked = check_resolver_url(r.url, r.tls_name);
            const std::string why = checked ? *kind->unusable() : checked.error().message();
            ZLOG_WARN(k_target, "resolver URL cannot be used; every query to it will fail", log::kv("resolver", r.name),
                      log::kv("url", kind->display()), log::kv("error", why));
        }
        state->kinds.push_back(std::move(kind));
    }
    if (options.health) {
        state->health = std::make_unique<ResolverHealth>(
            state->resolvers.size(), static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
        if (options.previous != nullptr) carry_health(*options.previous, state->resolvers, *state->health);
    }
    state->hedge = options.hedge && options.health;
    state->metrics = options.metrics;
    state->metric_indices = std::move(options.metric_indices);
    state->metric_indices.resize(state->resolvers.size(), metrics::k_no_index);
    if (state->metrics && state->health) {
        // The watch ends before the health does (see DohState), so the
        // source may hold it by address.
        state->health_watch =
            state->metrics->watch_resolvers(state->metric_indices, [health = state->health.get()](std::size_t i) {
                if (i >= health->size()) return metrics::ResolverState::Up;
                if (health->down(i)) return metrics::ResolverState::Down;
                return health->degraded(i) ? metrics::ResolverState::Degraded : metrics::ResolverState::Up;
            });
    }
    state_ = std::move(state);
    if (options.hedge && !options.health) {
        ZLOG_WARN(k_target, "hedging needs resolver health; hedge is off");
    }
    // Built once, at startup: say now which resolvers can never answer, and
    // load the trust store now rather than in the first query's time.
    const auto& list = state_->resolvers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (dns_client::is_dns_resolver_url(list[i].url)) continue;  // said above
        const auto& p = state_->prepared[i];
        if (p.url) {
            std::string why;
            if (p.url->https && state_->http->tls_context(&why) == nullptr) {
                ZLOG_WARN(k_target, "https resolver cannot be reached; every query to it will fail",
                          log::kv("resolver", list[i].name), log::kv("url", p.display), log::kv("error", why));
            }
            continue;
        }
        ZLOG_WARN(k_target, "resolver URL cannot be used; every query to it will fail",
                  log::kv("resolver", list[i].name), log::kv("url", p.display), log::kv("error", p.problem));
    }
}

const std::vector<ResolverEntry>& DohClient::resolvers() const { return state_->resolvers; }
const std::shared_ptr<HttpClient>& DohClient::http() const { return state_->http; }
ResolverHealth* DohClient::health() const { return state_->health.get(); }

void DohClient::set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    state_->http->set_own_endpoints(std::move(endpoints));
    // Read back from the client, so the warnings below use the same set that its requests are
    // checked against. The pointer must not be null once the endpoints are set.
    const OwnEndpoints& own = *state_->http->own_endpoints();
    const auto& list = state_->resolvers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& url = state_->prepared[i].url;
        // Already reported at construction, and there is no host to compare.
        if (!url) continue;
        const bool direct = own.reaches(url->host, url->port);
        // Warns when either the URL or its proxy is ours. If both are, the message names the URL,
        // as direct is tested first.
        if (!direct && !(url->proxy && own.reaches(url->proxy->host, url->proxy->port))) continue;
        ZLOG_WARN(k_target,
                  direct ? "resolver URL names this server's own DoH listener; every query to it will fail"
                         : "resolver's proxy is this server's own DoH listener; every query to it will fail",
                  log::kv("resolver", list[i].name), log::kv("url", state_->prepared[i].display));
    }
}

// Not a coroutine: the walk's frame is the only one held.
asio::awaitable<ForwardResult> DohClient::forward_from(ByteView query, std::uint64_t start) const {
    return walk(*state_, query, start, k_query_budget);
}

asio::awaitable<ForwardResult> DohClient::query_resolver(const ResolverEntry& resolver, ByteView query) const {
    // Entries of our own list come prepared; any other is parsed here.
    const auto& list = state_->resolvers;
    const std::less<const ResolverEntry*> before;
    if (!list.empty() && !before(&resolver, list.data()) && before(&resolver, list.data() + list.size())) {
        const auto i = static_cast<std::size_t>(&resolver - list.data());
        co_return co_await state_->kinds[i]->exchange(query, Clock::time_point::max(), k_request_budget.per_resolver);
    }
    const PreparedResolver prepared = prepare_resolver(*state_->http, resolver);
    const DohResolver doh{resolver, prepared, *state_->http};
    co_return co_await doh.exchange(query, Clock::time_point::max(), k_request_budget.per_resolver);
}

// The counter sits behind a shared pointer because an atomic cannot be copied and copies of this
// client must draw from the same sequence.
UpstreamClient::UpstreamClient(DohClient client, UpstreamStrategy strategy)
    : client_{std::move(client)}, strategy_{strategy}, counter_{std::make_shared<std::atomic<std::uint64_t>>(0)} {}

// Not a coroutine: the walk's frame is the only one held.
asio::awaitable<ForwardResult> UpstreamClient::forward(ByteView query) const {
    return client_.forward_from(query, counter_->fetch_add(1, std::memory_order_relaxed));
}

}  // namespace zelvane::upstream
