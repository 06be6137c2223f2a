#include "tls/stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

namespace zelvane::tls {

namespace {

using boost::system::error_code;
// One TLS record's plaintext (RFC 8446 section 5.1).
constexpr std::size_t k_gather = 16'384;

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
    : socket_{std::move(socket)}, context_{std::move(context)}, ssl_{SSL_new(context_->native().native_handle())} {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    if (ssl_ != nullptr) {
        SSL_set_fd(ssl_, socket_.native_handle());
        SSL_set_accept_state(ssl_);
    }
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

asio::awaitable<error_code> TlsSocket::handshake(std::chrono::milliseconds timeout) {
    if (ssl_ == nullptr) co_return asio::error::no_memory;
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
    // asks of a repeated write.
    const void* data = nullptr;
    std::size_t size = 0;
    if (buffers.size() == 1) {
        data = buffers[0].data();
        size = std::min(buffers[0].size(), k_gather);
    } else {
        if (!gather_) gather_ = std::make_unique<unsigned char[]>(k_gather);
        for (const auto& b : buffers) {
            const std::size_t take = std::min(b.size(), k_gather - size);
            std::memcpy(gather_.get() + size, b.data(), take);
            size += take;
            if (size == k_gather) break;
        }
        data = gather_.get();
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

void TlsSocket::shutdown() {
    error_code ignored;
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace zelvane::tls
