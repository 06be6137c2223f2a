// The server side of TLS: the certificate chain and private key of the
// DoH and DoT fronts, loaded from PEM files and checked to match, and one
// OpenSSL context per front built from them (TLS 1.2 and 1.3 only, the
// server's cipher preference, no renegotiation, stateless session tickets,
// ALPN chosen from the front's list).
//
// ServerTls is shared by every thread: current() is taken once per new
// connection; reload() and rotate_ticket_keys() build new contexts and swap
// them in, so handshakes that start afterwards use them while connections
// already set up keep the context they were made from.
#pragma once

#include "core/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

using SSL = struct ssl_st;

namespace zelvane::tls {

namespace asio = boost::asio;

struct CertificateFiles {
    std::string certificate;  // PEM: the leaf, then the chain
    std::string private_key;  // PEM, unencrypted
};

// The fronts, each with its own ALPN list (RFC 7301), preferred first.
enum class Front { Doh, Dot };
inline constexpr std::array<std::string_view, 2> k_doh_alpn{"h2", "http/1.1"};
inline constexpr std::array<std::string_view, 1> k_dot_alpn{"dot"};

// What a finished handshake agreed to speak. None: the client offered no
// ALPN (or none of ours); each front then speaks its default.
enum class Protocol { None, Http11, H2, Dot };
Protocol negotiated(SSL* ssl);

// Tickets are encrypted with keys OpenSSL draws for each context; a context
// rebuilt from the same pair draws new ones. Rotated twice a day, a ticket
// lives at most this long.
inline constexpr std::chrono::hours k_ticket_key_lifetime{12};

class ServerContext {
public:
    // `alpn` in wire form (RFC 7301 section 3.1); the context selects from it.
    ServerContext(asio::ssl::context ctx, std::string alpn);
    asio::ssl::context& native() { return ctx_; }

private:
    asio::ssl::context ctx_;
    const std::string alpn_;
};

// Why a pair could not be used: which file (its configuration key and
// path) and the reason.
struct LoadFailure {
    LoadFailure() = default;
    LoadFailure(std::string_view k, std::string p, std::string r) : key{k}, path{std::move(p)}, reason{std::move(r)} {}
    std::string_view key;  // "tls_certificate" or "tls_private_key"
    std::string path;
    std::string reason;
    // The startup report: "cannot use tls_certificate <path>", caused by the reason.
    Error error() const;
};
template <typename T>
using LoadResult = boost::system::result<T, LoadFailure>;

class ServerTls {
public:
    // Reads, parses and checks the pair.
    static LoadResult<std::shared_ptr<ServerTls>> load(CertificateFiles files);

    // The context for a handshake that starts now. Any thread.
    std::shared_ptr<ServerContext> current(Front front) const;
    // Re-reads the files: on success new handshakes use the new pair, and the
    // result is the new certificate's expiry; on failure the old pair stays.
    // Any thread, while current() goes on; not concurrent with itself or
    // rotate_ticket_keys() (the service makes both calls on its main thread).
    LoadResult<std::string> reload();
    // Takes the pair `loaded` (a load() of other files, or the same ones
    // again) for new handshakes, and its files for the next reload(): a
    // reload of the configuration checks the pair first and installs it
    // only once everything else has checked too. The new expiry. Main
    // thread, as reload().
    std::string adopt(const ServerTls& loaded);
    // New ticket keys for new handshakes, from the pair in use.
    void rotate_ticket_keys();
    // The expiry of the certificate in use, "2027-01-20T12:00:00Z".
    std::string not_after() const;
    const CertificateFiles& files() const { return files_; }

    struct Credentials;
    ServerTls(CertificateFiles files, std::shared_ptr<const Credentials> credentials);

private:
    // What one install puts in place, never changed after.
    struct Installed;
    // The new pair's expiry.
    std::string install(std::shared_ptr<const Credentials> credentials);
    std::shared_ptr<const Installed> installed() const;

    CertificateFiles files_;  // the main thread's (reload, adopt)
    // Held only to copy or swap the pointer: one reference count step per
    // new connection. Not std::atomic<std::shared_ptr>: libstdc++ 12's
    // load() releases its lock bit with a relaxed store, so its read of the
    // pointer is not ordered before the next store's write of it (a data
    // race in the C++ model, which ThreadSanitizer reports, and a reordering
    // weakly ordered processors are free to make).
    mutable std::mutex mutex_;
    std::shared_ptr<const Installed> installed_;
};

// The reason a handshake failed, for the logs.
std::string handshake_failure_text(const boost::system::error_code& ec);

}  // namespace zelvane::tls
