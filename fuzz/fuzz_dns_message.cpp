// Feeds arbitrary bytes to the DNS message helpers. Whatever decodes must give
// texts and a SERVFAIL that decodes again with the same questions, and a
// truncated reply that decodes too.
#include "dns/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    const ByteView bytes{data, size};
    auto message = dns::parse_dns_message(bytes);
    if (!message) {
        if (message.error().message().rfind("invalid DNS message: ", 0) != 0) std::abort();
        return 0;
    }
    const auto texts = dns::query_texts(*message);
    if (message->questions().empty() != texts.query.empty()) std::abort();

    if (auto servfail = dns::build_servfail(*message)) {
        auto again = dns::parse_dns_message(*servfail);
        if (!again || again->questions().size() != message->questions().size()) std::abort();
        const auto texts_again = dns::query_texts(*again);
        if (texts_again.query != texts.query || texts_again.qtype != texts.qtype) std::abort();
        if (again->header().id != message->header().id || again->edns_udp_size()) std::abort();
    }

    // The message as its own answer: the reply keeps its question section.
    const Bytes reply = dns::truncated_reply(bytes, *message);
    auto truncated = dns::parse_dns_message(reply);
    if (!truncated || !truncated->header().tc()) std::abort();
    if (dns::query_texts(*truncated).query != texts.query) std::abort();

    const std::size_t limit = dns::udp_reply_limit(*message);
    if (limit < 512 || limit > 65507) std::abort();
    return 0;
}
