// Serves one HTTP/2 connection with the same service, limits and deadlines as
// an HTTP/1.1 one, over any Asio stream: a TCP socket (h2c with prior
// knowledge, found by the connection's first bytes) or a TLS stream whose
// ALPN chose "h2".
//
//     H2Stop stop;   // the owner's handle for the graceful stop
//     co_await serve_http2(stream, bytes_already_read, service, options, &stop);
//
// `bytes_already_read` are the client's first bytes, from its preface on,
// read while telling HTTP/2 from HTTP/1.1 (empty when ALPN told). The call
// returns once the connection is done: the client went away, it closed, it
// was idle for `options.header_timeout`, its answers stalled past
// `options.send_timeout`, it broke the protocol or flooded us, or a stop was
// asked for and the streams in progress finished. Every request's service
// call has returned by then. It does not close `stream`; on a socket it has
// shut the sending side and drained what the client still sent. TLS
// shutdown is the caller's.
//
// Runs on the calling executor, which must be the stream's; H2Stop::request
// is called there too. No exception leaves it for a fault in one stream: a
// throwing service resets that stream, logged.
#pragma once

#include "core/bytes.hpp"
#include "core/host_port.hpp"
#include "http/h2_session.hpp"
#include "http/message.hpp"
#include "http/server_options.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace zelvane::http {

// The owner's way to ask a connection for the graceful stop (GOAWAY, the
// streams in progress finish, close). A request made before serve_http2
// starts is kept and honoured at its start.
class H2Stop {
public:
    void request() {
        requested_ = true;
        if (hook_) hook_();
    }
    bool requested() const { return requested_; }
    // Set by the connection while it runs.
    void attach(std::function<void()> hook) { hook_ = std::move(hook); }
    // The owner's, optional: called by the connection as it turns busy (a
    // request handed to the service and not yet answered) or idle again.
    std::function<void(bool busy)> on_busy;

private:
    std::function<void()> hook_;
    bool requested_ = false;
};

// The stream under a connection, type-erased so that the session code is
// compiled once.
class H2Transport {
public:
    using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    virtual ~H2Transport() = default;
    virtual void read_some(asio::mutable_buffer buffer, Handler handler) = 0;
    // Writes the whole buffer.
    virtual void write(asio::const_buffer buffer, Handler handler) = 0;
    // Cancels the operations in progress.
    virtual void cancel() = 0;
    // Shuts the sending side; false when the stream has no such thing of its
    // own (TLS ends with its own close).
    virtual bool shutdown_send() = 0;
    // The client's address and port, for the log ("" when unknown).
    virtual std::string peer() = 0;
    // The same as an endpoint, for the requests (unspecified when unknown).
    virtual asio::ip::tcp::endpoint remote() = 0;
};

template <class Stream>
class H2TransportOf final : public H2Transport {
public:
    explicit H2TransportOf(Stream& stream) : stream_{stream} {}
    void read_some(asio::mutable_buffer buffer, Handler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }
    void write(asio::const_buffer buffer, Handler handler) override {
        asio::async_write(stream_, buffer, std::move(handler));
    }
    void cancel() override {
        auto& lowest = boost::beast::get_lowest_layer(stream_);
        if constexpr (requires(boost::system::error_code ec) { lowest.cancel(ec); }) {
            boost::system::error_code ignored;
            lowest.cancel(ignored);
        } else {
            lowest.cancel();  // Beast's tcp_stream: no error to report
        }
    }
    bool shutdown_send() override {
        if constexpr (requires(boost::system::error_code ec) {
                          stream_.shutdown(asio::socket_base::shutdown_send, ec);
                      }) {
            boost::system::error_code ignored;
            stream_.shutdown(asio::socket_base::shutdown_send, ignored);
            return true;
        } else {
            return false;
        }
    }

    std::string peer() override {
        const auto endpoint = remote();
        if (endpoint.port() == 0) return {};
        return host_port_text(endpoint.address().to_string(), endpoint.port());
    }
    asio::ip::tcp::endpoint remote() override {
        auto& lowest = boost::beast::get_lowest_layer(stream_);
        if constexpr (requires(boost::system::error_code ec) { lowest.remote_endpoint(ec); }) {
            boost::system::error_code ec;
            const auto endpoint = lowest.remote_endpoint(ec);
            if (!ec) return endpoint;
        }
        return {};
    }

private:
    Stream& stream_;
};

// The limits of `options` as an HTTP/2 session takes them.
H2Limits h2_limits(const ServerOptions& options);

asio::awaitable<void> serve_http2(H2Transport& transport, ByteView already_read, const Service& service,
                                  const ServerOptions& options, H2Stop* stop = nullptr);

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, ByteView already_read, const Service& service,
                                  const ServerOptions& options, H2Stop* stop = nullptr) {
    H2TransportOf<Stream> transport{stream};
    co_await serve_http2(static_cast<H2Transport&>(transport), already_read, service, options, stop);
}

}  // namespace zelvane::http
