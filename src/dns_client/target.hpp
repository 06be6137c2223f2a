// Where a plain-DNS or DNS-over-TLS resolver is reached: parsed once from its
// URL, "udp://HOST[:PORT]", "tcp://HOST[:PORT]" or "tls://HOST[:PORT]"
// (ports 53, 53 and 853 when absent; an IPv6 HOST in brackets). A HOST that
// is a name parses too, but leaves `address` empty: it has to be looked up
// (through the bootstrap resolvers) before the target can be used. Pure.
#pragma once

#include "core/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::dns_client {

enum class Transport : std::uint8_t {
    Udp,  // UDP, the query again over TCP when the answer is truncated
    Tcp,  // TCP only (RFC 7766)
    Tls,  // DNS over TLS (RFC 7858)
};

struct DnsResolverTarget {
    Transport transport = Transport::Udp;
    std::string host{};  // as written, without brackets
    std::uint16_t port = 53;
    // Set when `host` is an IP literal; empty for a name still to be resolved.
    std::optional<boost::asio::ip::address> address{};
    // The name a DoT resolver's certificate is checked against and sent as
    // SNI; empty: `host` (a name, or an address checked against IP SANs).
    std::string tls_name{};

    bool needs_resolving() const { return !address.has_value(); }
    // What the TLS handshake verifies: tls_name, else host.
    const std::string& verify_name() const { return tls_name.empty() ? host : tls_name; }
    // "udp://192.0.2.1:53", "tls://[2001:db8::1]:853": the URL as logged.
    std::string display() const;
};

// Whether `url` names one of the three schemes (whatever follows them), so a
// caller can tell our URLs from https:// ones before parsing.
bool is_dns_resolver_url(std::string_view url);

// A host name as RFC 1123 allows one (and '_'), whose last label is not all
// digits, so that a mistyped address ("192.0.2") is not taken for a name.
bool valid_host_name(std::string_view name);

// Parses `url`; `tls_name` is kept for tls:// (and refused for the others).
// The error says what is wrong: "unsupported scheme", "missing host",
// "invalid port", "path, query or user information not allowed", ...
Result<DnsResolverTarget> parse_resolver_url(std::string_view url, std::string_view tls_name = {});

}  // namespace zelvane::dns_client
