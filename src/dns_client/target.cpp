/*
 * Turns a resolver URL into a DnsResolverTarget without any lookup. One table of schemes serves
 * both the quick test and the parser, and gives the transport and the default port. The parser
 * cuts the rest into host and optional port, then tries the host as an IP literal: a literal fills
 * `address`, while a name only has to pass the syntax check and leaves `address` empty. The first
 * rule broken ends the parse with an Error, so no half-filled target gets out.
 */
#include "dns_client/target.hpp"

#include "core/host_port.hpp"

#include <charconv>

namespace zelvane::dns_client {

namespace {

struct Scheme {
    std::string_view prefix;
    Transport transport;
    std::uint16_t port;
};
// Prefixes must be in lower case, since the comparison folds only the URL's side. None is the
// start of another, so at most one entry matches a URL.
constexpr Scheme k_schemes[] = {
    {"udp://", Transport::Udp, 53},
    {"tcp://", Transport::Tcp, 53},
    {"tls://", Transport::Tls, 853},
};

// ASCII only and independent of the locale; bytes above 127 pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// A host name as RFC 1123 allows one (plus '_', which resolvers' names do
// carry): dot-separated labels of 1 to 63 characters, 253 in all, an
// optional final dot, and a last label not all digits (RFC 3696 2), so that
// a mistyped address ("192.0.2") is not taken for a name.
bool valid_host_name(std::string_view name) {
    // Only one dot goes, and before the length check, so 253 characters plus a final dot still
    // pass.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    const std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
    // An empty last label is refused here too: "a.." is cut to "a.", and the search finds nothing
    // in what follows its dot.
    if (last.find_first_not_of("0123456789") == std::string_view::npos) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            // A dot with no character before it in its label: a leading dot, or two in a row.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The count goes up only for an allowed character; the 64th of a label fails.
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

// The port is printed even when it is the scheme's default, so the text always names the exact
// endpoint.
std::string DnsResolverTarget::display() const {
    const std::string_view scheme = transport == Transport::Udp   ? "udp://"
                                    : transport == Transport::Tcp ? "tcp://"
                                                                  : "tls://";
    return std::string{scheme} + host_port_text(host, port);
}

bool is_dns_resolver_url(std::string_view url) {
    for (const auto& s : k_schemes) {
        if (starts_with_nocase(url, s.prefix)) return true;
    }
    return false;
}

Result<DnsResolverTarget> parse_resolver_url(std::string_view url, std::string_view tls_name) {
    const Scheme* scheme = nullptr;
    for (const auto& s : k_schemes) {
        if (starts_with_nocase(url, s.prefix)) scheme = &s;
    }
    if (scheme == nullptr) return Error{"unsupported scheme (udp://, tcp:// or tls:// expected)"};
    DnsResolverTarget t{.transport = scheme->transport, .port = scheme->port};
    std::string_view rest = url.substr(scheme->prefix.size());
    // A bare final slash is harmless; anything else after the authority is
    // something we would silently drop.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#@") != std::string_view::npos) {
        return Error{"path, query or user information not allowed"};
    }
    std::string_view host = rest;
    // Stays empty when the URL gives no port, and the default from the table then holds. A colon
    // with nothing after it is refused in both branches below, so that it can't pass for an absent
    // port.
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return Error{"missing ']' after the IPv6 address"};
        // For "[2001:db8::1]:853" the bracket closes at index 12, so the host is the 11 characters
        // from index 1, and `after` is ":853".
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error{"unexpected text after ']'"};
            port = after.substr(1);
            if (port.empty()) return Error{"invalid port"};
        }
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address_v6(std::string{host}, ec);
        if (ec) return Error{"invalid IPv6 address"};
        t.address = a;
    } else {
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            // With a second colon the text can't be split into host and port without guessing: the
            // last group of an IPv6 address could be either.
            if (rest.find(':', colon + 1) != std::string_view::npos) return Error{"IPv6 address without brackets"};
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return Error{"invalid port"};
        }
        if (host.empty()) return Error{"missing host"};
        boost::system::error_code ec;
        // Failing to parse is no error yet, it only means that the host must be a name. "192.0.2"
        // fails here and then as a name too, because its last label is all digits.
        const auto a = boost::asio::ip::make_address_v4(std::string{host}, ec);
        if (!ec) {
            t.address = a;
        } else if (!valid_host_name(host)) {
            return Error{"invalid host"};
        }
    }
    if (host.empty()) return Error{"missing host"};
    if (!port.empty()) {
        unsigned value = 0;
        // Parsed into an unsigned, wider than a port, so that 70000 is seen as too large instead
        // of wrapping. from_chars takes no sign or leading space, and the check of `end` refuses
        // trailing text such as "53x".
        const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (err != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return Error{"invalid port"};
        }
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host = std::string{host};
    if (!tls_name.empty()) {
        if (t.transport != Transport::Tls) return Error{"tls_name applies to tls:// resolvers only"};
        if (!valid_host_name(tls_name)) return Error{"invalid tls_name"};
        t.tls_name = std::string{tls_name};
    }
    return t;
}

}  // namespace zelvane::dns_client
