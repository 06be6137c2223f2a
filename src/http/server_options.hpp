// What a server is told: its limits, deadlines and hooks, and the log
// target of everything it logs.
#pragma once

#include "core/gauge.hpp"
#include "net/accept_loop.hpp"
#include "tls/server_tls.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace zelvane::http {

class H2BodyBudget;

// Log target of the server core. A platform layer, so deliberately outside
// the "zelvane" prefix: enabling "zelvane=debug" does not enable it.
inline constexpr std::string_view k_server_target = "http_server";

struct ServerOptions {
    // Time allowed to receive one request's header section, and then its
    // body; past either the connection is closed without an answer.
    std::chrono::milliseconds header_timeout{30'000};
    std::chrono::milliseconds body_timeout{30'000};
    // Time allowed to send one answer to a client that does not read.
    std::chrono::milliseconds send_timeout{30'000};
    // Request line plus fields; more is answered 431.
    std::size_t head_limit = 417'792;
    std::size_t max_fields = 100;
    // Longer targets are answered 414. Room for a 65,535-byte DNS message in
    // a GET (87,380 base64url characters, RFC 8484 section 4.1) plus the path
    // and other parameters, and well under the head limit.
    std::size_t target_limit = 98'304;
    // Content-Length and chunked bodies alike: the longest DNS message (RFC
    // 1035 section 4.2.2's length prefix caps it). A longer body is refused
    // as soon as its length or the bytes received tell, without reading the
    // rest.
    std::size_t body_limit = 65'535;
    // Chunked framing: the longest chunk-size line (extensions included) and
    // the largest trailer section. Beyond either the body fails and the
    // connection closes. Nothing here uses extensions or trailers.
    std::size_t framing_limit = 4'096;
    // Connections open at once; at the cap the server accepts no more until
    // one ends (the listen backlog holds the rest).
    std::size_t max_connections = 1024;
    // Pause after an accept error that is not about one connection.
    std::chrono::milliseconds accept_error_pause{1'000};
    // Connections one client (an IPv4 address, an IPv6 /64) may hold: past
    // it its oldest connection in its TLS handshake or without a request in
    // progress is closed for the new one, and with none such the new one is
    // refused. 0: no share.
    std::size_t max_connections_per_client = 0;
    // Optional: the table that holds the share and the handshake cap, made
    // by the caller with make_connection_table() so that it can change the
    // share while the server runs (ConnectionTable::set_per_client); null:
    // serve() makes its own from these options.
    std::shared_ptr<net::ConnectionTable> table{};
    // TLS handshakes in progress at once; a new connection at the cap drops
    // the oldest. 0: no cap.
    std::size_t max_tls_handshakes = 1024;
    // At the connection cap the oldest connection without a request in
    // progress is closed for the new one, rather than accepting pausing (for
    // a listener of few clients, which stalled ones must not lock out).
    bool close_idle_at_cap = false;
    // Optional: whether a client may be served at all. One it refuses is
    // closed at accept, before a byte is read or TLS begins.
    std::function<bool(const asio::ip::address&)> admit{};
    // Optional: told of a client held to its share (`refused`: the new
    // connection; else its oldest idle one was closed for it).
    std::function<void(const asio::ip::address&, bool refused)> on_client_limited{};
    // With it the listener speaks TLS only: each connection's handshake
    // (within the timeout, counted in the cap) uses the context current when
    // it was accepted, and ALPN picks what follows.
    std::shared_ptr<tls::ServerTls> tls{};
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    // HTTP/2: streams in progress on one connection (its
    // SETTINGS_MAX_CONCURRENT_STREAMS too), and per sliding second the
    // client resets and the frames moving no request along past which the
    // connection is closed with GOAWAY ENHANCE_YOUR_CALM. An HTTP/2
    // connection without a stream is closed after header_timeout, as an
    // HTTP/1.1 one between requests.
    std::size_t h2_max_streams = 100;
    unsigned h2_max_resets = 100;
    unsigned h2_max_idle_frames = 1000;
    // The bytes of request bodies all HTTP/2 connections may hold (null:
    // the process's budget of 64 MiB). Each connection holds at most 1 MiB
    // of them, each stream one DNS message's worth.
    H2BodyBudget* h2_body_budget = nullptr;
    // Optional: counts the open connections (memory trimmed after a burst of them).
    std::shared_ptr<BurstGauge> connections{};
    // Optional: given, once serve() accepts, a reader of its connection
    // figures (for the metrics).
    std::function<void(std::function<net::AcceptFigures()>)> watch_connections{};
};

}  // namespace zelvane::http
