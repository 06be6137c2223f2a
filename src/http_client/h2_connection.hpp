// One HTTP/2 client connection over TLS (RFC 9113), on nghttp2's session API:
// nghttp2 does the framing, HPACK and flow control; the socket, the reads and
// the writes stay ours, on the thread that made the connection.
//
// Any number of exchanges run at once as streams. Frames that become ready
// in one turn of the event loop go out in one write. Each request goes whole
// (its HEADERS, then its DATA) before the next stream opens: some servers
// (Knot Resolver) refuse a stream that opens while another's request is
// incomplete. The server's SETTINGS are honoured (nghttp2 holds a request
// past MAX_CONCURRENT_STREAMS, the rest wait behind it), PING is answered,
// GOAWAY stops new streams, and a broken connection fails only its own
// streams. Each failure says whether the server can have seen the request,
// so the caller knows whether sending it again elsewhere is safe.
//
// Nothing a server sends may hold our memory or our thread: an exchange
// leaves every queue at its deadline; a server that allows no stream at all
// while requests wait (SETTINGS_MAX_CONCURRENT_STREAMS 0), or that floods
// frames moving no exchange along (PING, SETTINGS, WINDOW_UPDATE, PRIORITY,
// empty DATA, unknown types), gets our GOAWAY and the connection is closed,
// failing its exchanges with the cause; both are logged.
//
// Single-threaded: every call comes from the connection's executor.
#pragma once

#include "core/bytes.hpp"
#include "core/event.hpp"
#include "core/sliding_second.hpp"
#include "http_client/exchange.hpp"
#include "http_client/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct nghttp2_session;

namespace zelvane::http_client {

using Clock = std::chrono::steady_clock;

struct H2Options {
    // A larger answer body fails the exchange (the HTTP/1.1 client's bound too).
    std::size_t max_body = 65535;
    // The largest header block accepted in an answer.
    std::size_t max_head = 8192;
    // Closed by us (GOAWAY) after this long without a stream; 0: never.
    std::chrono::milliseconds idle_timeout{0};
    // Closed by us (GOAWAY) when requests have waited this long while the
    // server allowed no stream; 0: never.
    std::chrono::milliseconds stall_timeout{2000};
    // Frames that move no exchange along, per second, past which the
    // connection is closed as a flood (GOAWAY ENHANCE_YOUR_CALM). Each
    // request we send, and each stream we reset, allows a few more (the
    // server's WINDOW_UPDATEs for it, its answer in flight).
    unsigned flood_frames = 500;
};

// The bytes under the connection: TLS for every resolver; a plain stream
// socket (a socket pair) where the tests and the fuzzer play the server.
using PlainStream = asio::generic::stream_protocol::socket;
using H2Stream = std::variant<TlsStream, PlainStream>;

struct H2Request {
    bool post = true;  // false: GET without a body (after a 301/302/303)
    std::string_view authority;
    std::string_view path;
    std::string_view content_type;
    std::string_view accept;
    std::string_view authorization;  // empty: no header
    ByteView body;
};

// An exchange's Failure says whether the server can have seen the request:
// Code::Refused when it refused the stream, Code::Unprocessed when it never
// got it or its GOAWAY excluded it; Code::Body once the answer's head had
// come; a deadline that passed fails with timed_out set and the cause "timed
// out".
using H2Result = Attempt;

// Why we closed a connection on the server's account, if we did: a flood of
// frames that moved nothing, or requests the server allowed no stream for.
enum class H2Abuse : std::uint8_t { None, Flood, Stall };

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    // A TLS `stream` has finished its handshake and chose h2 by ALPN.
    static std::shared_ptr<H2Connection> make(H2Stream stream, H2Options options = {});
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // Sends the preface with our SETTINGS, starts reading and waits for the
    // server's SETTINGS, so that its stream limit is known before the first
    // request. Fails with the cause ("no SETTINGS from server", ...).
    asio::awaitable<boost::system::result<void, Failure>> start(Clock::time_point deadline);

    // One request and its answer, bounded by `deadline`; on expiry, or on a
    // terminal cancellation of the caller (Failure::cancellation()), the
    // stream is reset and the connection kept.
    asio::awaitable<H2Result> exchange(const H2Request& request, Clock::time_point deadline);

