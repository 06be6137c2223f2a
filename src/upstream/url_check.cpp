/*
 * Checks a resolver URL in stages and returns the first problem found as an error text. The scheme
 * is settled first, then the host and port, which both families of scheme share. After that udp,
 * tcp and tls URLs go to the DNS client's parser, while http and https URLs get a character scan
 * and a full URI parse. The narrow checks run before the general parsers so that the error names
 * the exact part at fault.
 */
#include "upstream/url_check.hpp"

#include "core/quoted.hpp"
#include "dns_client/target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <string>

namespace zelvane::upstream {

namespace {

constexpr std::string_view k_schemes = "https, http, udp, tcp or tls";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out{s};
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// RFC 3986 2: the unreserved and reserved characters, and '%' for encodings.
bool uri_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view{"-._~:/?#[]@!$&'()*+,;=%"}.find(c) != std::string_view::npos;
}

// Bytes of the UTF-8 sequence `lead` starts (1 for anything else), so that
// a character is named whole.
std::size_t utf8_length(char lead) {
    // A stray continuation byte (0x80 to 0xBF) counts as 1.
    const auto b = static_cast<unsigned char>(lead);
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// The host and port of an authority ("user@host:port", "[v6]:port"); `dns`:
// a port that is given must not be empty (an http URL drops an empty one).
Result<void> check_authority(std::string_view authority, bool dns) {
    // Cuts at the last '@', so "user@host:853" leaves "host:853".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error{"missing ']' after the IPv6 address"};
        // For "[::1]:853" the ']' is at 4, which gives host "::1" and port "853".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return Error{"unexpected text after ']'"};
        has_port = !after.empty();
        if (has_port) port = after.substr(1);
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v6(std::string{host}, ec);
        if (ec) return Error{"invalid IPv6 address " + quoted(host)};
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            // A name or IPv4 address has at most one colon, before the port, so a second one as in
            // "2001:db8::1" means a bare IPv6 address.
            if (authority.find(':', colon + 1) != std::string_view::npos) {
                return Error{"IPv6 address without brackets"};
            }
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) return Error{"missing host"};
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v4(std::string{host}, ec);
        // Text that is not an IPv4 address may still be a host name; it fails only when it is
        // neither.
        if (ec && !dns_client::valid_host_name(host)) return Error{"invalid host " + quoted(host)};
    }
    if (has_port && (dns || !port.empty())) {
        unsigned value = 0;
        const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Parsing stops at the first non-digit, so "53x" is caught by `end`; "70000" parses and is
        // caught by the range, and a number too big for unsigned by `err`.
        if (port.empty() || err != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return Error{"invalid port " + quoted(port) + " (expected 1 to 65535)"};
        }
    }
    return Result<void>{};
}

}  // namespace

Result<void> check_resolver_url(std::string_view url, std::string_view tls_name) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) {
        return Error{"no scheme: expected https://, http://, udp://, tcp:// or tls:// before the host"};
    }
    const std::string scheme = lower(url.substr(0, separator));
    const bool dns = scheme == "udp" || scheme == "tcp" || scheme == "tls";
    if (!dns && scheme != "https" && scheme != "http") {
        return Error{"unsupported scheme " + quoted(scheme) + " (expected " + std::string{k_schemes} + ")"};
    }
    const std::string_view rest = url.substr(separator + 3);
    // The authority ends at the first '/', '?' or '#', or at the end of the URL when there is
    // none.
    if (auto checked = check_authority(rest.substr(0, rest.find_first_of("/?#")), dns); !checked) return checked;
    if (dns) {
        // The DNS client's own reading: no path or user information, tls_name for tls:// only.
        auto target = dns_client::parse_resolver_url(url, tls_name);
        if (!target) return target.error();
        return Result<void>{};
    }
    // Runs before the parse below, whose message would not show which character is wrong.
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (!uri_character(url[i])) {
            // substr stops at the end of the URL, so a cut-off UTF-8 sequence is not read past.
            return Error{"character " + quoted(url.substr(i, utf8_length(url[i]))) +
                         " cannot be in a URL (percent-encode it)"};
        }
    }
    if (auto parsed = boost::urls::parse_uri(url); !parsed) return Error{"not a URL: " + parsed.error().message()};
    return Result<void>{};
}

}  // namespace zelvane::upstream
