// Our small HTTP client for the upstream exchange: HTTP/1.1 over TCP for
// http URLs; for https, TLS (tls.hpp) and then HTTP/2 when the server picks
// it by ALPN (one multiplexed connection per origin and worker, h2_pool.hpp),
// else HTTP/1.1 over the TLS stream. Keep-alive connection pools, connect and
// total timeouts, redirects and proxies from the environment (https through
// an http proxy's CONNECT tunnel).
//
// One HttpClient serves the whole process. Its pool is kept per io_context
// (shard.hpp): a request uses the shard of the io_context it runs on and
// never touches another, so there are no locks and nothing funnels requests
// through one thread. Call `post` from coroutines on single-threaded
// io_contexts (each context's shard is touched only by its own thread).
//
// Idle pooled connections are watched (http1_pool.hpp): one the server
// closes (or writes to unasked) is dropped within half a second, and none is
// kept longer than `idle_timeout` plus that half second.
//
// Here: URL preparation, the redirect loop and the resends of each try; the
// connection each request goes over, HTTP/2 or HTTP/1.1, comes from its
// lease (lease.hpp).
#pragma once

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "http_client/exchange.hpp"
#include "http_client/options.hpp"
#include "http_client/own_endpoints.hpp"
#include "http_client/proxy.hpp"
#include "http_client/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::http_client {

namespace asio = boost::asio;
struct ClientCore;

// The client's error: a code to branch on, the text message() renders from
// it, and the underlying cause for the logs. URLs never carry user
// information.
class HttpError {
public:
    enum class Code {
        Builder,   // "builder error", or "builder error for url (URL)" once it parses
        Send,      // "error sending request for url (URL)"
        Redirect,  // "error following redirect for url (URL)"
        Decode,    // "error decoding response body"
    };

    HttpError() = default;  // "builder error"
    static HttpError builder(std::string url = {}) { return {Code::Builder, std::move(url), {}}; }
    static HttpError send(std::string url, std::string cause, FailureKind kind = FailureKind::Ordinary) {
        HttpError e{Code::Send, std::move(url), std::move(cause)};
        e.kind_ = kind;
        return e;
    }
    static HttpError redirect(std::string url, std::string cause) {
        return {Code::Redirect, std::move(url), std::move(cause)};
    }
    static HttpError decode(std::string cause) { return {Code::Decode, {}, std::move(cause)}; }
    // Ended by the caller's cancellation; sends as a Send error.
    static HttpError cancelled(std::string url) {
        HttpError e{Code::Send, std::move(url), "cancelled"};
        e.cancelled_ = true;
        return e;
    }

    Code code() const { return code_; }
    std::string message() const;
    // "Connection refused (os error 111)", "certificate verify failed: ...",
    // "GOAWAY from server", "too many redirects (10)"; empty for builder errors.
    const std::string& cause() const { return cause_; }
    // What the failure says of the server's reachability (resolver health).
    FailureKind kind() const { return kind_; }
    bool was_cancelled() const { return cancelled_; }

    // Streams the server refused (HTTP/2 REFUSED_STREAM, RFC 9113 8.7) on
    // the way to this error, each request then sent again. With refused()
    // the last try was refused as well (the resends spent): the server is up
    // and declined the request, which says nothing against its health. Any
    // other error is that of the try that ended the exchange, whatever was
    // refused before it.
    unsigned refused_streams() const { return refused_streams_; }
    bool refused() const { return refused_; }
    void set_refusals(unsigned streams, bool last_refused) {
        refused_streams_ = streams;
        refused_ = last_refused;
    }

    // Requests the budget counted on the way to this error (the first try
    // and every resend, not the first request to each redirect target), at
    // most the exchange's `max_requests`.
    unsigned requests() const { return requests_; }
    void set_requests(unsigned n) { requests_ = n; }

    // Failed at our own connection cap: says nothing of the server.
    bool at_connection_cap() const { return at_cap_; }
    void set_at_connection_cap(bool at_cap) { at_cap_ = at_cap; }

