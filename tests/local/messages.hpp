// Queries for the local-answer tests, and answers decoded into text: each
// record as "owner TTL TYPE data", so a table can say what an answer holds.
#pragma once

#include "dns/message.hpp"
#include "dns/wire.hpp"
#include "local/records.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane::local::test {

// Builds DNS queries as raw bytes and turns reply bytes back into text, so a test can compare
// whole records as strings. make_query writes a header and one question from a name, a type and a
// QueryShape, whose defaults give a plain recursive query without EDNS. decode parses a reply,
// then walks its records in one pass, passing those other than the OPT through rdata_text and
// sorting them by section. A name that does not parse and a reply that does not decode both throw,
// so a test never goes on with an empty result.
struct QueryShape {
    std::uint16_t id = 0x1234;
    std::uint16_t flags = 0x0100;  // RD
    bool edns = false;
    // Takes effect only with edns set, since the bit travels in the OPT record; the same holds for
    // edns_version.
    bool dnssec_ok = false;
    std::uint8_t edns_version = 0;
    std::uint16_t qclass = k_class_in;
};

inline Bytes make_query(std::string_view name, std::uint16_t type, QueryShape shape = {}) {
    auto wire = parse_name(name);
    if (!wire) throw std::invalid_argument(wire.error().message());
    Bytes out;
    dns::append_u16(out, shape.id);
    dns::append_u16(out, shape.flags);
    dns::append_u16(out, 1);
    dns::append_u16(out, 0);
    dns::append_u16(out, 0);
    // The additional count has to match the OPT appended below: 1 with it, 0 without.
    dns::append_u16(out, shape.edns ? 1 : 0);
    out.insert(out.end(), wire->begin(), wire->end());
    dns::append_u16(out, type);
    dns::append_u16(out, shape.qclass);
    if (shape.edns) {
        // Root owner, type OPT, payload 4096, extended RCODE 0, the version,
        // the flags (DO first), no options.
        const std::uint8_t opt[] = {
            0, 0, 41, 0x10, 0x00, 0, shape.edns_version, static_cast<std::uint8_t>(shape.dnssec_ok ? 0x80 : 0),
            0, 0, 0};
        out.insert(out.end(), std::begin(opt), std::end(opt));
    }
    return out;
}

// Takes the whole message because names inside rdata may be compressed, and compression pointers
// count from the message's start.
inline std::string rdata_text(ByteView wire, const dns::RecordRef& r) {
    const std::size_t p = r.rdata_offset;
    char buf[INET6_ADDRSTRLEN];
    switch (r.type) {
        case k_type_a: return ::inet_ntop(AF_INET, wire.data() + p, buf, sizeof buf);
        case k_type_aaaa: return ::inet_ntop(AF_INET6, wire.data() + p, buf, sizeof buf);
        case k_type_cname:
        case k_type_ptr:
        case k_type_ns: return dns::presentation_name(wire, p);
        case k_type_mx: return fmt::format("{} {}", dns::read_u16(wire, p), dns::presentation_name(wire, p + 2));
        case k_type_srv:
            return fmt::format("{} {} {} {}", dns::read_u16(wire, p), dns::read_u16(wire, p + 2),
                               dns::read_u16(wire, p + 4), dns::presentation_name(wire, p + 6));
        // Each skip gives the offset just past a name, so the second name starts at rname and the
        // five 32-bit numbers start at n.
        case k_type_soa: {
            const std::size_t rname = dns::skip_name(wire, p);
            const std::size_t n = dns::skip_name(wire, rname);
            return fmt::format("{} {} {} {} {} {} {}", dns::presentation_name(wire, p),
                               dns::presentation_name(wire, rname), dns::read_u32(wire, n), dns::read_u32(wire, n + 4),
                               dns::read_u32(wire, n + 8), dns::read_u32(wire, n + 12), dns::read_u32(wire, n + 16));
        }
        case k_type_txt: {
            std::string out;
            // Each string is a length byte and that many bytes: with lengths 2 and 1, q goes from
            // p to p + 3 to p + 5, where an rdlength of 5 ends the loop.
            for (std::size_t q = p; q < p + r.rdlength; q += 1u + wire[q]) {
                if (!out.empty()) out += ' ';
                out += '"';
                out.append(reinterpret_cast<const char*>(wire.data() + q + 1), wire[q]);
                out += '"';
            }
            return out;
        }
        default: return fmt::format("({} bytes)", r.rdlength);
    }
}

// An answer decoded by our own strict decoder, or a throw.
struct Decoded {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    unsigned rcode = 0;
    Bytes question;  // the question section's bytes
    std::vector<std::string> answer;
    std::vector<std::string> authority;
    std::optional<std::uint16_t> edns_size;
    // False both when the OPT has the bit clear and when there is no OPT.
    bool dnssec_ok = false;
    std::size_t additional_others = 0;  // records beside the OPT
};

inline Decoded decode(ByteView reply) {
    auto parsed = dns::parse_dns_message(reply);
    if (!parsed) throw std::runtime_error("answer does not decode: " + parsed.error().message());
    Decoded d;
    d.id = parsed->header().id;
    d.flags = parsed->header().flags;
    d.rcode = parsed->header().rcode();
    d.question.assign(reply.begin() + dns::k_header_size, reply.begin() + static_cast<long>(parsed->question_end()));
    d.edns_size = parsed->edns_udp_size();
    // Records are visited in wire order, so each owner name starts where the previous record's
    // rdata ended. pos must move on before the early return for the OPT, or the next record's
    // owner would be read from the OPT's offset.
    std::size_t pos = parsed->question_end();
    dns::for_each_record(*parsed, [&](const dns::RecordRef& r) {
        const std::size_t owner = pos;
        pos = r.rdata_offset + r.rdlength;
        if (r.type == dns::k_type_opt) {
            // The OPT reuses the TTL field: extended RCODE, version, then two bytes of flags,
            // whose top bit is DO.
            d.dnssec_ok = (reply[r.ttl_offset + 2] & 0x80) != 0;
            return;
        }
        const std::string text =
            fmt::format("{} {} {} {}", dns::presentation_name(reply, owner), dns::read_u32(reply, r.ttl_offset),
                        dns::type_text(r.type), rdata_text(reply, r));
        if (r.section == dns::RecordRef::Section::Answer) d.answer.push_back(text);
        if (r.section == dns::RecordRef::Section::Authority) d.authority.push_back(text);
        if (r.section == dns::RecordRef::Section::Additional) ++d.additional_others;
    });
    return d;
}

}  // namespace zelvane::local::test