    // Takes new streams: not closed, no GOAWAY received or sent.
    bool open() const { return !closed_ && !goaway_received_ && !goaway_sent_; }
    bool closed() const { return closed_; }
    // Why the connection ended (empty while it is up).
    const std::string& close_cause() const { return close_cause_; }
    // Set once we began closing it for a flood or a stall.
    H2Abuse abuse() const { return abuse_; }
    bool closed_for_abuse() const { return abuse_ != H2Abuse::None; }
    // Answers served whole so far.
    std::uint64_t answers() const { return answers_; }
    // Exchanges the connection holds (on the wire or waiting for a stream),
    // and the frames nghttp2 holds for sending: none once they are over.
    std::size_t exchanges_held() const { return streams_.size() + waiting_.size(); }
    std::size_t frames_queued() const;

    // Fails the streams in flight and closes the socket.
    void close(std::string cause);
    // GOAWAY, then close once the streams in flight are done.
    void shutdown();

    struct Stream;

private:
    H2Connection(H2Stream stream, H2Options options);

    asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self);
    void schedule_write();
    bool want_write() const;
    void flush();
    bool can_open_stream() const;
    bool open_next_stream();
    void drop(const std::shared_ptr<Stream>& s);
    bool submit(const std::shared_ptr<Stream>& s);
    void after_io();
    void arm_idle();
    void arm_idle_at(Clock::time_point when);
    Stream* find(std::int32_t id);
    bool stalled() const;
    void watch_stall();
    // Counts a frame of the server's that moved no exchange along, and
    // closes the connection as a flood past the bound. False then.
    bool count_idle_frame(std::uint8_t type, bool empty_data);
    void credit_frames();
    // Fails every exchange with `cause`, sends GOAWAY with `code` and
    // closes once it went (or after a short linger).
    void abort(std::string cause, std::uint32_t code);
    void blame_server(const std::string& cause);
    void close_socket();

    // Reads the frame heads of the server's bytes ahead of nghttp2, which
    // skips some frames (unknown types, DATA of closed streams) unseen.
    // False when they tipped the connection into a flood.
    bool scan(const std::uint8_t* data, std::size_t n);
    bool scanned_frame(std::size_t data);  // data: a DATA frame's bytes, padding aside

    friend struct H2Callbacks;

    H2Stream stream_;
    asio::any_io_executor executor_;
    std::string peer_;  // "address:port", for the log
    H2Options options_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Exchanges not yet given to nghttp2, in order: one opens once the
    // request before it has gone whole.
    std::deque<std::shared_ptr<Stream>> waiting_;
    // The stream whose request has not gone whole yet (0: none).
    std::int32_t incomplete_ = 0;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> write_buffer_;
    Event settings_wait_;  // notified by the server's SETTINGS and by close()
    asio::steady_timer idle_timer_;
    Clock::time_point idle_since_{};
    bool idle_armed_ = false;
    // Streams opened so far: the stall watch sees whether any opened since it looked.
    std::uint64_t streams_opened_ = 0;
    asio::steady_timer stall_timer_;
    bool stall_armed_ = false;
    // Frames of the server's that moved nothing, and the requests that allow
    // some, in the last second.
    SlidingSecond idle_frames_;
    SlidingSecond credit_;
    Clock::time_point now_{};  // of the read being handled
    struct FrameScan {
        std::uint8_t head[9]{};
        std::size_t have = 0;  // bytes of `head` read
        std::size_t left = 0;  // payload bytes of the frame still to come
        std::uint32_t length = 0;
        std::uint8_t type = 0, flags = 0;
        std::int32_t stream = 0;
        bool pad_next = false;  // a padded DATA frame's pad length comes next
    } scan_;
    std::string abort_cause_;  // set once abort() began
    bool write_posted_ = false;
    bool writing_ = false;
    bool settings_received_ = false;
    bool goaway_received_ = false;
    bool goaway_sent_ = false;
    bool closed_ = false;
    std::int32_t goaway_last_stream_ = 0;
    std::string close_cause_;
    H2Abuse abuse_ = H2Abuse::None;
    std::uint64_t answers_ = 0;
};

}  // namespace zelvane::http_client