    // No connection to the server could be made (refused, unreachable).
    bool connect_failed() const { return connect_failed_; }
    void set_connect_failed(bool failed) { connect_failed_ = failed; }

private:
    HttpError(Code code, std::string url, std::string cause)
        : code_{code}, url_{std::move(url)}, cause_{std::move(cause)} {}
    Code code_ = Code::Builder;
    std::string url_;
    std::string cause_;
    unsigned refused_streams_ = 0;
    unsigned requests_ = 0;
    bool refused_ = false;
    bool at_cap_ = false;
    bool connect_failed_ = false;
    FailureKind kind_ = FailureKind::Ordinary;
    bool cancelled_ = false;
};
struct HttpResponse {
    unsigned status = 0;
    Bytes body;             // read only for 2xx answers
    unsigned requests = 0;  // counted for it, as HttpError::requests()
};
using HttpResult = boost::system::result<HttpResponse, HttpError>;

// A request URL parsed once; what the pool and the request head need.
struct RequestUrl {
    std::string display;  // the URL without user information
    bool https = false;
    std::string host;  // IPv6 without brackets
    std::uint16_t port = 80;
    std::string host_header;
    std::string path;           // origin-form target
    std::string authorization;  // "Basic ..." from the user information, or empty
    // The proxy to go through, copied from the client's configuration (a few
    // strings, once per URL), so a RequestUrl stands alone.
    std::optional<Proxy> proxy;
    // Connections are shared by requests with the same key: the origin, or for
    // http the proxy; an https tunnel belongs to its proxy and origin both.
    std::string pool_key;
};

class HttpClient {
public:
    // Fails only on unusable options.
    static Result<std::shared_ptr<HttpClient>> build(const HttpClientOptions& options = {},
                                                     ProxyConfig proxies = ProxyConfig::from_process_env());
    HttpClient(HttpClientOptions options, ProxyConfig proxies);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // "builder error" / "builder error for url (URL)" for a URL we cannot use.
    boost::system::result<RequestUrl, HttpError> prepare(std::string_view url) const;

    // POSTs `body` with the headers "content-type" and "accept" and follows
    // redirects, up to the client's `max_redirects` in a row. The body of an
    // answer outside 2xx is not read. The exchange ends at the total timeout,
    // or at `deadline` when that comes first, and sends at most
    // `max_requests` requests besides the first to each redirect target (so
    // the first try and every resend, a refused stream's included): one more
    // fails with the cause "request budget spent (N requests)".
    //
    // A terminal cancellation (of the awaiting coroutine's slot) ends it
    // promptly with HttpError::cancelled: an HTTP/2 stream is reset, an
    // HTTP/1.1 connection closed. Cancel only a coroutine spawned with
    // this_coro::throw_if_cancelled(false), so that the layers above see the
    // error rather than an exception.
    asio::awaitable<HttpResult> post(
        const RequestUrl& url, ByteView body, std::string_view content_type, std::string_view accept,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
        unsigned max_requests = std::numeric_limits<unsigned>::max());

    const HttpClientOptions& options() const { return options_; }

    // The one TLS context, made on first use: a service without https never
    // initialises OpenSSL. Null when it cannot be made; `why` then says why.
    // Safe from any thread.
    TlsContext* tls_context(std::string* why = nullptr) const;
    // Connections opened so far, over all shards.
    std::uint64_t connections_opened() const;
    // Idle connections in the pool now, over all shards.
    std::uint64_t idle_connections() const;
    // Connections open now (being dialled, in use or idle), over all shards:
    // what counts against `max_connections`.
    std::uint64_t open_connections() const;

    // Our own listen endpoints (the DoH listener). A request whose connection
    // would reach one of them, directly or through a proxy, fails without
    // connecting: "error sending request for url (URL)", or "error following
    // redirect for url (URL)" when a redirect leads there. Call from one
    // thread at a time; requests may run meanwhile.
    void set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints);
    // The current set, or null before the first call.
    const OwnEndpoints* own_endpoints() const { return own_.load(std::memory_order_acquire); }

private:
    HttpClientOptions options_;
    ProxyConfig proxies_;
    mutable std::once_flag tls_once_;
    mutable std::shared_ptr<TlsContext> tls_;
    mutable std::string tls_error_;
    std::shared_ptr<ClientCore> core_;
    // Unique for the process, so a later client at this address never finds
    // this one's shards.
    std::uint64_t id_;
    // Published once built; every set lives as long as the client, so a
    // request may go on reading the one it loaded.
    std::atomic<const OwnEndpoints*> own_{nullptr};
    std::vector<std::unique_ptr<const OwnEndpoints>> own_sets_;
};

}  // namespace zelvane::http_client
