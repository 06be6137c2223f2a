// The client side of one HTTP/2 connection (RFC 9113) on nghttp2's session
// API, without I/O: requests go in, frames come out, the server's bytes go
// in, answers and failures come out. nghttp2 does the framing, HPACK and
// flow control; the rules above them are kept here:
// - each request goes whole (its HEADERS, then its DATA) before the next
//   stream opens: some servers (Knot Resolver) refuse a stream that opens
//   while another's request is incomplete;
// - a request opens a stream only while the server's
//   SETTINGS_MAX_CONCURRENT_STREAMS has room: the rest wait here, where a
//   cancel() drops them without a frame;
// - an answer's head and body are bounded, and one that breaks HTTP's rules
//   is reset, with the cause;
// - each failure says whether the server can have seen the request: streams
//   above a GOAWAY's last-stream-id and refused streams were not processed;
// - frames of the server's that move no exchange along (PING, SETTINGS,
//   WINDOW_UPDATE, PRIORITY, empty DATA, unknown types) are counted per
//   sliding second, with an allowance per request of ours: past the bound
//   the session gives up on the server (GOAWAY ENHANCE_YOUR_CALM).
// Time comes in as `now`; deadlines, the idle and stall timers, the socket
// and the log are the driver's (h2_connection.hpp).
//
// Single-threaded; never throws out of its calls.
#pragma once

#include "core/block_pool.hpp"
#include "core/bytes.hpp"
#include "core/sliding_second.hpp"
#include "http_client/exchange.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

class H2ClientSession {
public:
    // One request and its answer, from submit() to release().
    struct Exchange;
    using Handle = std::shared_ptr<Exchange>;
    // An exchange that ended, with the tag it was submitted with.
    struct Finished {
        void* tag;
        H2Result result;
    };

    explicit H2ClientSession(H2Options options);
    ~H2ClientSession();
    H2ClientSession(const H2ClientSession&) = delete;
    H2ClientSession& operator=(const H2ClientSession&) = delete;

    // False when nghttp2 could not make a session (out of memory): nothing
    // else may be called then.
    bool created() const { return session_ != nullptr; }
    // Queues the preface with our SETTINGS and the connection's receive
    // window. False when nghttp2 refused them.
    bool start();

    // Queues a request: it opens a stream in collect() once the rules above
    // let it. `request` and its body stay valid until release(); the outcome
    // comes out of next_finished() with `tag`.
    Handle submit(const H2Request& request, void* tag);
    // The caller is done with the exchange: its request is forgotten, what
    // nghttp2 may still send of its body is copied, and its outcome, if not
    // yet taken, is dropped.
    void release(const Handle& exchange);
    // Ends an exchange at its deadline, or at the caller's cancellation
    // (`by_caller`): failed as timed out (cancelled), its stream reset, or
    // its wait for a stream dropped. True when a reset waits in collect().
    bool cancel(const Handle& exchange, bool by_caller);

