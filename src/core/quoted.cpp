/*
 * Renders text between double quotes so that hidden characters become visible. append_quoted()
 * decodes one code point at a time and writes a short escape, a hex escape or the original bytes;
 * quoted() wraps it for callers that want a new string.
 */
#include "core/quoted.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zelvane {

namespace {

// Characters without a visible glyph: controls, and the invisible format and
// separator characters that would hide what a text really holds.
bool unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x00AD:
        case 0x061C:
        case 0x180E:
        case 0xFEFF: return true;
        default: break;
    }
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        // The distance from start to i is the number of bytes decoded, which tells an invalid byte
        // (1) from a real U+FFFD (3 bytes in UTF-8).
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (unprintable(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (c == 0xFFFD && i - start == 1) {
            out += "\xEF\xBF\xBD";  // an invalid byte shows as the replacement character
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
}

std::string quoted(std::string_view text) {
    std::string out;
    // Room for the text and both quotes; escapes may make it grow.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

}  // namespace zelvane
