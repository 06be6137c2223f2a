// The checks that tie an answer to the query it claims to answer (RFC 5452
// 9.1): QR set, the ID we sent, and the same question section (names compared
// ignoring ASCII case, types and classes exactly). Pure functions over bytes;
// they read at most the header and the question section of an answer, never
// past its end, so any bytes a resolver sends are safe to hand them.
#pragma once

#include "core/bytes.hpp"

#include <cstdint>

namespace zelvane::dns_client {

inline std::uint16_t message_id(ByteView m) { return m.size() < 2 ? 0 : static_cast<std::uint16_t>(m[0] << 8 | m[1]); }
inline void set_message_id(std::span<std::uint8_t> m, std::uint16_t id) {
    m[0] = static_cast<std::uint8_t>(id >> 8);
    m[1] = static_cast<std::uint8_t>(id & 0xFF);
}

// `query` is a message the codec accepted (dns::parse_dns_message).
bool answers_query(ByteView answer, ByteView query, std::uint16_t id);

// TC is set in the answer's header (RFC 1035 4.1.1).
inline bool truncated(ByteView answer) { return answer.size() >= 3 && (answer[2] & 0x02) != 0; }

}  // namespace zelvane::dns_client
