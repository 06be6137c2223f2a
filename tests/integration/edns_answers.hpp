// Queries and answers with an OPT record for the process tests of the
// cache: a client cookie in a query, and a scripted resolver that does
// cookies and sets AD as RFC 7873 and RFC 6840 say.
#pragma once

#include "core/bytes.hpp"
#include "scripted_upstream.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::test {

inline constexpr std::uint16_t k_option_cookie = 10;
inline constexpr std::uint8_t k_ad = 0x20;  // in the fourth header byte

// `query` with an OPT record (DO as given) holding `cookie` as its client
// cookie when not empty.
inline Bytes with_opt(Bytes query, bool dnssec_ok, std::string_view cookie = {}) {
    query[11] = static_cast<std::uint8_t>(query[11] + 1);
    const std::size_t rdlength = cookie.empty() ? 0 : 4 + cookie.size();
    const Bytes opt = {0,
                       0,
                       41,
                       0x04,
                       0xD0,
                       0,
                       0,
                       static_cast<std::uint8_t>(dnssec_ok ? 0x80 : 0),
                       0,
                       0,
                       static_cast<std::uint8_t>(rdlength)};
    query.insert(query.end(), opt.begin(), opt.end());
    if (!cookie.empty()) {
        query.insert(query.end(), {0, k_option_cookie, 0, static_cast<std::uint8_t>(cookie.size())});
        query.insert(query.end(), cookie.begin(), cookie.end());
    }
    return query;
}

// Where the query's OPT record starts (its root owner byte), when it has one:
// our queries have one question and nothing but the OPT after it.
inline std::optional<std::size_t> opt_at(ByteView message) {
    if (message.size() < 12 || message[11] == 0) return std::nullopt;
    std::size_t p = 12;
    while (p < message.size() && message[p] != 0) p += (message[p] & 0xC0) == 0xC0 ? 1 : 1u + message[p];
    p += 5;
    for (std::uint16_t n = static_cast<std::uint16_t>(message[6] << 8 | message[7]); n > 0; --n) {
        p += 12 + (message[p + 10] << 8 | message[p + 11]);  // a compressed owner: 2 bytes
    }
    return p < message.size() ? std::optional{p} : std::nullopt;
}

// The client cookie of a COOKIE option in `message`'s OPT record ("" without).
inline std::string cookie_of(ByteView message) {
    const auto at = opt_at(message);
    if (!at) return "";
    const std::size_t end = *at + 11 + (message[*at + 9] << 8 | message[*at + 10]);
    for (std::size_t p = *at + 11; p + 4 <= end; p += 4u + (message[p + 2] << 8 | message[p + 3])) {
        if ((message[p] << 8 | message[p + 1]) == k_option_cookie) {
            return {reinterpret_cast<const char*>(message.data()) + p + 4, 8};
        }
    }
    return "";
}

// A resolver that does cookies and DNSSEC as RFC 7873 and RFC 6840 say: its
// answer echoes the client cookie with a server cookie of its own, keeps DO,
// and sets AD (the data is taken as validated) only for a query with AD or DO.
inline Bytes cookie_and_ad_answer(ByteView query) {
    Bytes a = make_echo_answer(query);
    const auto opt = opt_at(query);
    const bool dnssec_ok = opt && (query[*opt + 7] & 0x80) != 0;
    if ((query[3] & k_ad) != 0 || dnssec_ok) a[3] = static_cast<std::uint8_t>(a[3] | k_ad);
    if (!opt) return a;
    const std::string client = cookie_of(query);
    return with_opt(std::move(a), dnssec_ok, client.empty() ? "" : client + "server-cookie-16");
}

}  // namespace zelvane::test
