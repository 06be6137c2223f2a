// The cache's handling of an upstream's answer, which a hostile resolver
// writes: the answer made fit for every client (OPT options and the records
// after it cut, AD cleared), its TTLs capped, then a hit rewritten for
// another client's query (ID, question case, aged TTLs) and a stale answer.
// The first input byte picks the query's bits (RD, CD, OPT with DO, AD, the
// name's case); the rest is the answer. The query asks the answer's own
// first question, so most inputs reach the store.
#include "cache/cache.hpp"
#include "dns/wire.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using zelvane::Bytes;
using zelvane::ByteView;
namespace dns = zelvane::dns;
namespace cache = zelvane::cache;

// A query with the answer's first question, its bits from `bits`.
Bytes query_for(const dns::MessageView& answer, std::uint8_t bits, std::uint16_t id) {
    Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if ((bits & 1) != 0) q[2] |= 0x01;  // RD
    if ((bits & 2) != 0) q[3] |= 0x10;  // CD
    if ((bits & 4) != 0) q[3] |= 0x20;  // AD
    const auto& question = answer.questions().front();
    const std::size_t name_at = q.size();
    dns::append_expanded_name(answer.wire(), question.name_offset, q);
    if ((bits & 8) != 0) {
        // 0x20: flip the case of every letter of the name.
        for (std::size_t i = name_at; i < q.size(); ++i) {
            if ((q[i] | 0x20) >= 'a' && (q[i] | 0x20) <= 'z') q[i] ^= 0x20;
        }
    }
    dns::append_u16(q, question.qtype);
    dns::append_u16(q, question.qclass);
    if ((bits & 16) != 0) {
        q[11] = 1;  // ARCOUNT: an OPT record, DO from bit 5
        const Bytes opt{0, 0, 41, 0x04, 0xd0, 0, 0, static_cast<std::uint8_t>((bits & 32) != 0 ? 0x80 : 0), 0, 0, 0};
        q.insert(q.end(), opt.begin(), opt.end());
    }
    return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t bits = data[0];
    const ByteView answer_bytes{data + 1, size - 1};
    const auto answer = dns::parse_dns_message(answer_bytes);
    if (!answer || answer->questions().empty()) return 0;
    const Bytes query_bytes = query_for(*answer, bits, 0x1234);
    const auto query = dns::parse_dns_message(query_bytes);
    if (!query) std::abort();  // our own query must decode
    const auto key = cache::cache_key(*query);
    if (!key) return 0;

    const Bytes shared = cache::shareable(answer_bytes, *key);
    if (!dns::parse_dns_message(shared)) std::abort();  // still a message

    cache::Cache store{{.max_entries = 4, .max_bytes = 1'048'576, .max_ttl_secs = 300, .stale_secs = 400}};
    const auto now = cache::Clock::now();
    if (!store.store(*key, answer_bytes, *query, now)) return 0;
    // Another client of the same key: its own ID and the name's other case.
    const Bytes other_bytes = query_for(*answer, static_cast<std::uint8_t>(bits ^ 8), 0xbeef);
    const auto other = dns::parse_dns_message(other_bytes);
    if (!other) std::abort();
    if (const auto hit = store.lookup(*key, *other, now + std::chrono::seconds{7})) {
        if (!dns::parse_dns_message(hit->reply)) std::abort();  // a hit must decode
    }
    if (const auto stale = store.stale(*key, *other, now + std::chrono::seconds{310})) {
        if (!dns::parse_dns_message(stale->reply)) std::abort();
    }
    return 0;
}
