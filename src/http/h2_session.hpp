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
// Single-threaded; never throws out of its calls.
#pragma once

#include "http/message.hpp"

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

struct H2Limits {
    // SETTINGS_MAX_CONCURRENT_STREAMS, and the bound on streams in progress.
    std::size_t max_streams = 100;
    // The head (pseudo-fields, fields, 4 bytes of framing each, as the
    // HTTP/1.1 head counts them), its field count and the :path length.
    std::size_t head_limit = 417'792;
    std::size_t max_fields = 100;
    std::size_t target_limit = 98'304;
    std::size_t body_limit = 2'097'152;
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
    // Requests ready for the service, in arrival order.
    std::vector<Incoming> take_incoming();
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
