// One HTTP/2 client connection over TLS (RFC 9113): the driver of an
// H2ClientSession (h2_client_session.hpp), which keeps the protocol's rules;
// the socket, the reads and the writes, the deadlines and the timers stay
// here, on the thread that made the connection.
//
// Any number of exchanges run at once as streams. Frames that become ready
// in one turn of the event loop go out in one write. Each request goes whole
// (its HEADERS, then its DATA) before the next stream opens. The server's
// SETTINGS are honoured (a request waits past MAX_CONCURRENT_STREAMS), PING
// is answered, GOAWAY stops new streams, and a broken connection fails only
// its own streams. Each failure says whether the server can have seen the
// request, so the caller knows whether sending it again elsewhere is safe.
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

#include "core/event.hpp"
#include "http_client/exchange.hpp"
#include "http_client/h2_client_session.hpp"
#include "http_client/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zelvane::http_client {

// The bytes under the connection: TLS for every resolver; a plain stream
// socket (a socket pair) where the tests and the fuzzer play the server.
using PlainStream = asio::generic::stream_protocol::socket;
using H2Stream = std::variant<TlsStream, PlainStream>;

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
    bool open() const { return !closed_ && !session_.going_away(); }
    bool closed() const { return closed_; }
    // Why the connection ended (empty while it is up).
    const std::string& close_cause() const { return close_cause_; }
    // Set once we began closing it for a flood or a stall.
    H2Abuse abuse() const { return session_.abuse(); }
    bool closed_for_abuse() const { return abuse() != H2Abuse::None; }
    // Answers served whole so far.
    std::uint64_t answers() const { return session_.answers(); }
    // Exchanges the connection holds (on the wire or waiting for a stream),
    // and the frames nghttp2 holds for sending: none once they are over.
    std::size_t exchanges_held() const { return session_.streams() + session_.waiting(); }
    std::size_t frames_queued() const { return session_.frames_queued(); }

    // Fails the streams in flight and closes the socket.
    void close(std::string cause);
    // GOAWAY, then close once the streams in flight are done.
    void shutdown();

private:
    struct Waiter;

    H2Connection(H2Stream stream, H2Options options);

    asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self);
    void schedule_write();
    void flush();
    void after_io();
    // After every call into the session: wakes the exchanges that ended,
    // and starts the idle wait when the last stream did.
    void settle(std::size_t streams_before);
    void arm_idle();
    void arm_idle_at(Clock::time_point when);
    void watch_stall();
    // The session gave up on the server: logged, its GOAWAY sent, and the
    // connection closed once it went (or after a short linger).
    void gave_up();
    void log_abuse();
    void close_socket();

    H2Stream stream_;
    asio::any_io_executor executor_;
    std::string peer_;  // "address:port", for the log
    H2Options options_;
    H2ClientSession session_;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> write_buffer_;
    Event settings_wait_;  // notified by the server's SETTINGS and by close()
    bool settings_notified_ = false;
    asio::steady_timer idle_timer_;
    Clock::time_point idle_since_{};
    bool idle_armed_ = false;
    asio::steady_timer stall_timer_;
    bool stall_armed_ = false;
    bool abuse_logged_ = false;
    bool write_posted_ = false;
    bool writing_ = false;
    bool closed_ = false;
    std::string close_cause_;
};

}  // namespace zelvane::http_client
