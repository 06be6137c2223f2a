/*
 * Verifies upstream TLS servers, negotiates HTTP/2 or HTTP/1.1 and resumes sessions per origin. A
 * context is built once, then each stream goes through prepare before its handshake, which ties it
 * to a cache slot through OpenSSL's ex data. The new-session callback finds that slot from the SSL
 * handle alone and fills it, so the next stream for the same origin can start from the stored
 * session. Once the handshake has ended, the remaining functions read its outcome from the same
 * handle.
 */
#include "http_client/tls.hpp"

#include "core/tls_peer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/error.hpp>

namespace zelvane::http_client {

namespace {

// Origins remembered per cache; a redirecting upstream could otherwise name
// new hosts without end. Origins past the bound are not resumed.
constexpr std::size_t k_max_origins = 256;

// ALPN wire format (RFC 7301 3.1): length-prefixed names, preferred first.
constexpr unsigned char k_alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The static is initialised once even when threads race, so prepare and on_new_session agree on
// one index.
int slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A session arrives after the handshake (TLS 1.3 tickets come with the first
// reads); the stream's slot keeps the latest one.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<TlsSessionCache::Slot*>(SSL_get_ex_data(ssl, slot_index()));
    // No slot means prepare had no cache or a full one; returning 0 leaves the session's reference
    // with OpenSSL, which frees it.
    if (slot == nullptr) return 0;
    slot->session.reset(session);
    return 1;  // the reference is ours now
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::build(const TlsOptions& options) {
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return Error{"cannot require TLS 1.2"};
    ctx.set_options(asio::ssl::context::no_compression);
    boost::system::error_code ec;
    // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    ctx.set_default_verify_paths(ec);
    if (ec) return Error{"cannot load the system trust store: " + ec.message()};
    if (!options.extra_ca_file.empty()) {
        ctx.load_verify_file(options.extra_ca_file, ec);
        if (ec) return Error{"cannot load " + options.extra_ca_file + ": " + ec.message()};
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(native, k_alpn, sizeof k_alpn) != 0) return Error{"cannot set ALPN"};
    // Client mode makes OpenSSL call the new-session callback; with no internal store, the slots
    // are the only cache.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, on_new_session);
    slot_index();
    return std::make_shared<TlsContext>(std::move(ctx));
}

boost::system::error_code TlsContext::prepare(TlsStream& stream, const std::string& host, TlsSessionCache* cache,
                                              std::string_view origin, bool offer_h2) const {
    SSL* ssl = stream.native_handle();
    // Skips the first 3 bytes (the length 2 and "h2"), leaving 9: the length 8 and "http/1.1".
    if (!offer_h2 && SSL_set_alpn_protos(ssl, k_alpn + 3, sizeof k_alpn - 3) != 0) return asio::error::invalid_argument;
    if (auto ec = expect_peer(ssl, host)) return ec;
    if (auto* slot = cache != nullptr ? cache->slot(origin) : nullptr) {
        // SSL_set_session takes a reference of its own, so a later reset of the slot cannot free
        // the session this handshake is using.
        if (slot->session) SSL_set_session(ssl, slot->session.get());
        SSL_set_ex_data(ssl, slot_index(), slot);
    }
    return {};
}

Alpn negotiated_alpn(TlsStream& stream) {
    const unsigned char* name = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &name, &len);
    // Without an agreed protocol the name is null; the view is then empty and falls through to
    // None.
    const std::string_view selected{reinterpret_cast<const char*>(name), name ? len : 0u};
    if (selected == "h2") return Alpn::H2;
    if (selected == "http/1.1") return Alpn::Http11;
    return Alpn::None;
}

bool tls_resumed(TlsStream& stream) { return SSL_session_reused(stream.native_handle()) == 1; }

std::string tls_failure_text(TlsStream& stream, const boost::system::error_code& ec) {
    // Checked first, since a rejected certificate also surfaces as a general TLS error that hides
    // the reason.
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) return std::string{"certificate verify failed: "} + X509_verify_cert_error_string(verify);
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
        return "TLS handshake failed: connection closed by peer";
    }
    if (ec.category() == asio::error::get_ssl_category()) return "TLS handshake failed: " + ec.message();
    return "TLS handshake failed: " + system_error_text(ec);
}

void TlsSessionCache::SessionFree::operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }

TlsSessionCache::Slot* TlsSessionCache::slot(std::string_view origin) {
    auto it = slots_.find(origin);
    if (it != slots_.end()) return &it->second;
    // Tested after the lookup, so origins already known keep their slots when the cache is full.
    if (slots_.size() >= k_max_origins) return nullptr;
    return &slots_.emplace(std::string{origin}, Slot{}).first->second;
}

}  // namespace zelvane::http_client
