#include "forward/forward.hpp"

#include "core/log.hpp"
#include "core/task.hpp"
#include "dns/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>

namespace zelvane::forward {

namespace {

constexpr std::string_view k_target = "zelvane::forward";

// What a leading query hands the queries that waited for it: the answer
// made fit for any client with the key (shareable()), or the failure.
struct UpstreamOutcome final : cache::Cache::Outcome {
    explicit UpstreamOutcome(upstream::ForwardResult r) : result{std::move(r)} {}
    upstream::ForwardResult result;
};

void warn_refused(const dns::MessageView& parsed) {
    const dns::QueryTexts texts = dns::query_texts(parsed);
    ZLOG_WARN(k_target, "identical queries refused: too many wait for one upstream exchange",
              log::kv("query", texts.query), log::kv("qtype", texts.qtype),
              log::kv("waiters", cache::Cache::k_max_waiters),
              log::kv("per_client", cache::Cache::k_max_waiters_per_client));
}

// Ends a lead however the leader ends: a leader destroyed before its answer
// (at shutdown) lets its waiters try again rather than wait for ever.
class Lead {
public:
    Lead(cache::Cache& cache, const cache::CacheKey& key) : cache_{cache}, key_{key} {}
    ~Lead() {
        if (!done_) cache_.finish(key_, nullptr);
    }
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    void finish(const std::function<std::shared_ptr<const cache::Cache::Outcome>()>& make_outcome) {
        done_ = true;
        cache_.finish_with(key_, make_outcome);
    }

private:
    cache::Cache& cache_;
    const cache::CacheKey& key_;
    bool done_ = false;
};

Forwarded failed(cache::Cache& cache, const cache::CacheKey& key, const dns::MessageView& parsed, Failure error) {
    if (auto stale = cache.stale(key, parsed, cache::Clock::now())) {
        return Forwarded{.reply = std::move(stale->reply),
                         .failure = std::move(error),
                         .source = Forwarded::Source::Stale,
                         .expired_for = stale->expired_for};
    }
    return Forwarded{.reply = dns::build_servfail(parsed), .failure = std::move(error)};
}

// Refreshes the entry that `query` hit, in the background; its answer
// replaces the entry when it is storable.
asio::awaitable<void> prefetch(upstream::UpstreamClient client, std::shared_ptr<cache::Cache> cache, Bytes query,
                               std::uint16_t key_route) {
    const auto parsed = dns::parse_dns_message(query);
    if (!parsed) co_return;
    const auto key = cache::cache_key(*parsed, key_route);
    if (!key) co_return;
    auto answer = co_await client.forward(query);
    if (answer) cache->store(*key, *answer, *parsed, cache::Clock::now());
}

std::optional<Forwarded> hit_for(const upstream::UpstreamClient& client, ByteView query, const dns::MessageView& parsed,
                                 const std::shared_ptr<cache::Cache>& cache, const cache::CacheKey& key,
                                 const asio::any_io_executor& executor, bool count_miss, std::uint16_t key_route) {
    auto hit = cache->lookup(key, parsed, cache::Clock::now(), count_miss);
    if (!hit) return std::nullopt;
    if (hit->prefetch) {
        cache->count_prefetch();
        asio::co_spawn(executor, prefetch(client, cache, Bytes(query.begin(), query.end()), key_route),
                       TaskFailureLogger{k_target, "cache prefetch"});
    }
    return Forwarded{
        .reply = std::move(hit->reply), .failure = std::nullopt, .source = Forwarded::Source::Cache, .age = hit->age};
}

std::optional<Forwarded> cached_answer_keyed(const upstream::UpstreamClient& client, ByteView query,
                                             const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                             const asio::any_io_executor& executor, std::uint16_t key_route) {
    const auto key = cache ? cache::cache_key(parsed, key_route) : std::nullopt;
    if (!key) return std::nullopt;
    // A miss here is looked up again by forward_or_servfail, which counts it.
    return hit_for(client, query, parsed, cache, *key, executor, false, key_route);
}

asio::awaitable<Forwarded> forward_keyed(const upstream::UpstreamClient& client, ByteView query,
                                         const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                         cache::ClientTag from, std::uint16_t key_route);

void log_routed(std::string_view route, const dns::MessageView& parsed) {
    if (ZLOG_ENABLED(log::Level::Debug, k_target)) {
        ZLOG_DEBUG(k_target, "query routed", log::kv("route", route), log::kv("query", dns::query_texts(parsed).query));
    }
}

// A reply from the local data: nothing cached, nothing forwarded.
Forwarded local_answer(const dns::MessageView& parsed, Bytes reply) {
    log_routed("local", parsed);
    return Forwarded{.reply = std::move(reply),
                     .failure = std::nullopt,
                     .source = Forwarded::Source::Local,
                     .route = metrics::k_route_local};
}

// The cache key's route number: 0 is the default's.
std::uint16_t key_number(const Router::Decision& d) { return d.target->cache_key; }

}  // namespace

std::optional<Forwarded> cached_answer(const upstream::UpstreamClient& client, ByteView query,
                                       const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                       const asio::any_io_executor& executor) {
    return cached_answer_keyed(client, query, parsed, cache, executor, 0);
}

std::optional<Forwarded> routed_cached_answer(const upstream::UpstreamClient& client, const Router* router,
                                              ByteView query, const dns::MessageView& parsed,
                                              const std::shared_ptr<cache::Cache>& cache,
                                              const asio::any_io_executor& executor,
                                              const boost::asio::ip::address& from) {
    auto d = router ? router->decide(parsed, from) : Router::Decision{};
    using Kind = Router::Decision::Kind;
    if (d.kind == Kind::Local) return local_answer(parsed, std::move(d.local.reply));
    if (d.kind == Kind::Answer || d.kind == Kind::Chain) return std::nullopt;
    if (d.kind == Kind::Default) return cached_answer_keyed(client, query, parsed, cache, executor, 0);
    auto hit = cached_answer_keyed(*d.target->resolvers, query, parsed, cache, executor, key_number(d));
    if (hit) hit->route = d.target->metric_index;
    return hit;
}

namespace {

// Every way but the default resolvers', once decided.
asio::awaitable<Forwarded> routed(const upstream::UpstreamClient& client, const Router* router, ByteView query,
                                  const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                  const Asker& from, Router::Decision d) {
    using Kind = Router::Decision::Kind;
    if (d.kind == Kind::Local) co_return local_answer(parsed, std::move(d.local.reply));
    if (d.kind == Kind::Chain) {
        // The chain's last name, asked as any query is (it has no local
        // records: route, private zone or resolvers), then joined to the
        // local part.
        log_routed("local", parsed);
        const Bytes& target_query = d.local.target_query;
        const auto target = dns::parse_dns_message(target_query);
        if (!target) co_return local_answer(parsed, local::LocalData::finish_chain(parsed, d.local, {}));
        Forwarded tail = co_await route_and_forward(client, router, target_query, *target, cache, from);
        const ByteView tail_bytes = tail.reply ? ByteView{*tail.reply} : ByteView{};
        Forwarded out = local_answer(parsed, local::LocalData::finish_chain(parsed, d.local, tail_bytes));
        out.failure = std::move(tail.failure);
        co_return out;
    }
    log_routed(d.target->name, parsed);
    if (d.kind == Kind::Answer) {
        const std::uint8_t rcode = d.target->answer == FixedAnswer::Nxdomain ? 3 : 5;
        co_return Forwarded{.reply = dns::build_rcode_reply(parsed, rcode),
                            .failure = std::nullopt,
                            .source = Forwarded::Source::Route,
                            .route = d.target->metric_index};
    }
    auto forwarded = co_await forward_keyed(*d.target->resolvers, query, parsed, cache, from.tag, key_number(d));
    forwarded.route = d.target->metric_index;
    co_return forwarded;
}

}  // namespace

// Not a coroutine: a query for the default resolvers holds the forward
// step's frame alone, as it did before there were routes.
asio::awaitable<Forwarded> route_and_forward(const upstream::UpstreamClient& client, const Router* router,
                                             ByteView query, const dns::MessageView& parsed,
                                             const std::shared_ptr<cache::Cache>& cache, const Asker& from) {
    auto d = router ? router->decide(parsed, from.address) : Router::Decision{};
    if (d.kind == Router::Decision::Kind::Default) return forward_keyed(client, query, parsed, cache, from.tag, 0);
    return routed(client, router, query, parsed, cache, from, std::move(d));
}

asio::awaitable<Forwarded> forward_or_servfail(const upstream::UpstreamClient& client, ByteView query,
                                               const dns::MessageView& parsed) {
    // The bytes as the client sent them, never a re-encoding.
    auto answer = co_await client.forward(query);
    if (answer) co_return Forwarded{.reply = std::move(*answer), .failure = std::nullopt};
    co_return Forwarded{.reply = dns::build_servfail(parsed), .failure = std::move(answer).error()};
}

asio::awaitable<Forwarded> forward_or_servfail(const upstream::UpstreamClient& client, ByteView query,
                                               const dns::MessageView& parsed,
                                               const std::shared_ptr<cache::Cache>& cache, cache::ClientTag from) {
    co_return co_await forward_keyed(client, query, parsed, cache, from, 0);
}

namespace {

asio::awaitable<Forwarded> through_cache(const upstream::UpstreamClient& client, ByteView query,
                                         const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                         cache::ClientTag from, std::uint16_t key_route, cache::CacheKey key);

// Not a coroutine: a query the cache cannot take holds only the small frame
// of forward_or_servfail (a frame past glibc's per-thread cache of small
// blocks costs a slow malloc for every query).
asio::awaitable<Forwarded> forward_keyed(const upstream::UpstreamClient& client, ByteView query,
                                         const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                         cache::ClientTag from, std::uint16_t key_route) {
    auto key = cache ? cache::cache_key(parsed, key_route) : std::nullopt;
    if (!key) return forward_or_servfail(client, query, parsed);
    return through_cache(client, query, parsed, cache, from, key_route, *key);
}

asio::awaitable<Forwarded> through_cache(const upstream::UpstreamClient& client, ByteView query,
                                         const dns::MessageView& parsed, const std::shared_ptr<cache::Cache>& cache,
                                         cache::ClientTag from, std::uint16_t key_route, const cache::CacheKey key) {
    for (;;) {
        if (auto hit =
                hit_for(client, query, parsed, cache, key, co_await asio::this_coro::executor, true, key_route)) {
            co_return std::move(*hit);
        }

        const cache::Cache::Joined joined = co_await cache->join(key, from);
        if (joined.role == cache::Cache::Role::Wait) {
            if (!joined.outcome) continue;  // the leader went away: look again
            const auto& result = static_cast<const UpstreamOutcome&>(*joined.outcome).result;
            if (result) co_return Forwarded{.reply = cache::reflect_for(*result, parsed), .failure = std::nullopt};
            co_return failed(*cache, key, parsed, result.error());
        }
        if (joined.role == cache::Cache::Role::Refused) {
            // Past the bound the upstream still sees one exchange for the
            // key: a burst costs it nothing more, and this client a retry.
            if (joined.warn && ZLOG_ENABLED(log::Level::Warn, k_target)) warn_refused(parsed);
            co_return Forwarded{
                .reply = dns::build_servfail(parsed), .failure = std::nullopt, .source = Forwarded::Source::Refused};
        }

        Lead lead{*cache, key};
        auto answer = co_await client.forward(query);
        if (answer) cache->store(key, *answer, parsed, cache::Clock::now());
        // The waiters share one copy of the result, with nothing in it of
        // this client's; the leader keeps the upstream's answer to it.
        lead.finish([&] {
            return std::make_shared<const UpstreamOutcome>(
                answer ? upstream::ForwardResult{cache::shareable(*answer, key)} : answer);
        });
        if (answer) co_return Forwarded{.reply = std::move(*answer), .failure = std::nullopt};
        co_return failed(*cache, key, parsed, std::move(answer).error());
    }
}

}  // namespace

}  // namespace zelvane::forward
