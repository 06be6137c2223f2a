// The server side of one HTTP/2 connection (RFC 9113) on nghttp2's session
// API, without I/O: the client's bytes go in, requests come out, answers go
// in, frames come out. nghttp2 does the framing, HPACK and flow control.
//
// A request is handed out once its head and body are complete (or at once
// when its body is over the limit, as TooLarge); a head over the limits is
// answered here, 431 or 414, without the service. Streams in progress (open,
// or with an answer still owed) are bounded; a stream past the bound is
// refused (RST_STREAM REFUSED_STREAM). What a hostile client can make us hold
// is bounded too: client resets and refused streams, and frames that move no
// request along (PING, SETTINGS, WINDOW_UPDATE, PRIORITY, empty DATA or
// CONTINUATION, unknown types), are counted per sliding second; past either
// bound the session ends with GOAWAY ENHANCE_YOUR_CALM. nghttp2 bounds
// CONTINUATION frames per head, SETTINGS entries, and the ACKs it queues for a
// client that does not read.
//
// Memory a client can make a connection hold is bounded in bytes too. Request
// bodies: each stream's window is what one DNS message needs and is never
// opened again; the connection's window is the bytes of unfinished bodies it
// may hold, granted again only as bodies are handed out or dropped, and only
// while the process-wide budget allows. Answers: requests go to the service
// only while the answers waiting for the client, with each request in the
// service counted at the largest answer, stay under the answer budget; the
// rest wait, read but not handed out, until the client takes what it is owed.
//
// Single-threaded (the body budget it shares is atomic); never throws out of
// its calls.
#pragma once

#include "http/message.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::http {

// What a client sends first on an HTTP/2 connection (RFC 9113 section 3.4).
inline constexpr std::string_view k_h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Bytes of request bodies all HTTP/2 connections together may be sent and
// not have finished: window offered plus body bytes received. Past it no
// connection grants new window until bodies finish. Thread-safe (atomics).
class H2BodyBudget {
public:
    explicit H2BodyBudget(std::size_t limit) : limit_{limit} {}
    // Up to `wanted` bytes of what is left; how many were taken.
    std::size_t take(std::size_t wanted);
    // Taken whatever is left: a connection's first window is the protocol's.
    void force(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // The process's: 64 MiB.
    static H2BodyBudget& process();

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

struct H2Limits {
    // SETTINGS_MAX_CONCURRENT_STREAMS, and the bound on streams in progress.
    std::size_t max_streams = 100;
    // The head (pseudo-fields, fields, 4 bytes of framing each, as the
    // HTTP/1.1 head counts them), its field count and the :path length.
    std::size_t head_limit = 417'792;
    std::size_t max_fields = 100;
    std::size_t target_limit = 98'304;
    std::size_t body_limit = 65'535;
    // SETTINGS_INITIAL_WINDOW_SIZE: the body bytes one stream may send, the
    // largest DNS message; the stream window is never opened again.
    std::uint32_t stream_window = 65'535;
    // The connection window: bytes of unfinished bodies one connection may
    // hold, shared by its streams; and the budget all connections draw on
    // (null: the process's).
    std::size_t connection_window = 1'048'576;
    H2BodyBudget* body_budget = nullptr;
    // Answers waiting for the client, with each request in the service
    // counted as the largest answer; at it, requests wait for the client.
    std::size_t answer_budget = 1'048'576;
    // A head must be whole within the first; a body within the second, from
    // the end of its head; an answer must have gone within the third.
    std::chrono::milliseconds header_timeout{30'000};
    std::chrono::milliseconds body_timeout{30'000};
    std::chrono::milliseconds send_timeout{30'000};
    // Per sliding second: client resets and refused streams; frames that
    // move nothing along (each request allows a few more).
    unsigned max_resets = 100;
    unsigned max_idle_frames = 1000;
};

// Why a session ended before its client was done with it.
enum class H2End : std::uint8_t { None, ProtocolError, Flood, RapidReset, HeadTimeout, Fault };

class H2ServerSession {
public:
    using Clock = std::chrono::steady_clock;
    struct Incoming {
        std::int32_t stream;
        Request request;
    };

    explicit H2ServerSession(H2Limits limits);
    ~H2ServerSession();
    H2ServerSession(const H2ServerSession&) = delete;
    H2ServerSession& operator=(const H2ServerSession&) = delete;

    // The client's bytes, from its preface on. False once the session is to
    // end (see end()): nothing more is to be read, a GOAWAY may wait in
    // collect().
    bool receive(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // Requests ready for the service, in arrival order, as many as the
    // answer budget allows with `unsent` bytes of answers already taken from
    // collect() and not yet written.
    std::vector<Incoming> take_incoming(std::size_t unsent = 0);
    // Requests ready that wait for the answer budget.
    std::size_t waiting() const;
    // The answer to a request handed out; dropped if its stream is gone.
    void answer(std::int32_t stream, Response response, Clock::time_point now);
    // No answer will come (the service failed): RST_STREAM INTERNAL_ERROR.
    void fail(std::int32_t stream);
    // Appends the frames ready to send.
    void collect(std::vector<std::uint8_t>& out);
    // Graceful stop: GOAWAY now, streams in progress finish, no new ones.
    void stop();
    // Resets streams past their deadlines; a head past its deadline ends
    // the session.
    void tick(Clock::time_point now);

    // Nothing more will be read: GOAWAY sent and no stream left, or ended.
    bool finished_reading() const;
    bool want_write() const;
    // Requests handed out whose answer has not come.
    std::size_t answers_owed() const;
    // Since when no stream has been in progress (nullopt: one is).
    std::optional<Clock::time_point> idle_since() const;
    H2End end() const;
    const std::string& end_cause() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace zelvane::http
