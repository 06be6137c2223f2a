// A small strict DNS wire-format codec (RFC 1035, RFC 6891): decoding with
// every section and RDATA shape checked, and just enough encoding for the
// answers the service builds itself.
#pragma once

#include "bytes.hpp"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace zelvane::dns {

struct Header {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  // QR, OPCODE, AA, TC, RD, RA, Z, AD, CD, RCODE
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::uint16_t nscount = 0;
    std::uint16_t arcount = 0;

    bool rd() const { return (flags & 0x0100) != 0; }
};

struct Question {
    std::uint16_t name_offset = 0;  // where the (possibly compressed) name starts
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
};

// A decoded message. It borrows the bytes it was decoded from.
class Message {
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
    boost::container::small_vector<Question, 2> questions_;
    ByteView wire_;
    std::size_t question_end_ = 12;
    std::optional<std::uint16_t> edns_udp_size_;
};

}  // namespace zelvane::dns
