/*
 * Recognises UTF-8 sequences by turning the lead byte into a count of continuation bytes and a
 * range for the second byte. The decoder and the validator both step by the resulting length; on 0
 * the decoder substitutes U+FFFD and goes on, while the validator rejects the text.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace zelvane {

std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    bad = 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) {
        need = 2;
        // A second byte below 0xA0 would encode a value under U+0800, an overlong form.
        lo = 0xA0;
    } else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) {
        need = 2;
        // ED A0 and up would encode surrogates, from U+D800.
        hi = 0x9F;
    } else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < lo || b > hi) return 0;
        // The lead byte narrows only the second byte's range.
        lo = 0x80;
        hi = 0xBF;
        bad = i + 1;
    }
    return need + 1;
}

// Requires `i` < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i) {
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence(s.substr(i), bad);
    if (n == 0) {
        // Skips one byte, not `bad`: E2 82 41 yields U+FFFD twice, then 'A'.
        ++i;
        return 0xFFFD;
    }
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
    char32_t cp = 0;
    switch (n) {
        case 1: cp = b(0); break;
        case 2: cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        case 3: cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
        default: cp = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F); break;
    }
    i += n;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII needs no call: most texts checked here are all ASCII.
        if (static_cast<std::uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(s.substr(i), bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace zelvane
