/*
 * Turns one raw DNS query into a reply, together with the outcome and route that the caller
 * counts. A caller that must not wait tries relay_from_cache first; on nullopt it runs
 * relay_dns_query, which decodes the query afresh and suspends in the forward step. The cache path
 * itself logs nothing when it gives up, so the second path can report the query without repeating
 * an event. Both hand the decoded query back with the reply, still pointing into the caller's
 * bytes.
 */
#include "listener/relay.hpp"

#include "core/deadline.hpp"
#include "core/log.hpp"
#include "forward/forward.hpp"
#include "forward/outage.hpp"

namespace zelvane::dns::listener {

namespace {

void log_hit(const dns::QueryTexts& texts, std::size_t bytes, std::uint32_t age) {
    ZLOG_INFO(k_target, "DNS query answered from cache", log::kv("query", texts.query), log::kv("qtype", texts.qtype),
              log::kv("bytes", bytes), log::kv("age", age));
}

}  // namespace

// No cache, an undecodable query and a miss all end in the same silent nullopt. A malformed query
// therefore gets its warning and its SERVFAIL from relay_dns_query.
std::optional<Relayed> relay_from_cache(const upstream::UpstreamClient& client, ByteView query,
                                        const std::shared_ptr<cache::Cache>& cache,
                                        const asio::any_io_executor& executor, const forward::Router* router,
                                        const asio::ip::address& from) {
    if (!cache) return std::nullopt;
    auto parsed = dns::parse_dns_message(query);
    if (!parsed) return std::nullopt;
    auto hit = forward::routed_cached_answer(client, router, query, *parsed, cache, executor, from);
    if (!hit) return std::nullopt;
    // A Local reply did not come out of the cache, so it counts as Answered and no hit is logged.
    if (hit->source == forward::Forwarded::Source::Local) {
        return Relayed{std::move(*hit->reply), std::move(*parsed), metrics::Outcome::Answered, hit->route};
    }
    // The texts are built only if the event will be written, and before `parsed` is moved away
    // below.
    if (ZLOG_ENABLED(log::Level::Info, k_target)) log_hit(dns::query_texts(*parsed), hit->reply->size(), hit->age);
    return Relayed{std::move(*hit->reply), std::move(*parsed), metrics::Outcome::Cache, hit->route};
}

asio::awaitable<Relayed> relay_dns_query(metrics::Front front, const upstream::UpstreamClient& client, ByteView query,
                                         const std::shared_ptr<cache::Cache>& cache, const forward::Asker& from,
                                         const forward::Router* router) {
    // `parsed` is used again after the co_await, so the query bytes must stay alive until this
    // coroutine ends; Connection::answer passes its own copy.
    auto parsed = dns::parse_dns_message(query);
    if (!parsed) {
        ZLOG_WARN(k_target, "invalid DNS query", log::kv("error", parsed.error().message()));
        co_return Relayed{dns::minimal_servfail(), std::nullopt, metrics::Outcome::Invalid};
    }
    // Built before forwarding whatever the level: the failure event needs them.
    const dns::QueryTexts texts = dns::query_texts(*parsed);

    auto forwarded = co_await forward::route_and_forward(client, router, query, *parsed, cache, from);
    using Source = forward::Forwarded::Source;
    // The order matters: Cache, Refused and Route are settled by source alone, before `failure` is
    // looked at. A Local result with a failure passes them all and is logged as a failed forward.
    if (forwarded.source == Source::Cache) {
        log_hit(texts, forwarded.reply->size(), forwarded.age);
    } else if (forwarded.source == Source::Refused) {
        // Logged by the forward step, at most once a minute per name.
    } else if (forwarded.source == Source::Route || (forwarded.source == Source::Local && !forwarded.failure)) {
        // Nothing was forwarded: the forward step's DEBUG "query routed" says why.
    } else if (!forwarded.failure) {
        ZLOG_INFO(k_target, "DNS query forwarded", log::kv("query", texts.query), log::kv("qtype", texts.qtype),
                  log::kv("bytes", forwarded.reply->size()));
    } else if (forwarded.source == Source::Stale) {
        // The answer the client gets; the failure behind it is its `error`.
        ZLOG_WARN(k_target, "answered with a stale entry", log::kv("query", texts.query), log::kv("qtype", texts.qtype),
                  log::kv("expired_for", duration_text(std::chrono::seconds{forwarded.expired_for})),
                  log::kv("error", forwarded.failure->message()));
    } else if (forward::all_down(forwarded) && !forward::outage_count(front).note()) {
        // Summed up by the outage's summary lines (forward/outage.hpp).
        ZLOG_DEBUG(k_target, "upstream forward failed", log::kv("error", forwarded.failure->message()),
                   log::kv("query", texts.query));
    } else {
        // Reached when all_down() is false, or when note() returned true. note() runs only if
        // all_down() holds, so other failures leave the outage count alone.
        ZLOG_ERROR(k_target, "upstream forward failed", log::kv("error", forwarded.failure->message()),
                   log::kv("query", texts.query));
    }
    auto& reply = forwarded.reply;
    // Braced initialisers run left to right, so outcome_of() sees `reply` after its bytes were
    // moved out. The optional itself stays engaged, so it can still tell a reply from none.
    co_return Relayed{reply ? std::move(*reply) : dns::minimal_servfail(), std::move(*parsed),
                      forward::outcome_of(forwarded), forwarded.route};
}

}  // namespace zelvane::dns::listener
