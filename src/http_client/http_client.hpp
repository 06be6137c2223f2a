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

struct HttpResponse {
    unsigned status = 0;
    Bytes body;             // read only for 2xx answers
    unsigned requests = 0;  // counted for it, as Failure::requests
};
// A failure names the URL it is of (Failure::url, without user information)
// and the requests spent; message() says "builder error", "builder error
// for url (URL)", "error sending request for url (URL)", "error following
// redirect for url (URL)" or "error decoding response body", and its cause
// what happened ("Connection refused (os error 111)", "GOAWAY from server",
// "too many redirects (10)"; empty for builder errors).
using HttpResult = boost::system::result<HttpResponse, Failure>;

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
    // https: the name the server's certificate must carry, sent as SNI, in
    // place of `host` (an address whose certificate names the service);
    // empty: `host`. Set with set_tls_name(), which keeps the pool key apart.
    std::string tls_name{};
};

// `url` (https) verified against `name` instead of its host; its
// connections are not shared with those verified otherwise.
void set_tls_name(RequestUrl& url, std::string name);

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
    boost::system::result<RequestUrl, Failure> prepare(std::string_view url) const;

    // POSTs `body` with the headers "content-type" and "accept" and follows
    // redirects, up to the client's `max_redirects` in a row. The body of an
    // answer outside 2xx is not read. The exchange ends at the total timeout,
    // or at `deadline` when that comes first, and sends at most
    // `max_requests` requests besides the first to each redirect target (so
    // the first try and every resend, a refused stream's included): one more
    // fails with the cause "request budget spent (N requests)".
    //
    // A terminal cancellation (of the awaiting coroutine's slot) ends it
    // promptly with a cancelled Failure: an HTTP/2 stream is reset, an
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
