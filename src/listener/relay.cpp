#include "listener/relay.hpp"

#include "core/log.hpp"

namespace zelvane::listener {

asio::awaitable<Relayed> relay_dns_query(const upstream::UpstreamClient& client, ByteView query) {
    auto parsed = dns::parse_dns_message(query);
    if (!parsed) {
        ZLOG_WARN(k_target, "invalid DNS query", log::kv("error", parsed.error().message()));
        co_return Relayed{dns::minimal_servfail(), std::nullopt};
    }
    // Built before forwarding whatever the level: the failure event needs them.
    const dns::QueryTexts texts = dns::query_texts(*parsed);

    // The bytes as the client sent them, never a re-encoding.
    auto answer = co_await client.forward(query);
    if (answer) {
        ZLOG_INFO(k_target, "DNS query forwarded", log::kv("query", texts.query), log::kv("qtype", texts.qtype),
                  log::kv("bytes", answer->size()));
        co_return Relayed{std::move(*answer), std::move(*parsed)};
    }
    ZLOG_ERROR(k_target, "upstream forward failed", log::kv("error", answer.error().display()),
               log::kv("query", texts.query));
    auto servfail = dns::build_servfail(*parsed);
    co_return Relayed{servfail ? std::move(*servfail) : dns::minimal_servfail(), std::move(*parsed)};
}

}  // namespace zelvane::listener
