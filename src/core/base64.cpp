/*
 * Turns bytes into padded base64 text and strict, unpadded base64url text back into bytes.
 * Encoding packs three bytes at a time into a 24-bit word and cuts it into four 6-bit indexes.
 * Decoding reverses this through a 256-entry table built at compile time, treating the last group
 * apart from the complete groups before it. The first fault found ends decoding with a
 * DecodeError, so partial output never reaches the caller.
 */
#include "core/base64.hpp"

#include "core/error.hpp"

#include <fmt/format.h>

#include <array>

namespace zelvane::base64 {

namespace {

constexpr char k_std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the 6-bit values 0 to 63, so it can't be mistaken for a decoded symbol.
constexpr std::uint8_t k_invalid = 0xff;
constexpr char k_pad = '=';

// Has an entry for every byte value, so a lookup by unsigned char needs no bounds check. The
// standard alphabet's "+" and "/" stay invalid here, as does "=".
constexpr std::array<std::uint8_t, 256> make_url_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = k_invalid;
    constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(url[i])] = i;
    return t;
}
constexpr auto k_url_table = make_url_table();

DecodeError invalid_symbol(std::size_t offset, unsigned char c) {
    return {DecodeError::Kind::InvalidSymbol,
            fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), offset)};
}

}  // namespace

std::string encode(std::string_view data) {
    std::string out;
    // The exact output size, as each started group of three bytes gives four characters: 4 bytes
    // give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                                static_cast<unsigned char>(data[i + 2]);
        out.push_back(k_std_alphabet[v >> 18]);
        out.push_back(k_std_alphabet[(v >> 12) & 63]);
        out.push_back(k_std_alphabet[(v >> 6) & 63]);
        out.push_back(k_std_alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing low bytes stay zero, so the unused bits of the last symbol are zero, as the
        // decoder demands. "Ma" gives 0x4D6100, hence indexes 19, 22 and 4, and the text "TWE=".
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        out.push_back(k_std_alphabet[v >> 18]);
        out.push_back(k_std_alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? k_std_alphabet[(v >> 6) & 63] : k_pad);
        out.push_back(k_pad);
    }
    return out;
}

// The order of the checks decides which fault a malformed text reports, so it
// follows the usual strict decoder exactly: a stray final byte first, then every
// complete group but the last in order, then the last group (up to four
// characters, where "=" may only appear from its third place on), then the
// length, the padding and finally the unused bits of the last character.
boost::system::result<Bytes, DecodeError> decode_url_nopad(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    if (rem == 1) {
        // A final "=" is let through here; the suffix loop then rejects it at its first place,
        // after the complete groups were checked.
        const unsigned char last = byte_at(len - 1);
        if (last != k_pad && k_url_table[last] == k_invalid) return invalid_symbol(len - 1, last);
    }
    // The last group is left for the suffix step even when complete, since it
    // is the only place padding could legally sit.
    std::size_t body = len - rem;
    if (rem == 0 && body >= 4) body -= 4;

    Bytes out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const unsigned char c = byte_at(i + j);
            const std::uint8_t m = k_url_table[c];
            if (m == k_invalid) return invalid_symbol(i + j, c);
            v = v << 6 | m;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    // The suffix has at most four characters, so count can't run past this array.
    std::uint8_t morsels[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        const unsigned char c = byte_at(body + k);
        if (c == k_pad) {
            if (k < 2) return invalid_symbol(body + k, c);
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        // A symbol after padding blames the first "=", not itself: "QQ=Q" reports symbol 61 at
        // offset 2.
        if (padding > 0) return invalid_symbol(body + first_pad, k_pad);
        const std::uint8_t m = k_url_table[c];
        if (m == k_invalid) return invalid_symbol(body + k, c);
        last_symbol = c;
        morsels[count++] = m;
    }
    if (len > 0 && count < 2)
        return DecodeError{DecodeError::Kind::InvalidLength, fmt::format("Invalid input length: {}", body + count)};
    if (padding > 0) return DecodeError{DecodeError::Kind::InvalidPadding, "Invalid padding"};

    // The symbols are packed from the top bit down, leaving the low 8 bits zero, so the output
    // bytes start at bit 24 whatever the count.
    const std::uint32_t v = static_cast<std::uint32_t>(morsels[0]) << 26 |
                            static_cast<std::uint32_t>(morsels[1]) << 20 |
                            static_cast<std::uint32_t>(morsels[2]) << 14 | static_cast<std::uint32_t>(morsels[3]) << 8;
    const std::size_t bytes = count * 6 / 8;
    // Masks everything below the whole output bytes. For two symbols that is 0x00FFFFFF: "QQ"
    // gives 0x41000000 and passes, while "QR" gives 0x41100000 and fails, so two texts can't
    // decode to the same byte. At most three bytes come out, which keeps the shift below 32.
    const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
    if (count > 0 && (v & unused) != 0) {
        return DecodeError{
            DecodeError::Kind::InvalidLastSymbol,
            fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(last_symbol), body + count - 1)};
    }
    for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * b)));
    return out;
}

}  // namespace zelvane::base64
