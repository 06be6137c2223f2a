/*
 * Splits the text at its first slash, lets Asio judge the address, then bounds the prefix by the
 * address family.
 */
#include "core/network.hpp"

#include <charconv>
#include <string>

namespace zelvane {

Result<Network> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    // Without a slash, substr(0, npos) takes the whole text.
    const auto addr = boost::asio::ip::make_address(std::string{text.substr(0, slash)}, ec);
    if (ec) return Error{"not an IPv4 or IPv6 address"};
    const unsigned most = addr.is_v4() ? 32 : 128;
    unsigned prefix = most;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars stops at the first non-digit, so "8x" yields 8 and only the end check rejects
        // it.
        if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size() || prefix > most) {
            return Error{addr.is_v4() ? "the prefix length is not 0 to 32" : "the prefix length is not 0 to 128"};
        }
    }
    return Network{addr, prefix};
}

}  // namespace zelvane
