#include "listener/relay.hpp"

#include "core/log.hpp"
#include "forward/forward.hpp"

namespace zelvane::dns::listener {

std::optional<dns::MessageView> decode_query(ByteView query) {
    auto parsed = dns::parse_dns_message(query);
    if (!parsed) {
        ZLOG_WARN(k_target, "invalid DNS query", log::kv("error", parsed.error().message()));
        return std::nullopt;
    }
    return std::move(*parsed);
}

Bytes relay_reply(upstream::ForwardResult answer, const dns::MessageView& query) {
    auto forwarded = forward::answer_or_servfail(std::move(answer), query);
    // Built whatever the level: both events need them.
    const dns::QueryTexts texts = dns::query_texts(query);
    if (!forwarded.failure) {
        ZLOG_INFO(k_target, "DNS query forwarded", log::kv("query", texts.query), log::kv("qtype", texts.qtype),
                  log::kv("bytes", forwarded.reply->size()));
    } else {
        ZLOG_ERROR(k_target, "upstream forward failed", log::kv("error", forwarded.failure->message()),
                   log::kv("query", texts.query));
    }
    auto& reply = forwarded.reply;
    return reply ? std::move(*reply) : dns::minimal_servfail();
}

}  // namespace zelvane::dns::listener
