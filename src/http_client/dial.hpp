// Opening upstream connections: TCP (a literal address, or a name through
// net's lookup threads), an optional CONNECT tunnel through an http proxy,
// and TLS with ALPN on top. Every step counts against one deadline, the
// connect timeout, which cuts a slow name lookup too. A failure carries its
// cause for the logs ("Connection refused (os error 111)", "connect timed out
// after 3 s", "certificate verify failed: ...", "proxy answered CONNECT with
// 407"); Failure::Code::OwnListener when every address left was one of our
// own listeners, else Code::Send.
#pragma once

#include "http_client/exchange.hpp"
#include "http_client/own_endpoints.hpp"
#include "http_client/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace zelvane::http_client {

using Clock = std::chrono::steady_clock;

struct DialTarget {
    std::string host{};  // IPv6 without brackets
    std::uint16_t port = 443;
    // The http proxy to tunnel through; empty host means direct.
    std::string proxy_host{};
    std::uint16_t proxy_port = 0;
    std::string proxy_authorization{};  // "Basic ..." or empty
    // Addresses never connected to (a loop through ourselves); may be null.
    // The client owns the set and keeps it as long as itself.
    const OwnEndpoints* own = nullptr;
    // ALPN offers h2 too; false for an origin known to speak HTTP/1.1.
    bool offer_h2 = true;
    // The name the TLS handshake verifies and sends as SNI; empty: `host`.
    std::string tls_name{};
};

struct DialLimits {
    Clock::time_point deadline;         // connect timeout, or the exchange's end if sooner
    std::chrono::milliseconds timeout;  // for the text "connect timed out after N s"
};

// TCP to the target, or through the proxy's CONNECT tunnel.
asio::awaitable<boost::system::result<asio::ip::tcp::socket, Failure>> dial_tcp(const DialTarget& target,
                                                                                DialLimits limits);

struct TlsConnection {
    TlsStream stream;
    Alpn alpn = Alpn::None;
    bool resumed = false;
};

// dial_tcp, then the TLS handshake for target.host, resuming from `cache`.
asio::awaitable<boost::system::result<TlsConnection, Failure>> dial_tls(const DialTarget& target, DialLimits limits,
                                                                        TlsContext& tls, TlsSessionCache* cache);

}  // namespace zelvane::http_client
