// The TLS side of upstream connections: one client context for the process
// (TLS 1.2 at least, the system trust store through OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR work, ALPN offering h2 and http/1.1), the
// per-stream peer checks (host name or IP address, SNI for names only), and a
// session cache per origin so that reconnects resume.
//
// TlsContext is immutable after build and safe to share between threads.
// A TlsSessionCache belongs to one thread (a worker's connection pool).
#pragma once

#include "core/error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvane::http_client {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsOptions {
    // Trusted in addition to the default paths when not empty (PEM file).
    std::string extra_ca_file;
};

class TlsSessionCache;

class TlsContext {
public:
    static Result<std::shared_ptr<TlsContext>> build(const TlsOptions& options = {});

    // Sets up a fresh stream for `host` (a name, or an IP address without
    // brackets): the verification target, SNI for names, and the session last
    // seen for `origin` in `cache`, whose new sessions the stream then stores.
    // `cache` must outlive the stream's handshakes and reads. Without
    // `offer_h2`, ALPN offers http/1.1 alone.
    boost::system::error_code prepare(TlsStream& stream, const std::string& host, TlsSessionCache* cache,
                                      std::string_view origin, bool offer_h2 = true) const;

    asio::ssl::context& native() { return ctx_; }

    explicit TlsContext(asio::ssl::context ctx) : ctx_{std::move(ctx)} {}

private:
    asio::ssl::context ctx_;
};

enum class Alpn { None, H2, Http11 };
Alpn negotiated_alpn(TlsStream& stream);
// Whether the handshake resumed a cached session.
bool tls_resumed(TlsStream& stream);

// Why a handshake failed, for the logs: "certificate verify failed: <OpenSSL's
// reason>" when the peer's certificate was rejected, else the TLS error text.
std::string tls_failure_text(TlsStream& stream, const boost::system::error_code& ec);

class TlsSessionCache {
public:
    TlsSessionCache() = default;
    ~TlsSessionCache() = default;
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    struct SessionFree {
        void operator()(SSL_SESSION* s) const;
    };
    // One slot per origin; its address is stable (node-based map), so a
    // stream can point at it. Null for a new origin once the cache is full.
    struct Slot {
        std::unique_ptr<SSL_SESSION, SessionFree> session;  // the latest one seen
    };
    Slot* slot(std::string_view origin);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
};

}  // namespace zelvane::http_client
