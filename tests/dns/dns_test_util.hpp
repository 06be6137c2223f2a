// Hex helpers for the DNS tests: messages are written as hex with spaces.
#pragma once

#include "core/bytes.hpp"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvane::dns::test {

inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline std::string to_hex(ByteView bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A header with ID 0x1234 as hex text.
inline std::string header(unsigned flags, unsigned qd, unsigned an = 0, unsigned ns = 0, unsigned ar = 0) {
    return fmt::format("1234 {:04x} {:04x} {:04x} {:04x} {:04x} ", flags, qd, an, ns, ar);
}

// The name "a." with type A, class IN: 7 bytes, at offset 12 right after a header.
inline constexpr std::string_view k_question_a = "01 61 00 0001 0001 ";
// An OPT record: root owner, UDP size 4096, no options.
inline constexpr std::string_view k_opt = "00 0029 1000 00000000 0000 ";

}  // namespace zelvane::dns::test
