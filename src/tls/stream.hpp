// TLS over a connected TCP socket driven non-blocking by hand, for code that
// tries an operation and waits for readiness only when it would block (the
// DNS connection handler). One connection's operations all run on the
// thread of the socket's executor; reads and writes may interleave.
#pragma once

#include "tls/server_tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <span>

namespace zelvane::tls {

class TlsSocket {
public:
    using wait_type = asio::ip::tcp::socket::wait_type;

    // Takes the socket (set non-blocking here) and a server session of `context`.
    TlsSocket(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // The server handshake, ended early by `timeout` (operation_aborted).
    asio::awaitable<boost::system::error_code> handshake(std::chrono::milliseconds timeout);

    // As the socket's own: would_block when TLS needs the socket to become
    // ready first, in the direction want() then names; eof at the peer's
    // close_notify or close.
    std::size_t read_some(asio::mutable_buffer buffer, boost::system::error_code& ec);
    std::size_t write_some(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);
    wait_type want() const { return want_; }

    // Sends close_notify if the socket takes it now, then the TCP half-close.
    void shutdown();
    asio::ip::tcp::socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

private:
    std::size_t failed(int result, boost::system::error_code& ec);

    asio::ip::tcp::socket socket_;
    std::shared_ptr<ServerContext> context_;
    SSL* ssl_;
    wait_type want_ = wait_type::wait_read;
    // One TLS record's worth of answers gathered for SSL_write.
    std::unique_ptr<unsigned char[]> gather_;
};

}  // namespace zelvane::tls
