/*
 * Loads a PEM certificate chain and its private key, turns them into OpenSSL server contexts for
 * the DoH and DoT fronts, and replaces those contexts while the server runs. read_credentials()
 * parses and checks both files before anything is changed; install() then builds both contexts and
 * swaps them in as one immutable Installed bundle under the mutex. Connections obtain their
 * context through current() and share its ownership, so a swap affects new handshakes only.
 * Reloading, adopting another instance and rotating ticket keys all go through install().
 */
#include "tls/server_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <vector>

namespace zelvane::tls {

// Owns the parsed objects and is const once read, so that new contexts can be built from it again
// without touching the files.
struct ServerTls::Credentials {
    struct CertFree {
        void operator()(X509* x) const { X509_free(x); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::vector<std::unique_ptr<X509, CertFree>> chain;  // leaf first
    std::unique_ptr<EVP_PKEY, KeyFree> key;
};

namespace {

// The setting to blame in a LoadFailure, whose text begins "cannot use tls_certificate" or "cannot
// use tls_private_key" and goes on with the path.
constexpr std::string_view k_certificate_key = "tls_certificate";
constexpr std::string_view k_private_key_key = "tls_private_key";
// A PEM chain or key file is a few kilobytes; this only stops a wrong path
// (a device, a huge log) from being read whole.
constexpr std::size_t k_max_pem_file = 1 << 20;

// ECDHE only, AEAD only, for TLS 1.2; TLS 1.3 keeps OpenSSL's three suites.
constexpr const char* k_tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so that a
// later failure is not explained by this one.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return std::string{fallback};
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? std::string{fallback} + ": " + reason : std::string{fallback};
}

// Reads to the end of the file or fails with the setting, path and reason. The descriptor is
// closed by hand on every way out after a successful open.
LoadResult<std::string> read_file(std::string_view key, const std::string& path) {
    const auto failed = [&](std::string reason) { return LoadFailure{key, path, std::move(reason)}; };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(system_error_text(errno));
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return failed(system_error_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory stays within the limit plus one buffer; a file of
        // exactly 1 MiB still passes. The limit also keeps the size within the int that
        // memory_bio() casts to.
        if (text.size() > k_max_pem_file) {
            ::close(fd);
            return failed("larger than a PEM file can be (1 MiB)");
        }
    }
    ::close(fd);
    return text;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO.
Bio memory_bio(const std::string& text) { return Bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))}; }

// No passphrase prompt on the terminal: an encrypted key fails to load.
int no_passphrase(char*, int, int, void*) { return 0; }

// Returns credentials only when both files were read, every certificate block parsed and the key
// fits the leaf; otherwise the failure names the file at fault.
LoadResult<std::shared_ptr<const ServerTls::Credentials>> read_credentials(const CertificateFiles& files) {
    auto cert_text = read_file(k_certificate_key, files.certificate);
    if (!cert_text) return cert_text.error();
    auto key_text = read_file(k_private_key_key, files.private_key);
    if (!key_text) return key_text.error();

    // The end of the loop below is judged by the last queued error, so leftovers of earlier calls
    // on this thread have to go first.
    ERR_clear_error();
    auto credentials = std::make_shared<ServerTls::Credentials>();
    Bio certs = memory_bio(*cert_text);
    while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, no_passphrase, nullptr))
        credentials->chain.emplace_back(x);
    // The loop ends at the end of the text (no start line left) or at a bad block.
    const unsigned long last = ERR_peek_last_error();
    // With two good certificates the third read finds no BEGIN line and the chain holds two. A
    // damaged second block leaves a different error, and the load fails instead of yielding a
    // chain cut short.
    const bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!at_end)
        return LoadFailure{k_certificate_key, files.certificate, openssl_reason("not a valid PEM certificate")};
    // Text without any certificate block also ends with "no start line", so an empty chain needs
    // its own check.
    if (credentials->chain.empty()) {
        ERR_clear_error();
        return LoadFailure{k_certificate_key, files.certificate, "no PEM certificate in it"};
    }
    ERR_clear_error();
    Bio key = memory_bio(*key_text);
    credentials->key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, no_passphrase, nullptr));
    if (!credentials->key) {
        // OpenSSL's reason ("unsupported" for text that is no key at all) would only mislead.
        ERR_clear_error();
        return LoadFailure{k_private_key_key, files.private_key, "no unencrypted PEM private key in it"};
    }
    // Compares the key with the first certificate alone: a file that lists an intermediate before
    // the leaf is refused here.
    if (X509_check_private_key(credentials->chain.front().get(), credentials->key.get()) != 1) {
        ERR_clear_error();
        return LoadFailure{k_private_key_key, files.private_key,
                           "it does not match the certificate in " + files.certificate};
    }
    return std::shared_ptr<const ServerTls::Credentials>{std::move(credentials)};
}

