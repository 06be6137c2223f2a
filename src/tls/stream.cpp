#include "tls/stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zelvane::tls {

namespace {

using boost::system::error_code;
// One TLS record's plaintext (RFC 8446 section 5.1).
constexpr std::size_t k_gather = 16'384;
// The record layer's content type of a ClientHello, and the longest record
// (header, plaintext and the most expansion TLS 1.2 allows).
constexpr unsigned char k_handshake_record = 22;
constexpr std::size_t k_max_record = 5 + 16'384 + 2'048;

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
    : socket_{std::move(socket)}, context_{std::move(context)} {
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

TlsSocket::~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

std::size_t TlsSocket::failed(int result, error_code& ec) {
    const int saved_errno = errno;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            want_ = wait_type::wait_read;
            ec = asio::error::would_block;
            break;
        case SSL_ERROR_WANT_WRITE:
            want_ = wait_type::wait_write;
            ec = asio::error::would_block;
            break;
        case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; break;
        case SSL_ERROR_SYSCALL:
            ec = saved_errno != 0 ? error_code{saved_errno, boost::system::system_category()}
                                  : error_code{asio::error::eof};
            break;
        default: {
            const unsigned long e = ERR_get_error();
            ec = e != 0 ? error_code{static_cast<int>(e), asio::error::get_ssl_category()}
                        : error_code{asio::error::connection_aborted};
            break;
        }
    }
    ERR_clear_error();
    return 0;
}

// Readable at last, with the whole first record in the receive queue, or
// with something the handshake will refuse at once (a record that is no
// handshake or longer than TLS allows, the client's close, an error).
// Readability waits for SO_RCVLOWAT bytes, so a client that stops halfway
// through its record wakes nothing until more of it comes.
asio::awaitable<error_code> TlsSocket::wait_first_record(const bool& timed_out) {
    const int fd = socket_.native_handle();
    const auto set_low_water = [fd](int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); };
    bool lowered = false;
    error_code result;
    for (;;) {
        auto [ec] = co_await socket_.async_wait(wait_type::wait_read, asio::as_tuple(asio::use_awaitable));
        if (timed_out) ec = asio::error::timed_out;
        if (ec) {
            result = ec;
            break;
        }
        // The client's close makes the socket readable whatever the low-water
        // mark: the handshake then meets the end rather than this waiting again.
        pollfd closed{fd, POLLRDHUP, 0};
        if (::poll(&closed, 1, 0) != 0) break;
        // RFC 8446 section 5.1: type, version, 16-bit length.
        std::array<unsigned char, 5> header{};
        const ssize_t n = ::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        std::size_t whole = header.size();
        if (static_cast<std::size_t>(n) == header.size()) {
            if (header[0] != k_handshake_record) break;
            whole += (std::size_t{header[3]} << 8) | header[4];
            if (whole > k_max_record) break;
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) != 0 || static_cast<std::size_t>(queued) >= whole) break;
        }
        set_low_water(static_cast<int>(whole));
        lowered = true;
    }
    if (lowered) set_low_water(1);
    co_return result;
}

asio::awaitable<error_code> TlsSocket::handshake(std::chrono::milliseconds timeout) {
    asio::steady_timer deadline{socket_.get_executor()};
    bool timed_out = false;
    deadline.expires_after(timeout);
    // Runs on this socket's thread; after the handshake it only sees the cancel.
    deadline.async_wait([this, &timed_out](const error_code& ec) {
        if (ec) return;
        timed_out = true;
        error_code ignored;
        socket_.cancel(ignored);
    });
    // Until the client's first record is here whole it costs what a plain
    // connection does: the bytes wait in the kernel, counted against the
    // socket's receive buffer, not in OpenSSL's buffers.
    if (const auto ec = co_await wait_first_record(timed_out)) co_return ec;
    ssl_ = SSL_new(context_->native().native_handle());
    if (ssl_ == nullptr) {
        ERR_clear_error();
        co_return asio::error::no_memory;
    }
    SSL_set_fd(ssl_, socket_.native_handle());
    SSL_set_accept_state(ssl_);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) break;
        error_code ec;
        failed(r, ec);
        if (ec != asio::error::would_block) co_return ec;
        auto [wait_ec] = co_await socket_.async_wait(want_, asio::as_tuple(asio::use_awaitable));
        if (timed_out) co_return asio::error::timed_out;
        if (wait_ec) co_return wait_ec;
    }
    deadline.cancel();
    co_return error_code{};
}

std::size_t TlsSocket::read_some(asio::mutable_buffer buffer, error_code& ec) {
    if (ssl_ == nullptr) {
        ec = asio::error::not_connected;
        return 0;
    }
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n) == 1) {
        ec = {};
        return n;
    }
    return failed(0, ec);
}

std::size_t TlsSocket::write_some(std::span<const asio::const_buffer> buffers, error_code& ec) {
    // SSL_write takes one buffer. A retry after would_block sees the same
    // bytes first and at least as many (callers only append), as OpenSSL
    // asks of a repeated write; by then they sit in its own buffer,
    // encrypted, so the gathering space may be another (and moving buffers
    // are allowed): it lives on the stack, held by no idle connection.
    if (ssl_ == nullptr) {
        ec = asio::error::not_connected;
        return 0;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    std::array<unsigned char, k_gather> gather;
    if (buffers.size() == 1) {
        data = buffers[0].data();
        size = std::min(buffers[0].size(), k_gather);
    } else {
        for (const auto& b : buffers) {
            const std::size_t take = std::min(b.size(), k_gather - size);
            std::memcpy(gather.data() + size, b.data(), take);
            size += take;
            if (size == k_gather) break;
        }
        data = gather.data();
    }
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data, size, &n) == 1) {
        ec = {};
        return n;
    }
    return failed(0, ec);
}

void TlsSocket::close_notify(error_code& ec) {
    ec = {};
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    errno = 0;
    // 0: ours is sent and the client's not yet seen, which is all we ask here.
    const int r = SSL_shutdown(ssl_);
    if (r >= 0) {
        ERR_clear_error();
        return;
    }
    failed(r, ec);
}

void TlsSocket::shutdown() {
    error_code ignored;
    close_notify(ignored);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<error_code> AsyncStream::shutdown() {
    auto& socket = tls_.socket();
    const auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        error_code ec;
        tls_.close_notify(ec);
        if (ec != asio::error::would_block) {
            if (ec) co_return ec;
            break;
        }
        auto [wait_ec] = co_await socket.async_wait(tls_.want(), token);
        if (wait_ec) co_return wait_ec;
    }
    if (tls_.native_handle() == nullptr) co_return error_code{};
    std::array<unsigned char, 4096> scratch;
    for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
        error_code ec;
        total += tls_.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::eof) co_return error_code{};
        if (ec == asio::error::would_block) {
            auto [wait_ec] = co_await socket.async_wait(tls_.want(), token);
            if (wait_ec) co_return wait_ec;
        } else if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

}  // namespace zelvane::tls
