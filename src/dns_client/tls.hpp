// The client TLS of DNS over TLS (RFC 7858, RFC 8310 strict privacy): TLS 1.2
// at least, the peer verified against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR work) and a name: the
// host name, or an address checked against the IP SANs; SNI for names only
// (RFC 6066 3); ALPN "dot"; the latest session of each resolver kept so
// that reconnects resume.
//
// The HTTP client has a context of its own with other ALPN and pool rules;
// this one is small enough not to share it across modules.
//
// DotContext is immutable after build and safe to share between threads. A
// TlsSessionSlot belongs to one thread (a worker's state for one resolver).
#pragma once

#include "core/error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

namespace zelvane::dns_client {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsSessionSlot {
    struct Free {
        void operator()(SSL_SESSION* s) const;
    };
    std::unique_ptr<SSL_SESSION, Free> session;  // the latest one the resolver gave
};

class DotContext {
public:
    // `extra_ca_file`: a PEM file trusted beside the default paths (tests).
    static Result<std::shared_ptr<DotContext>> build(const std::string& extra_ca_file = {});

    // Sets up a fresh stream to verify `name` (a host name, or an IP address
    // without brackets), resuming from `slot`, where the stream then stores
    // its new sessions. `slot` must outlive the stream.
    boost::system::error_code prepare(TlsStream& stream, const std::string& name, TlsSessionSlot* slot) const;

    asio::ssl::context& native() { return ctx_; }

    explicit DotContext(asio::ssl::context ctx) : ctx_{std::move(ctx)} {}

private:
    asio::ssl::context ctx_;
};

// "certificate verify failed: <reason>" when the certificate was rejected,
// else "TLS handshake failed: <reason>".
std::string tls_failure_text(TlsStream& stream, const boost::system::error_code& ec);

}  // namespace zelvane::dns_client
