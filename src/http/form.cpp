#include "http/form.hpp"

#include "core/utf8.hpp"

#include <cstdint>

namespace zelvane::http::form {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629),
// 0 when it is not one. On failure `bad` is the length of the maximal
// invalid prefix, each of which becomes one U+FFFD (the WHATWG decoder's
// rule, shared with most lossy UTF-8 decoders).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    bad = 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        bad = i + 1;
    }
    return need + 1;
}

std::string repair_utf8(std::string bytes) {
    if (valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    std::string_view rest{bytes};
    while (!rest.empty()) {
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(rest, bad);
        if (n > 0) {
            out.append(rest.substr(0, n));
            rest.remove_prefix(n);
        } else {
            out += "\xEF\xBF\xBD";
            rest.remove_prefix(bad);
        }
    }
    return out;
}

}  // namespace

std::string decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return repair_utf8(std::move(out));
}

Pairs parse(std::string_view query) {
    Pairs pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode_component(piece), std::string{});
        } else {
            pairs.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

std::string_view query_of(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace zelvane::http::form
