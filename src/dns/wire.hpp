// A small strict DNS wire-format codec (RFC 1035, RFC 6891): decoding with
// every section and RDATA shape checked, and just enough encoding for the
// answers the service builds itself. Pure functions, safe from any thread.
#pragma once

#include "core/bytes.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zelvane::dns {

inline constexpr std::size_t k_header_size = 12;
// RFC 1035 section 3.1: a name is at most 255 bytes in its uncompressed form.
inline constexpr std::size_t k_max_name_length = 255;
inline constexpr std::size_t k_max_label_length = 63;
inline constexpr std::size_t k_max_message_size = 65535;

inline constexpr std::uint16_t k_type_opt = 41;

// Record types the codec and the modules above it name (RFC 1035, 3596,
// 2782, 6672).
inline constexpr std::uint16_t k_type_a = 1;
inline constexpr std::uint16_t k_type_ns = 2;
inline constexpr std::uint16_t k_type_cname = 5;
inline constexpr std::uint16_t k_type_soa = 6;
inline constexpr std::uint16_t k_type_ptr = 12;
inline constexpr std::uint16_t k_type_mx = 15;
inline constexpr std::uint16_t k_type_txt = 16;
inline constexpr std::uint16_t k_type_aaaa = 28;
inline constexpr std::uint16_t k_type_srv = 33;
inline constexpr std::uint16_t k_type_dname = 39;
inline constexpr std::uint16_t k_type_any = 255;

struct Header {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  // QR, OPCODE, AA, TC, RD, RA, Z, AD, CD, RCODE
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::uint16_t nscount = 0;
    std::uint16_t arcount = 0;

    bool qr() const { return (flags & 0x8000) != 0; }
    unsigned opcode() const { return (flags >> 11) & 0x0Fu; }
    bool tc() const { return (flags & 0x0200) != 0; }
    bool rd() const { return (flags & 0x0100) != 0; }
    unsigned rcode() const { return flags & 0x000Fu; }
};

struct Question {
    std::uint16_t name_offset = 0;  // where the (possibly compressed) name starts
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
};

// The one error type of the DNS codec: a message that does not decode, or an
// answer we build that would not fit a message.
class DnsMessageError {
public:
    enum class Kind { Parse, Serialize };
    DnsMessageError() = default;  // boost::system::result::error() needs it
    DnsMessageError(Kind kind, std::string detail) : kind_{kind}, detail_{std::move(detail)} {}
    Kind kind() const { return kind_; }
    // The decoder's or encoder's own description, without the prefix.
    const std::string& detail() const { return detail_; }
    // "invalid DNS message: ..." or "failed to serialize DNS message: ...".
    std::string message() const;

private:
    Kind kind_ = Kind::Parse;
    std::string detail_;
};

template <typename T>
using DnsResult = boost::system::result<T, DnsMessageError>;

// A decoded message, viewed in place: it borrows the bytes it was decoded
// from, as a string_view does. Records are checked but not kept: nothing in
// the service reads them.
class MessageView {
public:
    const Header& header() const { return header_; }
    std::span<const Question> questions() const { return questions_; }
    ByteView wire() const { return wire_; }
    // Offset just past the question section.
    std::size_t question_end() const { return question_end_; }
    // The requestor's UDP payload size from the OPT record, when there is one.
    std::optional<std::uint16_t> edns_udp_size() const { return edns_udp_size_; }

private:
    friend class Decoder;
    Header header_;
    // Two inline slots: a typical query has one question, and no heap
    // allocation happens on the hot path.
    boost::container::small_vector<Question, 2> questions_;
    ByteView wire_;
    std::size_t question_end_ = k_header_size;
    std::optional<std::uint16_t> edns_udp_size_;
};

// The type's mnemonic, "ZERO" for 0, "Unknown" for numbers we do not name.
std::string_view type_text(std::uint16_t type);

// Decodes `bytes` strictly as exactly one DNS message: header, every
// question, every resource record with its RDATA shape checked for the types
// we know, and no byte left over. The result borrows `bytes`: keep them alive
// (and unchanged) as long as the MessageView is used.
DnsResult<MessageView> parse_dns_message(ByteView bytes);

// Calls `f(std::span<const std::uint8_t> label)` for every label of the name
// at `offset` of an already decoded message, following compression pointers,
// and excluding the root label. Only valid on names the decoder accepted.
template <typename F>
void for_each_label(ByteView wire, std::size_t offset, F&& f) {
    for (;;) {
        const std::uint8_t len = wire[offset];
        if (len == 0) return;
        if ((len & 0xC0) == 0xC0) {
            offset = static_cast<std::size_t>((len & 0x3F) << 8 | wire[offset + 1]);
            continue;
        }
        f(wire.subspan(offset + 1, len));
        offset += 1u + len;
    }
}

inline void append_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline std::uint16_t read_u16(ByteView wire, std::size_t offset) {
    return static_cast<std::uint16_t>(wire[offset] << 8 | wire[offset + 1]);
}

inline std::uint32_t read_u32(ByteView wire, std::size_t offset) {
    return static_cast<std::uint32_t>(read_u16(wire, offset)) << 16 | read_u16(wire, offset + 2);
}

// Offset just past the name at `offset` of an already decoded message (its
// inline labels, and a final pointer if it has one).
inline std::size_t skip_name(ByteView wire, std::size_t offset) {
    for (;;) {
        const std::uint8_t len = wire[offset];
        if (len == 0) return offset + 1;
        if ((len & 0xC0) == 0xC0) return offset + 2;
        offset += 1u + len;
    }
}

// One resource record of a decoded message, by position.
struct RecordRef {
    enum class Section : std::uint8_t { Answer, Authority, Additional };
    Section section;
    std::uint16_t type;
    std::uint16_t klass;
    std::size_t ttl_offset;    // the 4 TTL bytes (extended RCODE and flags for OPT)
    std::size_t rdata_offset;  // the RDATA, `rdlength` bytes
    std::uint16_t rdlength;
};

// Calls `f(const RecordRef&)` for every record of a decoded message, in
// order. Only valid on messages the decoder accepted.
template <typename F>
void for_each_record(const MessageView& message, F&& f) {
    const ByteView wire = message.wire();
    const Header& h = message.header();
    const std::uint16_t counts[3] = {h.ancount, h.nscount, h.arcount};
    std::size_t pos = message.question_end();
    for (int section = 0; section < 3; ++section) {
        for (unsigned i = 0; i < counts[section]; ++i) {
            pos = skip_name(wire, pos);
            const RecordRef r{static_cast<RecordRef::Section>(section),
                              read_u16(wire, pos),
                              read_u16(wire, pos + 2),
                              pos + 4,
                              pos + 10,
                              read_u16(wire, pos + 8)};
            f(r);
            pos = r.rdata_offset + r.rdlength;
        }
    }
}

// Uncompressed length of the name at `offset` (label bytes, length bytes and
// the root byte) of an already decoded message.
std::size_t expanded_name_length(ByteView wire, std::size_t offset);

// Appends the name at `offset` of an already decoded message, uncompressed.
void append_expanded_name(ByteView wire, std::size_t offset, Bytes& out);

}  // namespace zelvane::dns
