// The HTTP/2 side of the scripted upstream: one server connection on
// nghttp2's server session, over a TLS stream that chose h2. Requests are
// answered by the Script of their path, like the HTTP/1.1 side.
#pragma once

#include "scripted_upstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <functional>

namespace zelvane::test {

struct H2ServerHooks {
    std::function<Script(const std::string& path)> script_for;
    std::function<void(RecordedRequest)> record;  // empty: not recorded
    // Asked when a request's script has `goaway`: true means this connection
    // sends the GOAWAY (once per upstream, so that the retry succeeds).
    std::function<bool()> claim_goaway;
    // Asked when a request's script has `refuse`: true means this request is refused.
    std::function<bool(const std::string& path, unsigned limit)> claim_refusal;
    // Each HEADERS ('H') and DATA ('D') frame of a request as it arrives; empty: not recorded.
    std::function<void(char type, std::int32_t stream)> frame;
    std::uint32_t max_concurrent_streams = 100;
    std::chrono::milliseconds idle_close{0};
    // Sends a PING this often (0: never); each acknowledgement is counted.
    std::chrono::milliseconds ping_interval{0};
    std::function<void()> on_ping_ack;
    std::function<void()> on_reset;  // an RST_STREAM from the client
};

// Serves until either side closes; the connection owns the stream.
boost::asio::awaitable<void> serve_h2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                      std::size_t connection, H2ServerHooks hooks);

}  // namespace zelvane::test
