/*
 * Builds the TLS context that DoT connections share, sets up each stream before its handshake, and
 * puts a failed handshake into words. Sessions go round through the caller's slot: prepare offers
 * the stored one and ties the slot to the SSL object, and the new-session callback finds the slot
 * there and replaces its content. prepare therefore has to run before the handshake.
 */
#include "dns_client/tls.hpp"

#include "core/tls_peer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/error.hpp>

namespace zelvane::dns_client {

namespace {

// RFC 7858 has no ALPN; "dot" is the registered identifier (RFC 8310 / IANA).
constexpr unsigned char k_alpn[] = {3, 'd', 'o', 't'};

// The index is reserved once per process, on the first call; prepare and the callback must use the
// same one to find the slot.
int slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// TLS 1.3 tickets arrive after the handshake, with the first reads; the
// stream's slot keeps the latest one.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<TlsSessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
    // No slot was given to prepare. Returning 0 tells OpenSSL that no reference was kept, so it
    // releases the session itself.
    if (slot == nullptr) return 0;
    slot->session.reset(session);
    return 1;  // the reference is ours now
}

}  // namespace

// Drops one reference only; a connection still using the session keeps it alive through its own.
void TlsSessionSlot::Free::operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }

Result<std::shared_ptr<DotContext>> DotContext::build(const std::string& extra_ca_file) {
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return Error{"cannot require TLS 1.2"};
    ctx.set_options(asio::ssl::context::no_compression);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return Error{"cannot load the system trust store: " + ec.message()};
    if (!extra_ca_file.empty()) {
        ctx.load_verify_file(extra_ca_file, ec);
        if (ec) return Error{"cannot load " + extra_ca_file + ": " + ec.message()};
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // Unlike most OpenSSL setters this one returns 0 on success. The list is length-prefixed: a 3,
    // then the three letters.
    if (SSL_CTX_set_alpn_protos(native, k_alpn, sizeof k_alpn) != 0) return Error{"cannot set ALPN"};
    // Client caching must be on for the callback to be called at all; without the internal store,
    // the slots are what keeps sessions for reuse.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, on_new_session);
    slot_index();
    return std::make_shared<DotContext>(std::move(ctx));
}

boost::system::error_code DotContext::prepare(TlsStream& stream, const std::string& name, TlsSessionSlot* slot) const {
    SSL* ssl = stream.native_handle();
    if (auto ec = expect_peer(ssl, name)) return ec;
    if (slot != nullptr) {
        // The SSL takes a reference of its own, so the callback may replace the slot's session
        // while this connection still uses it.
        if (slot->session) SSL_set_session(ssl, slot->session.get());
        SSL_set_ex_data(ssl, slot_index(), slot);
    }
    return {};
}

std::string tls_failure_text(TlsStream& stream, const boost::system::error_code& ec) {
    // Looked at first because it holds the precise reason for a rejected certificate. It is also
    // X509_V_OK when no certificate was received, so earlier failures go on to the cases below.
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) return std::string{"certificate verify failed: "} + X509_verify_cert_error_string(verify);
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
        return "TLS handshake failed: connection closed by peer";
    }
    if (ec.category() == asio::error::get_ssl_category()) return "TLS handshake failed: " + ec.message();
    return "TLS handshake failed: " + system_error_text(ec);
}

}  // namespace zelvane::dns_client
