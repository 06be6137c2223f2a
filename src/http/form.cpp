/*
 * Turns the query part of a request target into decoded name and value pairs. parse splits the
 * text while it is still escaped, then passes each half through decode_component, which ends in
 * repair_utf8. Because splitting comes first, an escaped "&" or "=" stays inside its name or
 * value.
 */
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

std::string repair_utf8(std::string bytes) {
    if (valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    std::string_view rest{bytes};
    while (!rest.empty()) {
        // Starts at 1 so the loop still advances if the call leaves it alone.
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
            // "%41" gives 4 * 16 + 1 = 65, "A"; a cut-off "%4" fails the size test and is copied
            // literally.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Repair waits for the whole component, since one character may span several escapes, as in
    // "%C3%A9".
    return repair_utf8(std::move(out));
}

Pairs parse(std::string_view query) {
    Pairs pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Without the npos test, amp + 1 would wrap to 0 and the last piece would repeat forever.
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
