// One HTTP/1.1 connection to an upstream (or to an http proxy), over TCP or
// TLS, and one exchange on it: the request head and body out, interim heads
// skipped, the final head and (for 2xx) the body in, bounded by the
// connection's deadline. The exchange is written once over either stream.
//
// Single-threaded: a connection is used on the executor it was made on.
#pragma once

#include "core/bytes.hpp"
#include "core/deadline.hpp"
#include "http_client/exchange.hpp"
#include "http_client/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::http_client {

// Read buffer bound: holds a head (the parser stops at 8 KiB) with room to
// spare; a chunk-size line or trailer section that does not fit fails the read.
inline constexpr std::size_t k_http1_buffer_limit = 16 * 1024;

struct Http1Connection {
    explicit Http1Connection(asio::ip::tcp::socket s);
    explicit Http1Connection(TlsStream s);

    char probe = 0;               // the idle watch's one-byte read lands here; before the sockets, which go first
    asio::ip::tcp::socket plain;  // unused (never opened) under TLS
    std::optional<TlsStream> tls;
    boost::beast::flat_buffer buffer{k_http1_buffer_limit};
    std::string head;
    std::string pool_key;               // fixed at creation
    std::uint64_t idle_generation = 0;  // tells the idle watch of one idle spell from an earlier one's
    Clock::time_point idle_since;
    bool watched = false;  // the idle watch is pending
    // Bounds whatever the connection is doing: on expiry the socket closes,
    // which ends the pending operation. Last, so it is disarmed first.
    Deadline deadline;

    asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
};

using Http1ConnectionPtr = std::shared_ptr<Http1Connection>;

struct Http1Request {
    bool post = true;         // false: GET without a body (after a 301/302/303)
    std::string_view target;  // origin form; absolute form to an http proxy
    std::string_view host;    // the Host header
    std::string_view content_type;
    std::string_view accept;
    std::string_view authorization;        // empty: no header
    std::string_view proxy_authorization;  // to an http proxy; empty: no header
    ByteView body;
};

// The request head, into `out` (cleared first).
void write_http1_head(std::string& out, const Http1Request& r);

struct Http1Outcome {
    Attempt attempt;        // a timeout fails with Failure::timed_out and the cause "timed out"
    bool answered = false;  // any byte of an answer head arrived
    bool reusable = false;  // the connection may go back to the pool
};

// One exchange on `c`, until `deadline`; a terminal cancellation of the
// caller closes the connection and ends it with Failure::cancellation(). Causes: "connection error: ...",
// "connection closed before the answer", "bad answer head: ...", "answer body
// over N bytes", "answer body: ...".
asio::awaitable<Http1Outcome> exchange_http1(Http1Connection& c, const Http1Request& r, Clock::time_point deadline,
                                             std::size_t max_body);

}  // namespace zelvane::http_client
