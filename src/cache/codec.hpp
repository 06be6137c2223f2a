// What the answer cache decides from the bytes alone: whether a query may be
// answered from the cache and under which key, whether an answer may be kept
// and for how long, and how a kept answer is rewritten for the query it
// answers. Pure functions over decoded messages, safe from any thread.
#pragma once

#include "core/bytes.hpp"
#include "dns/wire.hpp"

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelvane::cache {

// The question's name in lower case (ASCII only, RFC 4343), uncompressed,
// then its type and class, then the route the query takes when it is not the
// default (two bytes: one name may have other answers through another
// route's resolvers), then one byte of the bits an answer depends on:
// RD, CD, an OPT record present, its DO bit, and whether the query asks for
// AD (AD or DO set, RFC 6840 section 5.8). AD is in the key rather than
// cleared on a hit: a client that asks for it then always gets the
// upstream's verdict, never a cleared bit because another kind of client
// asked first; DO clients, whatever their AD bit, share one entry.
class CacheKey {
public:
    static constexpr std::size_t k_capacity = dns::k_max_name_length + 7;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }
    bool operator==(const CacheKey& other) const { return view() == other.view(); }
    // The query asked for the AD bit: AD or DO set.
    bool ad_wanted() const { return size_ > 0 && (bytes_[size_ - 1] & k_ad_wanted) != 0; }

private:
    static constexpr std::uint8_t k_ad_wanted = 0x10;
    friend std::optional<CacheKey> cache_key(const dns::MessageView& query, std::uint16_t route);
    std::array<std::uint8_t, k_capacity> bytes_{};
    std::uint16_t size_ = 0;
};

// The key of a query the cache may answer: opcode QUERY, not a response,
// exactly one question, no EDNS Client Subnet option (RFC 7871: its answer
// belongs to one network). nullopt for any other, which goes upstream as is.
// `route`: 0 for the default resolvers, else the route's own number.
std::optional<CacheKey> cache_key(const dns::MessageView& query, std::uint16_t route = 0);

// Where the TTLs to rewrite sit in a kept answer: every record's but OPT's.
using TtlOffsets = boost::container::small_vector<std::uint16_t, 8>;

struct Storable {
    std::uint32_t lifetime = 0;  // seconds, at least 1
    TtlOffsets ttl_offsets;
};

// Whether `answer` (decoded) may be kept as the answer to `query` (decoded,
// with a key), and for how long. Kept: a response to a standard query with
// TC clear, NOERROR or NXDOMAIN (no extended RCODE in its OPT), whose single
// question is the query's (the name compared without case). A positive answer
// lives for the smallest TTL of its answer and authority records; a negative
// one (NXDOMAIN, or NOERROR without answer records) for its SOA's TTL capped
// by the SOA MINIMUM (RFC 2308 section 5), and not at all without an SOA.
// Both capped by `max_ttl`; a lifetime of 0 is not kept. A TTL with its top
// bit set counts as 0 (RFC 2181 section 8). Not kept either: an answer with
// a name read through a TTL field (a compression pointer into one), which the
// TTL rewrites of its hits would change.
std::optional<Storable> storable(const dns::MessageView& answer, const dns::MessageView& query, std::uint32_t max_ttl);

// The upstream's answer to one client made fit for any client whose query has
// `key`: of its OPT record the UDP payload size, extended RCODE and flags (DO)
// stay, and of its options only Extended DNS Errors (RFC 8914: they describe
// the answer); every other option is either the echo of something one
// client sent (COOKIE, which a server without cookies never returns, RFC
// 7873 section 5.4; NSID, CHAIN, EXPIRE) or one hop's (TCP keepalive,
// padding). Records after the OPT (transaction signatures, which no other
// exchange could verify) go too. AD is cleared unless the key asks for it.
// An answer that does not decode is returned as it is.
Bytes shareable(ByteView answer, const CacheKey& key);
// The same in place on `answer`, a copy of the bytes `parsed` was decoded
// from: its new length, to cut it to (when shorter, `parsed`'s offsets no
// longer fit it).
std::size_t make_shareable(std::span<std::uint8_t> answer, const dns::MessageView& parsed, const CacheKey& key);

// Lowers every TTL at `offsets` of `answer` to at most `ceiling`.
void cap_ttls(std::span<std::uint8_t> answer, std::span<const std::uint16_t> offsets, std::uint32_t ceiling);

// RFC 8767 section 4: the TTL of an answer served after its expiry.
inline constexpr std::uint32_t k_stale_ttl = 30;

// How the TTLs of a kept answer are rewritten for a hit.
struct TtlRewrite {
    enum class Kind { Aged, Stale };
    Kind kind = Kind::Aged;
    std::uint32_t age = 0;  // whole seconds since it was kept (Aged)
};

// Rewrites a copy of a kept answer, in place, for `query` (which has the key
// the answer was kept under): the query's ID, the query's question bytes (so
// a client that varies the case of its names gets its own case back), and
// every TTL at `offsets` lowered by the age (never below 0) or set to
// k_stale_ttl.
void rewrite_for(std::span<std::uint8_t> answer, std::span<const std::uint16_t> offsets, const dns::MessageView& query,
                 TtlRewrite ttls);

// A shareable() answer for another query with the same key: its ID, and its
// question bytes when the answer's question is the query's but for case.
// Answers of any shape, kept or not.
Bytes reflect_for(ByteView answer, const dns::MessageView& query);

}  // namespace zelvane::cache