// The leaf's expiry in UTC. std::tm counts years from 1900 and months from 0, so tm_year 130 and
// tm_mon 4 print as 2030-05.
std::string not_after_text(X509* leaf) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return "unknown";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// ALPN's wire form, a length byte before each name: "h2" and "http/1.1" become the 12 bytes
// "\x02h2\x08http/1.1". A name must fit in 255 bytes.
template <std::size_t N>
std::string wire_list(const std::array<std::string_view, N>& names) {
    std::string out;
    for (const auto name : names) {
        out += static_cast<char>(name.size());
        out += name;
    }
    return out;
}

// Our preference order over what the client offers. A client that offers
// none of ours goes on without ALPN and meets the front's default.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    const auto* ours = static_cast<const std::string*>(arg);
    unsigned char* chosen = nullptr;
    // Our list goes in the server's place, so its order decides: with ours "h2, http/1.1", a
    // client offering "http/1.1, h2" gets h2. Without an overlap OpenSSL still sets `chosen`,
    // which is why it is passed on only after a match.
    if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                              static_cast<unsigned>(ours->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Makes a fresh context for one front. OpenSSL gives each new SSL_CTX random ticket keys, which
// rotate_ticket_keys() relies on.
std::shared_ptr<ServerContext> build(const ServerTls::Credentials& credentials, std::string alpn) {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // An abrupt close reads as the end of the stream: DNS and HTTP frame
    // their own messages, so a missing close_notify truncates nothing.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                    SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_cipher_list(native, k_tls12_ciphers);
    // Resumption is by ticket alone: a server-side cache would be one more
    // lock shared by every worker's handshakes.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // One ticket after a full TLS 1.3 handshake, where OpenSSL's default is two.
    SSL_CTX_set_num_tickets(native, 1);
    SSL_CTX_set_timeout(native, static_cast<long>(std::chrono::seconds(k_ticket_key_lifetime).count()));
    // The DoT writer hands over what it gathered each time, from wherever
    // the bytes now sit, and takes partial writes.
    SSL_CTX_set_mode(native,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // The context takes its own references to the certificates and the key, so `credentials` keeps
    // its own and can serve the next build. The chain loop starts at 1 because the leaf is already
    // set here.
    SSL_CTX_use_certificate(native, credentials.chain.front().get());
    for (std::size_t i = 1; i < credentials.chain.size(); ++i) {
        SSL_CTX_add1_chain_cert(native, credentials.chain[i].get());
    }
    SSL_CTX_use_PrivateKey(native, credentials.key.get());
    // SSL_get_error() consults this thread's queue, so an entry left here could be mistaken for a
    // connection's failure.
    ERR_clear_error();
    return std::make_shared<ServerContext>(std::move(ctx), std::move(alpn));
}

}  // namespace

// The callback keeps a raw pointer to alpn_, so this object must stay at its address; build()
// therefore constructs it in place. select_alpn() only reads the string, and the const_cast merely
// satisfies the void* parameter.
ServerContext::ServerContext(asio::ssl::context ctx, std::string alpn) : ctx_{std::move(ctx)}, alpn_{std::move(alpn)} {
    SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), select_alpn, const_cast<std::string*>(&alpn_));
}

