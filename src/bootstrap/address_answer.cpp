/*
 * Builds the bytes of an A or AAAA query and reads the addresses out of the reply to it. The
 * reader takes the query as well, because the ID, type, class and name it checks come from there.
 * It first flattens the answer section into a list of records with expanded, lower-case owner
 * names, then walks that list from the asked name through CNAME records until one step yields
 * addresses. Nothing is kept between calls.
 */
#include "bootstrap/address_answer.hpp"

#include "dns/wire.hpp"

#include <algorithm>

namespace zelvane::bootstrap {

namespace {

constexpr std::uint16_t k_class_in = 1;
constexpr int k_max_cname_steps = 8;

std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// The name at `offset` of a decoded message, uncompressed and in lower case.
Bytes lowered_name(ByteView wire, std::size_t offset) {
    Bytes name;
    dns::append_expanded_name(wire, offset, name);
    std::transform(name.begin(), name.end(), name.begin(), lower);
    return name;
}

}  // namespace

boost::system::result<Bytes, std::string> address_query(std::string_view host, std::uint16_t qtype, std::uint16_t id) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return std::string{"empty host name"};
    Bytes q;
    // A dotted name of n characters takes n + 2 bytes on the wire, since dots become length bytes
    // and one more leads and a zero ends it; type and class add 4.
    q.reserve(dns::k_header_size + host.size() + 6);
    dns::append_u16(q, id);
    dns::append_u16(q, 0x0100);  // RD
    dns::append_u16(q, 1);
    for (int i = 0; i < 3; ++i) dns::append_u16(q, 0);
    // Starts at 1 for the closing zero byte; each label adds its length byte. "example.com" counts
    // 1 + 8 + 4 = 13.
    std::size_t name_length = 1;
    while (!host.empty()) {
        const auto dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > dns::k_max_label_length) return "not a host name: " + std::string{host};
        name_length += label.size() + 1;
        if (name_length > dns::k_max_name_length) return std::string{"host name too long"};
        q.push_back(static_cast<std::uint8_t>(label.size()));
        for (const char c : label) q.push_back(lower(static_cast<std::uint8_t>(c)));
        host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    }
    q.push_back(0);
    dns::append_u16(q, qtype);
    dns::append_u16(q, k_class_in);
    return q;
}

boost::system::result<AddressAnswer, std::string> read_address_answer(ByteView query, ByteView answer) {
    const auto parsed = dns::parse_dns_message(answer);
    if (!parsed) return "answer does not decode: " + parsed.error().message();
    const auto asked = dns::parse_dns_message(query);
    if (!asked || asked->questions().size() != 1) return std::string{"not a query of ours"};
    const dns::MessageView& m = *parsed;
    const dns::Question& want = asked->questions()[0];
    // Names are compared expanded and in lower case, as a reply may compress its name or spell it
    // in another case.
    if (!m.header().qr() || m.header().id != asked->header().id || m.questions().size() != 1 ||
        m.questions()[0].qtype != want.qtype || m.questions()[0].qclass != want.qclass ||
        lowered_name(answer, m.questions()[0].name_offset) != lowered_name(query, want.name_offset)) {
        return std::string{"answer does not match the query"};
    }
    AddressAnswer out;
    out.rcode = static_cast<std::uint8_t>(m.header().flags & 0x000F);

    // The answer section's records with their owners, in order.
    struct Record {
        Bytes owner;
        std::uint16_t type;
        std::uint32_t ttl;
        std::size_t rdata;
        std::uint16_t rdlength;
    };
    std::vector<Record> records;
    std::size_t pos = m.question_end();
    // Past the owner name come type at 0, class at 2, TTL at 4, data length at 8 and data at 10.
    // Records of another class are not listed, but the position still moves over them.
    for (unsigned i = 0; i < m.header().ancount; ++i) {
        const std::size_t owner = pos;
        pos = dns::skip_name(answer, pos);
        const std::uint16_t rdlength = dns::read_u16(answer, pos + 8);
        if (dns::read_u16(answer, pos + 2) == k_class_in) {
            records.push_back({lowered_name(answer, owner), dns::read_u16(answer, pos), dns::read_u32(answer, pos + 4),
                               pos + 10, rdlength});
        }
        pos += 10 + rdlength;
    }

    Bytes name = lowered_name(query, want.name_offset);
    std::uint32_t ttl = UINT32_MAX;
    // Step 0 looks at the asked name itself, so 8 CNAMEs can be followed; the bound also ends a
    // chain that loops. Each step scans the whole list, so a CNAME may stand after the record it
    // leads to.
    for (int step = 0; step <= k_max_cname_steps; ++step) {
        const Record* cname = nullptr;
        for (const Record& r : records) {
            if (r.owner != name) continue;
            if (r.type == want.qtype) {
                const auto* data = answer.data() + r.rdata;
                if (r.type == k_type_a && r.rdlength == 4) {
                    out.addresses.emplace_back(boost::asio::ip::address_v4{{data[0], data[1], data[2], data[3]}});
                } else if (r.type == k_type_aaaa && r.rdlength == 16) {
                    boost::asio::ip::address_v6::bytes_type b{};
                    std::copy_n(data, 16, b.begin());
                    out.addresses.emplace_back(boost::asio::ip::address_v6{b});
                } else {
                    // Data of the wrong length is skipped before its TTL could lower the result.
                    continue;
                }
                ttl = std::min(ttl, r.ttl);
            } else if (r.type == dns::k_type_cname && cname == nullptr) {
                cname = &r;
            }
        }
        // Addresses at a name win over a CNAME beside them.
        if (!out.addresses.empty() || cname == nullptr) break;
        // The chain lasts only as long as its shortest link: a CNAME with TTL 60 to an A record
        // with 300 gives 60.
        ttl = std::min(ttl, cname->ttl);
        name = lowered_name(answer, cname->rdata);
    }
    // Without addresses, ttl would still hold UINT32_MAX or a CNAME's value.
    out.ttl = out.addresses.empty() ? 0 : ttl;
    return out;
}

}  // namespace zelvane::bootstrap
