// A scripted DoH upstream for tests: an HTTP/1.1 server (keep-alive) on
// 127.0.0.1, port 0, run by its own threads; over TLS (a test certificate,
// see test_pki.hpp) it speaks HTTP/1.1 only or HTTP/2 only, by ALPN. Each
// request path gets a Script that decides the answer; every request is
// recorded.
//
//   zelvane::test::ScriptedUpstream up;                 // echo answers everywhere
//   up.set("/fail", {.status = 503});
//   up.set("/slow", {.delay_head = std::chrono::milliseconds{200}});
//   up.set("/r", {.status = 302, .location = "/dns-query"});
//   up.set("/big", {.filler = 100'000'000});               // streamed, never held whole
//   up.set("/drip", {.framing = Framing::Chunked, .endless = true});
//   up.set("/early", {.interim = {100, 103}});
//   resolver url: up.url("/fail")  ->  "http://127.0.0.1:PORT/fail"
//   ... run the code under test ...
//   auto reqs = up.requests();   // method, target, headers, body, connection
//   up.connections();            // connections accepted so far
//
// The default script (any path without its own) answers 200 with an echo
// answer: the query's ID and question, one A record 192.0.2.1. Absolute-form
// targets ("http://host/path", as sent to a proxy) are matched by their path.
// All members are thread-safe.
#pragma once

#include "core/bytes.hpp"
#include "test_pki.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::test {

enum class Framing {
    Length,   // Content-Length
    Chunked,  // chunks of at most 16 KiB
    Close,    // neither: the body ends with the connection, which then closes
};

// HTTP/2 frames a hostile server sends without end, none of them moving an
// exchange along.
enum class H2Flood {
    None,
    WindowUpdate,  // connection WINDOW_UPDATE, increment 1
    Ping,
    Settings,     // empty SETTINGS
    EmptyData,    // the answer's head, then DATA frames of no bytes
    Priority,     // PRIORITY on the request's stream
    UnknownType,  // frames of type 0xfa (RFC 9113 4.1: to be ignored)
};

struct Script {
    unsigned status = 200;
    // nullopt: the echo answer for the request's query (POST body, or the
    // base64url `dns` parameter of a GET).
    std::optional<std::string> body{};
    // HTTP/1.1 only, without `body`: the answer made from the request's
    // query (the echo answer when not set).
    std::function<Bytes(ByteView query)> answer{};
    // HTTP/1.1 only: the status for the request's query, in place of
    // `status` (a server that refuses some questions and answers others).
    std::function<unsigned(ByteView query)> status_of{};
    std::string content_type = "application/dns-message";
    std::chrono::milliseconds delay_head{0};
    // Sends the head and the first half of the body, waits, sends the rest.
    std::chrono::milliseconds delay_mid_body{0};
    // Reads the request and closes the connection without a byte of answer.
    bool close_without_answer = false;
    // Reads the request and never answers (the connection stays open).
    bool silent = false;
    // Closes the connection right after the answer, without announcing it
    // (no "Connection: close"): the next request on it finds it closed.
    bool close_after = false;
    // Added as a Location header when not empty.
    std::string location{};
    std::vector<std::pair<std::string, std::string>> extra_headers{};
    // HTTP/2 only: answers with RST_STREAM (INTERNAL_ERROR) instead.
    bool reset_stream = false;
    // HTTP/2 only: the first `refuse` requests for this path, over the
    // upstream's life, get RST_STREAM (REFUSED_STREAM) and no answer.
    unsigned refuse = 0;
    // HTTP/2 only, once per upstream: sends GOAWAY naming this stream as the
    // last one processed, answers it, leaves the streams above it unanswered
    // and closes the connection when the streams it kept are done.
    bool goaway = false;
    // HTTP/2 only: the request is never answered; its connection sends
    // these frames instead, as fast as the client reads, until it closes.
    H2Flood flood = H2Flood::None;
    // HTTP/2 only: announced as the content-length in place of the body's.
    std::optional<std::uint64_t> h2_content_length{};
    // Interim heads ("HTTP/1.1 100 Continue") sent before the final one.
    std::vector<unsigned> interim{};
    Framing framing = Framing::Length;
    // When not 0: the body is this many 'x' bytes, written as they go (the
    // Content-Length announces them all) in place of `body`.
    std::uint64_t filler = 0;
    // Chunked only: chunks of filler after the body, until the peer goes.
    bool endless = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    std::size_t connection = 0;         // 1-based index of the accepted connection
    std::string protocol = "HTTP/1.1";  // or "HTTP/2" (headers then include the pseudo-headers)

    // First header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class Transport {
    Plain,  // HTTP/1.1 over TCP
    Tls,    // HTTP/1.1 over TLS; ALPN selects http/1.1 (or nothing, if not offered)
    H2,     // HTTP/2 over TLS; ALPN must select h2
};

struct ScriptedUpstreamOptions {
    std::size_t threads = 2;
    std::uint16_t port = 0;
    bool record = true;  // off for load tests: recording costs a lock and copies
    Transport transport = Transport::Plain;
    TestCert cert = TestCert::Good;
    std::uint32_t h2_max_concurrent_streams = 100;
    // HTTP/2: a PING this often on every connection (0: never).
    std::chrono::milliseconds h2_ping_interval{0};
    // When not 0: a connection idle this long after an answer is closed, like
    // a server's keep-alive timeout (HTTP/2: GOAWAY first).
    std::chrono::milliseconds idle_close{0};
    // Also listens, on the same port, on this many more loopback addresses:
    // 127.0.0.2, 127.0.0.3, ... (Linux routes all of 127/8 to lo). With TLS,
    // take TestCert::Loopback.
    std::size_t loopback_aliases = 0;
};

class ScriptedUpstream {
public:
    ScriptedUpstream();
    explicit ScriptedUpstream(ScriptedUpstreamOptions options);
    ~ScriptedUpstream();
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" + path ("https://" over TLS).
    std::string url(std::string_view path = "/dns-query") const;
    // The same on another of its loopback addresses, 127.0.0.`host`.
    std::string url_at(unsigned host, std::string_view path = "/dns-query") const;

    void set(std::string path, Script script);
    void set_default(Script script);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connections() const;
    // HTTP/2: the HEADERS and DATA frames of requests in the order they
    // arrived ("H1", "D1", "H3", ...), over all connections; recorded with
    // the requests.
    std::vector<std::string> h2_frames() const;
    // HTTP/2 PINGs of ours that the client acknowledged.
    std::size_t pings_acked() const;
    // Requests the client gave up before their answer: RST_STREAM from the
    // client (HTTP/2), or the connection closed while a delayed or silent
    // answer waited (HTTP/1.1).
    std::size_t abandoned() const;
    // Connections open now (accepted and not yet closed on our side).
    std::size_t open_connections() const;
    // Body bytes written so far, over all answers.
    std::uint64_t body_bytes_sent() const;
    // Forgets the recorded requests (not the scripts, not the connection count).
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The echo answer: ID, opcode and RD of the query, QR=1 RA=1 NOERROR, its first
// question, one answer A 192.0.2.1 TTL 300. A query without a readable
// question gives a header-only FORMERR with its ID (zero when shorter than 2).
Bytes make_echo_answer(ByteView query);
// The echo answer for `query` padded with TXT records to at least `size` bytes.
Bytes make_padded_answer(ByteView query, std::size_t size);

// A query with ID `id`, RD=1 and one question (name in dotted form, class IN).
Bytes make_query(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1);

}  // namespace zelvane::test