Error LoadFailure::error() const { return Error{reason}.context("cannot use " + std::string{key} + " " + path); }

// The selected name is not NUL-terminated, hence the explicit length. It is null when no protocol
// was agreed, which becomes an empty view and ends as None.
Protocol negotiated(SSL* ssl) {
    const unsigned char* name = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &name, &len);
    const std::string_view selected{reinterpret_cast<const char*>(name), name != nullptr ? len : 0u};
    if (selected == "http/1.1") return Protocol::Http11;
    if (selected == "h2") return Protocol::H2;
    if (selected == "dot") return Protocol::Dot;
    return Protocol::None;
}

// Everything that changes together on a swap, so a reader never pairs one certificate's expiry
// date with another's contexts.
struct ServerTls::Installed {
    std::shared_ptr<const Credentials> credentials;
    std::string not_after;
    std::shared_ptr<ServerContext> doh;
    std::shared_ptr<ServerContext> dot;
};

// Installing here means installed_ is set before anyone can call current() or installed(), which
// dereference it without a check.
ServerTls::ServerTls(CertificateFiles files, std::shared_ptr<const Credentials> credentials)
    : files_{std::move(files)} {
    install(std::move(credentials));
}

std::string ServerTls::install(std::shared_ptr<const Credentials> credentials) {
    // Built outside the lock; the old contexts go when their last connection does.
    auto fresh = std::make_shared<Installed>();
    fresh->not_after = not_after_text(credentials->chain.front().get());
    fresh->doh = build(*credentials, wire_list(k_doh_alpn));
    fresh->dot = build(*credentials, wire_list(k_dot_alpn));
    fresh->credentials = std::move(credentials);
    std::string not_after = fresh->not_after;
    std::shared_ptr<const Installed> old = std::move(fresh);
    {
        // After the swap `old` holds the previous bundle, which is released on return; freeing its
        // contexts thus never happens under the lock.
        const std::lock_guard lock{mutex_};
        installed_.swap(old);
    }
    return not_after;
}

std::shared_ptr<const ServerTls::Installed> ServerTls::installed() const {
    const std::lock_guard lock{mutex_};
    return installed_;
}

LoadResult<std::shared_ptr<ServerTls>> ServerTls::load(CertificateFiles files) {
    auto credentials = read_credentials(files);
    if (!credentials) return credentials.error();
    return std::make_shared<ServerTls>(std::move(files), std::move(*credentials));
}

std::shared_ptr<ServerContext> ServerTls::current(Front front) const {
    const std::lock_guard lock{mutex_};
    return front == Front::Doh ? installed_->doh : installed_->dot;
}

std::string ServerTls::not_after() const { return installed()->not_after; }

// A failed read returns before install(), so the certificate in use stays in service.
LoadResult<std::string> ServerTls::reload() {
    auto credentials = read_credentials(files_);
    if (!credentials) return credentials.error();
    return install(std::move(*credentials));
}

// Takes over the paths too, so a later reload() reads the new files. The credentials are shared
// with `loaded`, but the contexts, and with them the ticket keys, are built anew.
std::string ServerTls::adopt(const ServerTls& loaded) {
    files_ = loaded.files_;
    return install(loaded.installed()->credentials);
}

// Rebuilds from the credentials in memory without reading the files. Tickets sealed by the old
// contexts no longer decrypt in the new ones, and their clients fall back to a full handshake.
void ServerTls::rotate_ticket_keys() { install(installed()->credentials); }

// A clean end of stream and a cut one both mean that the peer left, so they share one text;
// OpenSSL's own errors keep their message, and the rest are worded as system errors.
std::string handshake_failure_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return "TLS handshake failed: connection closed by peer";
    }
    if (ec == asio::error::timed_out) return "TLS handshake timed out";
    if (ec.category() == asio::error::get_ssl_category()) return "TLS handshake failed: " + ec.message();
    return "TLS handshake failed: " + system_error_text(ec);
}

}  // namespace zelvane::tls
