// Answering from the local data: the lookup, the answer of each shape, and
// the answer of a CNAME chain completed with a forwarded one.
#include "local/local_data.hpp"
#include "local/name_key.hpp"
#include "local/private_zones.hpp"
#include "local/records.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

namespace zelvane::local {

namespace {

enum : std::uint8_t { k_noerror = 0, k_servfail = 2, k_nxdomain = 3 };
using dns::k_type_dname;
constexpr std::size_t k_counts = 6;  // where ANCOUNT starts

// Header and question: the query's ID, QR AA RD(copied) and RA CD(copied),
// then the question bytes as the client sent them (the one name of a
// single-question message is never compressed, so they stand alone).
void start_reply(const dns::MessageView& query, Bytes& out) {
    const ByteView wire = query.wire();
    out.reserve(512);
    dns::append_u16(out, query.header().id);
    out.push_back(static_cast<std::uint8_t>(0x84 | (query.header().rd() ? 0x01 : 0)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (query.header().flags & 0x0010)));
    dns::append_u16(out, 1);
    out.insert(out.end(), 6, 0);
    out.insert(out.end(), wire.begin() + dns::k_header_size, wire.begin() + static_cast<long>(query.question_end()));
}

void put_u16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

void set_rcode(Bytes& out, std::uint8_t rcode) { out[3] = static_cast<std::uint8_t>((out[3] & 0xF0) | rcode); }

// RFC 6891 section 6.1: our payload size, version 0, DO as the query had it
// (RFC 3225 section 3), no options.
void append_opt(Bytes& out, bool dnssec_ok) {
    out.push_back(0);
    dns::append_u16(out, dns::k_type_opt);
    dns::append_u16(out, k_edns_udp_size);
    out.push_back(0);
    out.push_back(0);
    out.push_back(dnssec_ok ? 0x80 : 0);
    out.push_back(0);
    dns::append_u16(out, 0);
}

void finish(Bytes& out, std::uint16_t an, std::uint16_t ns, bool edns, bool dnssec_ok) {
    put_u16(out, k_counts, an);
    put_u16(out, k_counts + 2, ns);
    put_u16(out, k_counts + 4, edns ? 1 : 0);
    if (edns) append_opt(out, dnssec_ok);
}

// Every record of an RRset (their tails as kept: type, class, TTL,
// RDLENGTH, RDATA), each after a pointer to `owner`.
std::uint16_t append_rrset(Bytes& out, ByteView records, std::size_t owner) {
    std::uint16_t count = 0;
    for (std::size_t p = 0; p < records.size(); ++count) {
        const std::size_t size = 10u + dns::read_u16(records, p + 8);
        dns::append_u16(out, static_cast<std::uint16_t>(0xC000 | owner));
        out.insert(out.end(), records.begin() + static_cast<long>(p), records.begin() + static_cast<long>(p + size));
        p += size;
    }
    return count;
}

void append_address(Bytes& out, std::uint16_t type, std::initializer_list<std::uint8_t> address) {
    dns::append_u16(out, 0xC000 | dns::k_header_size);
    dns::append_u16(out, type);
    dns::append_u16(out, k_class_in);
    dns::append_u16(out, static_cast<std::uint16_t>(k_private_ttl >> 16));
    dns::append_u16(out, static_cast<std::uint16_t>(k_private_ttl & 0xFFFF));
    dns::append_u16(out, static_cast<std::uint16_t>(address.size()));
    out.insert(out.end(), address);
}

// The answer's own copy of a record of a decoded message, its names
// written out: the offsets of another message mean nothing here. Names in
// the RDATA of the types that may compress them (RFC 3597 section 4, and
// SRV and DNAME, which some servers compress all the same) are expanded;
// other RDATA is copied as it is.
void append_expanded_record(ByteView wire, std::size_t owner, std::size_t fields, Bytes& out) {
    dns::append_expanded_name(wire, owner, out);
    const std::uint16_t type = dns::read_u16(wire, fields);
    const std::uint16_t rdlength = dns::read_u16(wire, fields + 8);
    out.insert(out.end(), wire.begin() + static_cast<long>(fields), wire.begin() + static_cast<long>(fields + 8));
    const std::size_t length_at = out.size();
    dns::append_u16(out, 0);
    const std::size_t rdata = fields + 10, end = rdata + rdlength;
    std::size_t fixed = 0;
    int names = 0;
    switch (type) {
        case k_type_ns:
        case k_type_cname:
        case k_type_ptr:
        case k_type_dname: names = 1; break;
        case k_type_mx: fixed = 2, names = 1; break;
        case k_type_srv: fixed = 6, names = 1; break;
        case k_type_soa: names = 2; break;
        default: break;
    }
    // Empty RDATA (class ANY or NONE) holds no name, whatever the type.
    if (rdlength == 0) names = 0, fixed = 0;
    std::size_t p = rdata;
    out.insert(out.end(), wire.begin() + static_cast<long>(p), wire.begin() + static_cast<long>(p + fixed));
    p += fixed;
    for (int i = 0; i < names; ++i) {
        dns::append_expanded_name(wire, p, out);
        p = dns::skip_name(wire, p);
    }
    out.insert(out.end(), wire.begin() + static_cast<long>(p), wire.begin() + static_cast<long>(end));
    put_u16(out, length_at, static_cast<std::uint16_t>(out.size() - length_at - 2));
}

bool same_name(ByteView a_wire, std::size_t a, ByteView b_wire, std::size_t b) {
    const NameKey x = NameKey::from_message(a_wire, a);
    const NameKey y = NameKey::from_message(b_wire, b);
    return x.size == y.size && std::equal(x.bytes.begin(), x.bytes.begin() + x.size, y.bytes.begin());
}

}  // namespace

LocalData::Edns LocalData::edns_of(const dns::MessageView& query) {
    Edns edns;
    if (!query.edns_udp_size()) return edns;
    edns.present = true;
    const ByteView wire = query.wire();
    dns::for_each_record(query, [&](const dns::RecordRef& r) {
        if (r.type != dns::k_type_opt || r.section != dns::RecordRef::Section::Additional) return;
        // The TTL field: extended RCODE, version, then the flags with DO first.
        edns.version = wire[r.ttl_offset + 1];
        edns.dnssec_ok = (wire[r.ttl_offset + 2] & 0x80) != 0;
    });
    return edns;
}

Answer LocalData::answer(const dns::MessageView& query) const {
    if (nodes_.empty()) return {};
    const dns::Header& h = query.header();
    if (h.qr() || h.opcode() != 0 || h.qdcount != 1) return {};
    const dns::Question& question = query.questions()[0];
    if (question.qclass != k_class_in) return {};
    const NameKey name = NameKey::from_message(query.wire(), question.name_offset);
    const std::int32_t node = find(name.hashes[0], name.bytes.data(), name.size);
    const bool local = node >= 0 && nodes_[static_cast<std::size_t>(node)].rrset_count > 0;
    const std::int16_t zone = local ? std::int16_t{-1} : zone_of(name);
    if (!local && zone < 0) return {};
    // RFC 6891 section 6.1.3: a version we do not speak gets BADVERS, which
    // the resolvers give as well as we would.
    const Edns edns = edns_of(query);
    if (edns.present && edns.version != 0) return {};
    if (local) return local_answer(query, node, edns);
    const bool apex = node >= 0 && nodes_[static_cast<std::size_t>(node)].apex_of == zone;
    return private_answer(query, name, zone, apex, edns);
}

Answer LocalData::local_answer(const dns::MessageView& query, std::int32_t node, const Edns& edns) const {
    Answer answer{Answer::Kind::Local, {}, {}};
    Bytes& out = answer.reply;
    start_reply(query, out);
    const std::uint16_t qtype = query.questions()[0].qtype;
    const ByteView data{data_};
    const auto records = [&](const RRset& r) { return data.subspan(r.offset, r.size); };
    // Pointers reach 16,383 bytes; the question and at most k_max_chain
    // CNAMEs end far below that, so every owner can be one.
    std::size_t owner = dns::k_header_size;
    std::uint16_t an = 0, ns = 0;
    for (;;) {
        const Node& n = nodes_[static_cast<std::size_t>(node)];
        const std::span<const RRset> rrsets{rrsets_.data() + n.first_rrset, n.rrset_count};
        if (qtype == k_type_any) {
            // RFC 8482 would allow one RRset; a local name has few.
            for (const RRset& r : rrsets) an = static_cast<std::uint16_t>(an + append_rrset(out, records(r), owner));
            break;
        }
        const auto match = std::find_if(rrsets.begin(), rrsets.end(), [&](const RRset& r) { return r.type == qtype; });
        if (match != rrsets.end()) {
            an = static_cast<std::uint16_t>(an + append_rrset(out, records(*match), owner));
            break;
        }
        if (is_cname(n)) {
            // RFC 1034 section 4.3.2: the CNAME, then the target's answer.
            const std::size_t at = out.size();
            an = static_cast<std::uint16_t>(an + append_rrset(out, records(rrsets[0]), owner));
            owner = at + 2 + 10;
            if (n.cname_target >= 0) {
                node = n.cname_target;
                continue;
            }
            answer.kind = Answer::Kind::Chain;
            Bytes& target = answer.target_query;
            const dns::Header& h = query.header();
            dns::append_u16(target, h.id);
            target.push_back(h.rd() ? 0x01 : 0);
            target.push_back(static_cast<std::uint8_t>(h.flags & 0x0010));
            dns::append_u16(target, 1);
            target.insert(target.end(), 4, 0);
            dns::append_u16(target, edns.present ? 1 : 0);
            target.insert(target.end(), out.begin() + static_cast<long>(owner),
                          out.begin() + static_cast<long>(dns::skip_name(out, owner)));
            dns::append_u16(target, qtype);
            dns::append_u16(target, k_class_in);
            if (edns.present) append_opt(target, edns.dnssec_ok);
            // The local part stays without its OPT: finish_chain() adds it
            // after the forwarded records.
            finish(out, an, 0, false, false);
            return answer;
        }
        // NODATA (RFC 2308 section 2.2), with the SOA of a private zone the
        // name is in, which lets the client keep the negative answer.
        if (n.zone >= 0) {
            const Bytes& soa = zones_[static_cast<std::size_t>(n.zone)].soa;
            out.insert(out.end(), soa.begin(), soa.end());
            ns = 1;
        }
        break;
    }
    finish(out, an, ns, edns.present, edns.dnssec_ok);
    return answer;
}

Answer LocalData::private_answer(const dns::MessageView& query, const NameKey& name, std::int16_t zone_index, bool apex,
                                 const Edns& edns) const {
    Answer answer{Answer::Kind::Private, {}, {}};
    Bytes& out = answer.reply;
    start_reply(query, out);
    const Zone& zone = zones_[static_cast<std::size_t>(zone_index)];
    const std::uint16_t qtype = query.questions()[0].qtype;
    const auto asks = [&](std::uint16_t type) { return qtype == type || qtype == k_type_any; };
    std::uint16_t an = 0, ns = 0;
    std::uint8_t rcode = k_noerror;
    // RFC 6761 section 6.3: localhost and every name under it are the
    // loopback addresses.
    if (zone.localhost && asks(k_type_a)) {
        append_address(out, k_type_a, {127, 0, 0, 1});
        ++an;
    }
    if (zone.localhost && asks(k_type_aaaa)) {
        append_address(out, k_type_aaaa, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        ++an;
    }
    if (apex) {
        if (asks(k_type_soa)) {
            out.insert(out.end(), zone.soa.begin(), zone.soa.end());
            ++an;
        }
        if (asks(k_type_ns)) {
            out.insert(out.end(), zone.ns.begin(), zone.ns.end());
            ++an;
        }
    } else if (!zone.localhost) {
        // RFC 6303 section 3: NXDOMAIN below the apex, but for the names
        // above local ones, which exist (RFC 8020).
        std::array<char, dns::k_max_name_length> reversed;
        std::size_t size = 0;
        for (std::size_t i = name.labels; i-- > 0;) {
            const std::size_t length = name.starts[i + 1] - name.starts[i];
            std::copy_n(name.suffix(i), length, reversed.begin() + static_cast<long>(size));
            size += length;
        }
        if (!has_names_below({reversed.data(), size})) rcode = k_nxdomain;
    }
    if (an == 0) {
        out.insert(out.end(), zone.soa.begin(), zone.soa.end());
        ns = 1;
    }
    set_rcode(out, rcode);
    finish(out, an, ns, edns.present, edns.dnssec_ok);
    return answer;
}

Bytes LocalData::finish_chain(const dns::MessageView& query, const Answer& chain, ByteView target_answer) {
    const Edns edns = edns_of(query);
    const auto failed = [&](std::uint8_t rcode) {
        Bytes out = chain.reply;
        set_rcode(out, rcode);
        if (edns.present) {
            put_u16(out, k_counts + 4, 1);
            append_opt(out, edns.dnssec_ok);
        }
        return out;
    };
    const auto parsed = dns::parse_dns_message(target_answer);
    const auto target = dns::parse_dns_message(chain.target_query);
    if (!parsed || !target || target->questions().empty()) return failed(k_servfail);
    const dns::Header& h = parsed->header();
    if (!h.qr() || h.tc() || h.qdcount != 1) return failed(k_servfail);
    const dns::Question& asked = target->questions()[0];
    const dns::Question& answered = parsed->questions()[0];
    if (answered.qtype != asked.qtype || answered.qclass != asked.qclass ||
        !same_name(parsed->wire(), answered.name_offset, target->wire(), asked.name_offset)) {
        return failed(k_servfail);
    }
    const std::uint8_t rcode = static_cast<std::uint8_t>(h.rcode());
    if (rcode != k_noerror && rcode != k_nxdomain) return failed(rcode);

    Bytes out = chain.reply;
    out.reserve(out.size() + target_answer.size() + 64);
    const ByteView wire = parsed->wire();
    std::size_t pos = parsed->question_end();
    const std::uint16_t local = dns::read_u16(out, k_counts);
    for (unsigned i = 0; i < static_cast<unsigned>(h.ancount + h.nscount); ++i) {
        const std::size_t owner = pos;
        pos = dns::skip_name(wire, pos);
        append_expanded_record(wire, owner, pos, out);
        pos += 10u + dns::read_u16(wire, pos + 8);
    }
    if (out.size() + 11 > dns::k_max_message_size) return failed(k_servfail);
    set_rcode(out, rcode);
    finish(out, static_cast<std::uint16_t>(local + h.ancount), h.nscount, edns.present, edns.dnssec_ok);
    return out;
}

}  // namespace zelvane::local
