// TLS over a connected TCP socket driven non-blocking by hand, for code that
// tries an operation and waits for readiness only when it would block (the
// DNS connection handler, and AsyncStream below for the HTTP server). One
// connection's operations all run on the thread of the socket's executor;
// reads and writes may interleave.
//
// What a connection costs: nothing of TLS until the first record of its
// ClientHello has arrived whole (the handshake waits for readability on the
// bare socket first), then OpenSSL's session straight on the descriptor,
// with no buffers of our own or BIO pair between. The context sets
// SSL_MODE_RELEASE_BUFFERS, so OpenSSL's record buffers exist only while a
// record is being read or written: an idle connection holds the SSL object
// alone.
#pragma once

#include "tls/server_tls.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <span>

namespace zelvane::tls {

class TlsSocket {
public:
    using wait_type = asio::ip::tcp::socket::wait_type;

    // Takes the socket (set non-blocking here); the session of `context` is
    // made when the handshake has the client's first record.
    TlsSocket(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // The server handshake, from the wait for the client's first record to the
    // end, ended early by `timeout` (timed_out); operation_aborted when the
    // socket's operations are cancelled.
    asio::awaitable<boost::system::error_code> handshake(std::chrono::milliseconds timeout);

    // As the socket's own: would_block when TLS needs the socket to become
    // ready first, in the direction want() then names; eof at the peer's
    // close_notify or close.
    std::size_t read_some(asio::mutable_buffer buffer, boost::system::error_code& ec);
    std::size_t write_some(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);
    wait_type want() const { return want_; }

    // Sends close_notify: would_block while the socket does not take it
    // (then again, with the same outcome), nothing to do before a handshake.
    void close_notify(boost::system::error_code& ec);
    // Sends close_notify if the socket takes it now, then the TCP half-close.
    void shutdown();
    asio::ip::tcp::socket& socket() { return socket_; }
    // Null until the handshake has started.
    SSL* native_handle() { return ssl_; }

private:
    std::size_t failed(int result, boost::system::error_code& ec);
    asio::awaitable<boost::system::error_code> wait_first_record(const bool& timed_out);

    asio::ip::tcp::socket socket_;
    std::shared_ptr<ServerContext> context_;
    SSL* ssl_ = nullptr;
    wait_type want_ = wait_type::wait_read;
};

// A TlsSocket as an Asio stream (AsyncReadStream, AsyncWriteStream, with
// next_layer() for Beast's get_lowest_layer): each operation is tried at
// once and waits for the readiness TLS asks for only when it would block.
// Cancelling the socket's operations ends the one waiting
// (operation_aborted). A completion is never called from inside the call
// that starts the operation.
class AsyncStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    using next_layer_type = asio::ip::tcp::socket;

    AsyncStream(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
        : tls_{std::move(socket), std::move(context)} {}

    executor_type get_executor() { return tls_.socket().get_executor(); }
    asio::ip::tcp::socket& next_layer() { return tls_.socket(); }
    SSL* native_handle() { return tls_.native_handle(); }

    asio::awaitable<boost::system::error_code> handshake(std::chrono::milliseconds timeout) {
        return tls_.handshake(timeout);
    }
    // close_notify, then what the client still sends read and dropped until
    // its own close_notify or its close (at most 8 MiB of it).
    asio::awaitable<boost::system::error_code> shutdown();

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer b{*it}; b.size() != 0) {
                first = b;
                break;
            }
        }
        return start(
            [first](TlsSocket& tls, boost::system::error_code& ec) -> std::size_t {
                if (first.size() == 0) {
                    ec = {};
                    return 0;
                }
                return tls.read_some(first, ec);
            },
            std::forward<Token>(token));
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        // TlsSocket gathers at most one record's worth; a few buffers are plenty.
        struct Gathered {
            std::array<asio::const_buffer, 8> parts;
            std::size_t count = 0;
        } gathered;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && gathered.count < gathered.parts.size(); ++it) {
            if (asio::const_buffer b{*it}; b.size() != 0) gathered.parts[gathered.count++] = b;
        }
        return start(
            [gathered](TlsSocket& tls, boost::system::error_code& ec) -> std::size_t {
                if (gathered.count == 0) {
                    ec = {};
                    return 0;
                }
                return tls.write_some({gathered.parts.data(), gathered.count}, ec);
            },
            std::forward<Token>(token));
    }

private:
    // Tries `attempt` (size_t(TlsSocket&, error_code&)), waits for the
    // readiness it asks for while it would block, and completes with its result.
    template <typename Attempt>
    struct TryOp {
        TlsSocket& tls;
        Attempt attempt;
        bool waited = false;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code wait_ec = {}) {
            if (wait_ec) {
                self.complete(wait_ec, 0);
                return;
            }
            boost::system::error_code ec;
            const std::size_t n = attempt(tls, ec);
            if (ec == asio::error::would_block) {
                waited = true;
                tls.socket().async_wait(tls.want(), std::move(self));
                return;
            }
            if (!waited) {
                // Done inside the initiating call: completed from the queue instead.
                asio::post(tls.socket().get_executor(), asio::append(std::move(self), ec, n));
                return;
            }
            self.complete(ec, n);
        }
        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            self.complete(ec, n);
        }
    };

    template <typename Attempt, typename Token>
    auto start(Attempt attempt, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            TryOp<Attempt>{tls_, std::move(attempt)}, token, tls_.socket());
    }

    TlsSocket tls_;
};

}  // namespace zelvane::tls
