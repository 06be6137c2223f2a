#include "cache/codec.hpp"

#include <algorithm>
#include <cstring>

namespace zelvane::cache {

namespace {

using dns::k_type_soa;
constexpr std::uint16_t k_option_client_subnet = 8;    // RFC 7871
constexpr std::uint16_t k_option_extended_error = 15;  // RFC 8914
constexpr std::uint16_t k_flag_ad = 0x0020;
constexpr std::uint16_t k_flag_cd = 0x0010;
constexpr unsigned k_rcode_noerror = 0;
constexpr unsigned k_rcode_nxdomain = 3;

enum : std::uint8_t { k_key_rd = 0x01, k_key_cd = 0x02, k_key_opt = 0x04, k_key_do = 0x08 };

std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c | 0x20) : c; }

// The first question's name sits at offset 12 uncompressed (a pointer there
// could only point into the header), so it is compared in place.
std::size_t first_name_end(ByteView wire) { return dns::skip_name(wire, dns::k_header_size); }

bool same_question_but_case(ByteView a, ByteView b, std::size_t name_end) {
    if (a.size() < name_end + 4 || b.size() < name_end + 4) return false;
    for (std::size_t i = dns::k_header_size; i < name_end; ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return std::memcmp(a.data() + name_end, b.data() + name_end, 4) == 0;
}

// RFC 2181 section 8: a TTL with the top bit set is treated as zero.
std::uint32_t ttl_at(ByteView wire, std::size_t offset) {
    const std::uint32_t ttl = dns::read_u32(wire, offset);
    return (ttl & 0x80000000u) != 0 ? 0 : ttl;
}

void write_u32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
    out[offset] = static_cast<std::uint8_t>(value >> 24);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    out[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    out[offset + 3] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<CacheKey> cache_key(const dns::MessageView& query, std::uint16_t route) {
    const dns::Header& h = query.header();
    if (h.qr() || h.opcode() != 0 || query.questions().size() != 1) return std::nullopt;
    const ByteView wire = query.wire();
    std::uint8_t bits = (h.rd() ? k_key_rd : 0) | ((h.flags & k_flag_cd) != 0 ? k_key_cd : 0);
    bool subnet = false;
    dns::for_each_record(query, [&](const dns::RecordRef& r) {
        if (r.type != dns::k_type_opt) return;
        bits |= k_key_opt;
        // The OPT TTL field: extended RCODE, version, then DO as the top flag bit.
        if ((wire[r.ttl_offset + 2] & 0x80) != 0) bits |= k_key_do;
        for (std::size_t p = r.rdata_offset; p < r.rdata_offset + r.rdlength; p += 4u + dns::read_u16(wire, p + 2)) {
            if (dns::read_u16(wire, p) == k_option_client_subnet) subnet = true;
        }
    });
    if (subnet) return std::nullopt;
    if ((h.flags & k_flag_ad) != 0 || (bits & k_key_do) != 0) bits |= CacheKey::k_ad_wanted;

    CacheKey key;
    std::size_t n = 0;
    dns::for_each_label(wire, query.questions()[0].name_offset, [&](ByteView label) {
        key.bytes_[n++] = static_cast<std::uint8_t>(label.size());
        for (const std::uint8_t c : label) key.bytes_[n++] = lower(c);
    });
    key.bytes_[n++] = 0;
    const dns::Question& q = query.questions()[0];
    key.bytes_[n++] = static_cast<std::uint8_t>(q.qtype >> 8);
    key.bytes_[n++] = static_cast<std::uint8_t>(q.qtype);
    key.bytes_[n++] = static_cast<std::uint8_t>(q.qclass >> 8);
    key.bytes_[n++] = static_cast<std::uint8_t>(q.qclass);
    // Only a route's keys grow: the default's stay as short as they were.
    if (route != 0) {
        key.bytes_[n++] = static_cast<std::uint8_t>(route >> 8);
        key.bytes_[n++] = static_cast<std::uint8_t>(route);
    }
    key.bytes_[n++] = bits;
    key.size_ = static_cast<std::uint16_t>(n);
    return key;
}

namespace {

// Whether no name of `wire` (a decoded message) is read through one of its
// TTL fields. A compression pointer may land anywhere behind it, a TTL
// included (a hostile resolver's trick): that name would then change its
// shape whenever a hit rewrites the TTL, and the answer stop decoding. With
// every TTL byte an unsupported label type, any name read through one fails
// to decode.
bool ttls_outside_names(ByteView wire, const TtlOffsets& offsets) {
    Bytes probe(wire.begin(), wire.end());
    for (const std::uint16_t at : offsets) std::memset(probe.data() + at, 0x40, 4);
    return dns::parse_dns_message(probe).has_value();
}

}  // namespace

std::optional<Storable> storable(const dns::MessageView& answer, const dns::MessageView& query, std::uint32_t max_ttl) {
    const dns::Header& h = answer.header();
    if (!h.qr() || h.opcode() != 0 || h.tc()) return std::nullopt;
    if (h.rcode() != k_rcode_noerror && h.rcode() != k_rcode_nxdomain) return std::nullopt;
    if (answer.questions().size() != 1 || query.questions().size() != 1) return std::nullopt;
    if (!same_question_but_case(answer.wire(), query.wire(), first_name_end(query.wire()))) return std::nullopt;

    const ByteView wire = answer.wire();
    Storable out;
    std::uint32_t smallest = UINT32_MAX;
    std::size_t answers = 0;  // records of the answer section, OPT never among them
    bool extended_rcode = false;
    std::optional<std::uint32_t> negative_ttl;
    dns::for_each_record(answer, [&](const dns::RecordRef& r) {
        if (r.type == dns::k_type_opt) {
            // The OPT TTL field's first byte: the upper 8 bits of the RCODE.
            if (wire[r.ttl_offset] != 0) extended_rcode = true;
            return;
        }
        out.ttl_offsets.push_back(static_cast<std::uint16_t>(r.ttl_offset));
        if (r.section == dns::RecordRef::Section::Additional) return;
        if (r.section == dns::RecordRef::Section::Answer) ++answers;
        const std::uint32_t ttl = ttl_at(wire, r.ttl_offset);
        smallest = std::min(smallest, ttl);
        if (r.section == dns::RecordRef::Section::Authority && r.type == k_type_soa && !negative_ttl) {
            // MINIMUM is the last of the SOA's five 32-bit fields.
            negative_ttl = std::min(ttl, ttl_at(wire, r.rdata_offset + r.rdlength - 4));
        }
    });
    if (extended_rcode) return std::nullopt;
    // Counted, not read from ANCOUNT: only a record with a TTL gives the
    // answer a lifetime.
    const bool negative = h.rcode() == k_rcode_nxdomain || answers == 0;
    std::uint32_t lifetime = 0;
    if (negative) {
        if (!negative_ttl) return std::nullopt;
        lifetime = *negative_ttl;
    } else {
        lifetime = smallest;
    }
    lifetime = std::min(lifetime, max_ttl);
    if (lifetime == 0) return std::nullopt;
    if (!ttls_outside_names(wire, out.ttl_offsets)) return std::nullopt;
    out.lifetime = lifetime;
    return out;
}

Bytes shareable(ByteView answer, const CacheKey& key) {
    Bytes out(answer.begin(), answer.end());
    const auto parsed = dns::parse_dns_message(answer);
    if (!parsed) return out;
    const std::size_t size = make_shareable(out, *parsed, key);
    if (size == out.size()) return out;
    out.resize(size);
    // A name read on through a compression pointer may run into the bytes
    // cut (a hostile answer's): then the answer goes as it came, whole.
    if (!dns::parse_dns_message(out)) return Bytes(answer.begin(), answer.end());
    return out;
}

std::size_t make_shareable(std::span<std::uint8_t> out, const dns::MessageView& parsed, const CacheKey& key) {
    if (!key.ad_wanted()) out[3] = static_cast<std::uint8_t>(out[3] & ~k_flag_ad);

    std::optional<dns::RecordRef> opt;
    std::uint16_t additional = 0, before_opt = 0;
    dns::for_each_record(parsed, [&](const dns::RecordRef& r) {
        if (r.section != dns::RecordRef::Section::Additional) return;
        ++additional;
        if (r.type == dns::k_type_opt) {
            opt = r;
            before_opt = additional;
        }
    });
    if (!opt) return out.size();
    // Nothing follows the OPT once this is done, so no compression pointer
    // points into the bytes removed; a name read on from an earlier target
    // may still run into them, which the caller finds by decoding the result.
    const std::size_t end = opt->rdata_offset + opt->rdlength;
    if (before_opt != additional) {
        out[10] = static_cast<std::uint8_t>(before_opt >> 8);
        out[11] = static_cast<std::uint8_t>(before_opt);
    }
    std::size_t kept = opt->rdata_offset;
    for (std::size_t p = opt->rdata_offset; p < end;) {
        const std::size_t size = 4u + dns::read_u16(out, p + 2);
        if (dns::read_u16(out, p) == k_option_extended_error) {
            if (kept != p) std::memmove(out.data() + kept, out.data() + p, size);
            kept += size;
        }
        p += size;
    }
    const std::size_t rdlength = kept - opt->rdata_offset;
    out[opt->rdata_offset - 2] = static_cast<std::uint8_t>(rdlength >> 8);
    out[opt->rdata_offset - 1] = static_cast<std::uint8_t>(rdlength);
    return kept;
}

void cap_ttls(std::span<std::uint8_t> answer, std::span<const std::uint16_t> offsets, std::uint32_t ceiling) {
    for (const std::uint16_t at : offsets) write_u32(answer, at, std::min(ttl_at(answer, at), ceiling));
}

void rewrite_for(std::span<std::uint8_t> answer, std::span<const std::uint16_t> offsets, const dns::MessageView& query,
                 TtlRewrite ttls) {
    const ByteView q = query.wire();
    answer[0] = q[0];
    answer[1] = q[1];
    // Kept only for a question equal but for case, so the lengths agree.
    std::memcpy(answer.data() + dns::k_header_size, q.data() + dns::k_header_size,
                query.question_end() - dns::k_header_size);
    for (const std::uint16_t at : offsets) {
        const std::uint32_t ttl = ttl_at(answer, at);
        write_u32(answer, at,
                  ttls.kind == TtlRewrite::Kind::Stale ? k_stale_ttl : (ttl > ttls.age ? ttl - ttls.age : 0));
    }
}

Bytes reflect_for(ByteView answer, const dns::MessageView& query) {
    Bytes out(answer.begin(), answer.end());
    if (out.size() < dns::k_header_size) return out;
    const ByteView q = query.wire();
    out[0] = q[0];
    out[1] = q[1];
    if (query.questions().size() == 1 && dns::read_u16(answer, 4) == 1 &&
        same_question_but_case(answer, q, first_name_end(q))) {
        std::memcpy(out.data() + dns::k_header_size, q.data() + dns::k_header_size,
                    query.question_end() - dns::k_header_size);
    }
    return out;
}

}  // namespace zelvane::cache
