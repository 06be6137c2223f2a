// UTF-8 (RFC 3629: no overlongs, no surrogates, nothing past U+10FFFF): the
// one decoder of the project, and the checks built on it. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvane {

// Length of the well-formed UTF-8 sequence at the start of `s` (non-empty),
// 0 when it is not one. On failure `bad` is the length of the maximal invalid
// prefix (the unit the WHATWG decoder and most lossy decoders replace with
// one U+FFFD).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad);

// Decodes the sequence at `s[i]` and advances `i` past it; an invalid byte
// decodes as U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

bool valid_utf8(std::string_view s);

// Whether `s[i]` starts the encoding of a C1 control (U+0080 to U+009F, the
// bytes C2 80 to C2 9F).
inline bool c1_control_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace zelvane