    // The server's bytes, from its preface on. False once nothing more is to
    // be read: the session gave up on the server (aborting(): our GOAWAY
    // waits in collect(), then the connection closes) or ended (end_cause()).
    bool receive(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // Appends the frames ready to send, opening the waiting requests' streams
    // as they may. False when nghttp2 failed: the session ended (end_cause()).
    bool collect(std::vector<std::uint8_t>& out);
    bool want_write() const;
    // The next exchange that ended, in the order they did; each once.
    std::optional<Finished> next_finished();

    // GOAWAY: the streams in flight finish, no new ones open. True when it
    // waits in collect() (not sent before, nor closed).
    bool shutdown();
    // Gives up on the server, its fault: fails every exchange with `cause`
    // (never to be sent again) and sends GOAWAY, ENHANCE_YOUR_CALM for a
    // flood, NO_ERROR for a stall.
    void give_up(H2Abuse why, std::string cause);
    // The connection is gone: fails what is left with `cause` (a stream not
    // processed when nothing of its answer came). nghttp2 is not called again.
    void close(const std::string& cause);

    bool settings_received() const { return settings_received_; }
    bool goaway_received() const { return goaway_received_; }
    // GOAWAY received or sent: no new stream.
    bool going_away() const { return goaway_received_ || goaway_sent_; }
    bool aborting() const { return !abort_cause_.empty(); }
    const std::string& abort_cause() const { return abort_cause_; }
    // Why the session ended on its own (a protocol error, a flood nghttp2
    // caught, a failed send); empty while it has not.
    const std::string& end_cause() const { return end_cause_; }
    // Once the frames collected so far went: whether the connection is to
    // close, and why (our GOAWAY went after give_up(), or after shutdown()
    // with no stream left; or nghttp2 has nothing more to read or write).
    std::optional<std::string> closing() const;
    H2Abuse abuse() const { return abuse_; }
    // Answers served whole so far.
    std::uint64_t answers() const { return answers_; }
    // Exchanges on the wire, and those waiting for a stream.
    std::size_t streams() const { return streams_.size(); }
    std::size_t waiting() const { return waiting_.size(); }
    // Frames nghttp2 holds for sending.
    std::size_t frames_queued() const;
    // Requests wait, and the server allows no stream: none is open, and
    // none may open (its SETTINGS_MAX_CONCURRENT_STREAMS is 0).
    bool stalled() const;
    // Streams whose HEADERS went so far.
    std::uint64_t streams_opened() const { return streams_opened_; }
    // The server's SETTINGS_MAX_CONCURRENT_STREAMS.
    std::uint32_t stream_limit() const;

    struct Callbacks;

private:
    Exchange* find(std::int32_t id);
    void fail(Exchange& x, Failure f);
    void finish(Exchange& x);
    bool can_open_stream() const;
    bool open_next_stream();
    bool open(const Handle& x);
    void drop(const Handle& x);
    void blame_server(const std::string& cause);
    void credit_frames();
    // Counts a frame of the server's that moved no exchange along, and
    // gives up on the server as a flood past the bound. False then.
    bool count_idle_frame(std::uint8_t type, bool empty_data);
    // Reads the frame heads of the server's bytes ahead of nghttp2, which
    // skips some frames (unknown types, DATA of closed streams) unseen.
    // False when they tipped the connection into a flood.
    bool scan(const std::uint8_t* data, std::size_t n);
    bool scanned_frame(std::size_t data);  // data: a DATA frame's bytes, padding aside

    H2Options options_;
    // nghttp2's per-stream structures come from here and go back on the
    // stream's end; it outlives session_, which is deleted first.
    BlockPool blocks_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, Handle> streams_;
    // Exchanges not yet given to nghttp2, in order: one opens once the
    // request before it has gone whole.
    std::deque<Handle> waiting_;
    // The stream whose request has not gone whole yet (0: none).
    std::int32_t incomplete_ = 0;
    // Exchanges ended and not yet taken by next_finished(), linked through
    // themselves: queueing an outcome inside nghttp2's callbacks allocates
    // nothing (nothing may be thrown through it).
    Handle finished_head_;
    Exchange* finished_tail_ = nullptr;
    std::uint64_t streams_opened_ = 0;
    // Frames of the server's that moved nothing, and the requests that allow
    // some, in the last second.
    SlidingSecond idle_frames_;
    SlidingSecond credit_;
    Clock::time_point now_{};  // of the bytes being received
    struct FrameScan {
        std::uint8_t head[9]{};
        std::size_t have = 0;  // bytes of `head` read
        std::size_t left = 0;  // payload bytes of the frame still to come
        std::uint32_t length = 0;
        std::uint8_t type = 0, flags = 0;
        std::int32_t stream = 0;
        bool pad_next = false;  // a padded DATA frame's pad length comes next
    } scan_;
    std::string abort_cause_;  // set once give_up() began
    std::string end_cause_;
    bool settings_received_ = false;
    bool goaway_received_ = false;
    bool goaway_sent_ = false;
    bool closed_ = false;
    std::int32_t goaway_last_stream_ = 0;
    H2Abuse abuse_ = H2Abuse::None;
    std::uint64_t answers_ = 0;
};

}  // namespace zelvane::http_client
