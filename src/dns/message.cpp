#include "dns/message.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <cstring>

namespace zelvane::dns {

namespace {

// Zone-file specials (RFC 1035 section 5.1): they would end or change the
// meaning of a name written in a master file.
bool needs_backslash(std::uint8_t c) {
    switch (c) {
        case '.':
        case '\\':
        case '"':
        case '(':
        case ')':
        case ';':
        case '@':
        case '$': return true;
        default: return false;
    }
}

void append_ascii_label(std::string& out, ByteView label) {
    for (const std::uint8_t c : label) {
        if (c < 0x21 || c > 0x7E) {
            char buf[5];
            buf[0] = '\\';
            buf[1] = static_cast<char>('0' + c / 100);
            buf[2] = static_cast<char>('0' + c / 10 % 10);
            buf[3] = static_cast<char>('0' + c % 10);
            out.append(buf, 4);
        } else {
            if (needs_backslash(c)) out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
    }
}

bool is_ldh(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_a_label_candidate(ByteView label) {
    if (label.size() < 5) return false;
    if ((label[0] | 0x20) != 'x' || (label[1] | 0x20) != 'n' || label[2] != '-' || label[3] != '-') return false;
    return std::all_of(label.begin(), label.end(), is_ldh);
}

// Whether the decoded UTF-8 text is fit to show: no control characters
// (C0, DEL, C1) and no ASCII that would need escaping. A punycode string that
// decodes to nothing, or to ASCII only, is no real A-label either.
bool is_showable_u_label(std::string_view text) {
    if (text.empty()) return false;
    bool non_ascii = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            if (c < 0x21 || c > 0x7E || needs_backslash(c)) return false;
            continue;
        }
        non_ascii = true;
        if (c1_control_at(text, i)) return false;
    }
    return non_ascii;
}

// The Unicode form of an "xn--" label, or false when it does not convert to
// something worth showing. libidn2 converts whole names, so the label goes in
// alone (it holds only letters, digits and hyphens, hence no dot).
bool append_unicode_label(std::string& out, ByteView label) {
    char input[k_max_label_length + 1];
    std::memcpy(input, label.data(), label.size());
    input[label.size()] = '\0';
    char* output = nullptr;
    const int rc = idn2_to_unicode_8z8z(input, &output, 0);
    bool ok = false;
    if (rc == IDN2_OK && output != nullptr && is_showable_u_label(output)) {
        out.append(output);
        ok = true;
    }
    idn2_free(output);
    return ok;
}

}  // namespace

std::string presentation_name(ByteView wire, std::size_t offset) {
    std::string out;
    bool any = false;
    for_each_label(wire, offset, [&](ByteView label) {
        any = true;
        if (!is_a_label_candidate(label) || !append_unicode_label(out, label)) append_ascii_label(out, label);
        out.push_back('.');
    });
    if (!any) out.push_back('.');
    return out;
}

QueryTexts query_texts(const MessageView& message) {
    const auto questions = message.questions();
    if (questions.empty()) return {};
    const Question& q = questions.front();
    return QueryTexts{presentation_name(message.wire(), q.name_offset), std::string{type_text(q.qtype)}};
}

namespace {

// ID and RD of the query, QR=1 RA=1 and `rcode`, every question in order,
// nothing else.
DnsResult<Bytes> build_error_reply(const MessageView& query, std::uint8_t rcode) {
    const ByteView wire = query.wire();
    const auto questions = query.questions();
    std::size_t size = k_header_size;
    for (const Question& q : questions) size += expanded_name_length(wire, q.name_offset) + 4;
    if (size > k_max_message_size) {
        return DnsMessageError{DnsMessageError::Kind::Serialize,
                               fmt::format("message of {} bytes is longer than 65535", size)};
    }

    Bytes out;
    out.reserve(size);
    append_u16(out, query.header().id);
    // QR=1, OPCODE=0, RD copied; RA=1 and the RCODE.
    out.push_back(query.header().rd() ? 0x81 : 0x80);
    out.push_back(static_cast<std::uint8_t>(0x80 | rcode));
    append_u16(out, static_cast<std::uint16_t>(questions.size()));
    out.insert(out.end(), 6, 0);
    for (const Question& q : questions) {
        append_expanded_name(wire, q.name_offset, out);
        append_u16(out, q.qtype);
        append_u16(out, q.qclass);
    }
    return out;
}

}  // namespace

DnsResult<Bytes> build_servfail(const MessageView& query) { return build_error_reply(query, 2); }

DnsResult<Bytes> build_rcode_reply(const MessageView& query, std::uint8_t rcode) {
    return build_error_reply(query, rcode);
}

Bytes refused_reply(ByteView query) {
    if (auto parsed = parse_dns_message(query)) {
        if (auto refused = build_error_reply(*parsed, 5)) return std::move(*refused);
    }
    // Too broken to decode: the header alone, with the ID when there is one.
    Bytes out{0x00, 0x00, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0};
    if (query.size() >= 2) {
        out[0] = query[0];
        out[1] = query[1];
    }
    return out;
}

Bytes minimal_servfail() { return Bytes{0x00, 0x00, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}; }

std::size_t udp_reply_limit(const MessageView& query) {
    // RFC 6891 section 6.2.3: values below 512 are treated as 512; 65,507 is
    // the largest UDP payload over IPv4.
    constexpr std::size_t k_min = 512, k_max = 65507;
    const auto size = query.edns_udp_size();
    if (!size) return k_min;
    return std::clamp<std::size_t>(*size, k_min, k_max);
}

Bytes truncated_reply(ByteView answer, const MessageView& query) {
    if (answer.size() < k_header_size) {
        auto servfail = build_servfail(query);
        return servfail ? std::move(*servfail) : minimal_servfail();
    }
    // RFC 1035 section 4.2.1 / RFC 6891 section 7: a header with TC set lets
    // the client retry over TCP. Both headers are 12 bytes, so the query's
    // question section keeps its offsets and its compression pointers stay valid.
    const ByteView wire = query.wire();
    const std::size_t qlen = query.question_end() - k_header_size;
    Bytes out;
    out.reserve(k_header_size + qlen);
    out.insert(out.end(), answer.begin(), answer.begin() + 4);
    out[2] |= 0x02;
    append_u16(out, query.header().qdcount);
    out.insert(out.end(), 6, 0);
    const ByteView questions = wire.subspan(k_header_size, qlen);
    out.insert(out.end(), questions.begin(), questions.end());
    return out;
}

}  // namespace zelvane::dns
