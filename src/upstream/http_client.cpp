#include "upstream/http_client.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "upstream/dial.hpp"
#include "upstream/h2_pool.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

namespace zelvane::upstream {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view k_target = "zelvane::upstream::http_client";
// Interim (1xx) heads skipped before a final one; any more and the answer is
// taken as never having come.
constexpr unsigned k_max_interim = 16;
// Read buffer bound: holds a head (the parser stops at 8 KiB) with room to
// spare; a chunk-size line or trailer section that does not fit fails the read.
constexpr std::size_t k_buffer_limit = 16 * 1024;
// How often a pool shard closes expired idle connections and starts watching
// new ones (shorter when `idle_timeout` is under 4 s: an eighth of it).
constexpr std::chrono::milliseconds k_sweep_period{500};

bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Reads a response head and body without storing the header fields: only the
// status, Location and the framing (which the base class tracks) matter here.
// The body is capped at `max_body`. Nothing here may throw: these callbacks
// run inside Beast's read operation, where an exception would leave the
// worker's run loop; an allocation failure becomes an error instead.
class ResponseParser final : public http::basic_parser<false> {
public:
    explicit ResponseParser(std::size_t max_body) : max_body_{max_body} { body_limit(boost::none); }

    unsigned status = 0;
    std::string location;
    Bytes body;

private:
    std::size_t append(beast::string_view s, error_code& ec) {
        if (s.size() > max_body_ - body.size()) {
            ec = http::error::body_limit;
            return 0;
        }
        try {
            body.insert(body.end(), s.begin(), s.end());
        } catch (const std::exception&) {
            ec = http::error::body_limit;
            return 0;
        }
        return s.size();
    }

    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, error_code&) override {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code& ec) override {
        if (name != http::field::location) return;
        try {
            location.assign(value.data(), value.size());
        } catch (const std::exception&) {
            ec = http::error::header_limit;
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (!length) return;
        if (*length > max_body_) {
            ec = http::error::body_limit;
            return;
        }
        try {
            body.reserve(static_cast<std::size_t>(*length));
        } catch (const std::exception&) {
            ec = http::error::body_limit;
        }
    }
    std::size_t on_body_impl(beast::string_view s, error_code& ec) override { return append(s, ec); }
    void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
        if (size > max_body_ - body.size()) ec = http::error::body_limit;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code& ec) override {
        return append(s, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t max_body_;
};

// One HTTP/1.1 connection, over TCP or TLS. Its timer bounds whatever the
// connection is doing; a wait that fires closes the socket, which ends the
// pending operation.
struct Connection {
    explicit Connection(tcp::socket s) : plain{std::move(s)}, timer{plain.get_executor()} {}
    explicit Connection(TlsStream s) : plain{s.get_executor()}, tls{std::move(s)}, timer{plain.get_executor()} {}
    char probe = 0;     // the idle watch's one-byte read lands here; before the sockets, which go first
    tcp::socket plain;  // unused (never opened) under TLS
    std::optional<TlsStream> tls;
    asio::steady_timer timer;
    beast::flat_buffer buffer{k_buffer_limit};
    std::string head;
    std::string pool_key;               // fixed at creation
    std::uint64_t generation = 0;       // tells a stale timer completion from the current one
    std::uint64_t idle_generation = 0;  // the same for the watch of one idle spell
    Clock::time_point idle_since;
    bool watched = false;  // the idle watch is pending
    bool timed_out = false;

    tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
};

using ConnectionPtr = std::shared_ptr<Connection>;

void arm(const ConnectionPtr& c, Clock::time_point deadline) {
    c->timer.expires_at(deadline);
    c->timed_out = false;
    c->timer.async_wait([c, gen = ++c->generation](const error_code& ec) {
        if (ec || c->generation != gen) return;
        c->timed_out = true;
        error_code ignored;
        c->socket().close(ignored);
    });
}

// Disarms on every way out of a scope, co_return included.
struct Disarm {
    Connection& c;
    ~Disarm() {
        ++c.generation;
        c.timer.cancel();
    }
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

DialTarget dial_target(const RequestUrl& u, const OwnEndpoints* own, bool offer_h2) {
    DialTarget t;
    t.own = own;
    t.offer_h2 = offer_h2;
    if (u.proxy != nullptr && !u.https) {
        // Plain http goes to the proxy itself, in absolute form.
        t.host = u.proxy->host;
        t.port = u.proxy->port;
        return t;
    }
    t.host = u.host;
    t.port = u.port;
    if (u.proxy != nullptr) {
        t.proxy_host = u.proxy->host;
        t.proxy_port = u.proxy->port;
        t.proxy_authorization = u.proxy->authorization;
    }
    return t;
}

std::string duration_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return fmt::format("{} s", t.count() / 1000);
    return fmt::format("{} ms", t.count());
}

bool closed_by_peer(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

void append_number(std::string& out, std::size_t n) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, p);
}

}  // namespace

struct HttpClient::Core {
    explicit Core(const HttpClientOptions& o) : options{o} {}
    const HttpClientOptions options;
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::uint64_t> idle{0};
};

// One client's idle connections in one io_context, each list oldest first. One sweep timer per
// shard, every `sweep_period`, closes connections idle longer than
// `idle_timeout` and starts a watch on the others: a one-byte read, whose
// completion means the server closed the connection (EOF, reset) or sent
// bytes we never asked for, and the connection is dropped at once. A
// connection reused before the next sweep (the busy case) so costs no timer
// and no system call; a server's close is seen within one sweep period. The
// watch holds a weak reference, and `idle_generation` tells the current idle
// spell from an earlier one.
struct HttpClient::Shard {
    using List = std::vector<ConnectionPtr>;

    explicit Shard(std::shared_ptr<Core> c)
        : core{std::move(c)},
          options{core->options},
          idle_count{core->idle},
          h2{H2Options{.max_body = options.max_body, .max_head = 8192, .idle_timeout = options.idle_timeout},
             &core->opened} {}
    ~Shard() {
        if (sweeper) sweeper->cancel();
        for (auto& [key, list] : idle) {
            for (auto& c : list) leave(*c);
        }
    }
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // Declared first, so the references below and the pool's counter outlive
    // everything else here.
    std::shared_ptr<Core> core;
    const HttpClientOptions& options;
    std::atomic<std::uint64_t>& idle_count;
    // The HTTP/2 connections, and the TLS sessions of every https origin.
    H2Pool h2;
    // Keys with no idle connection stay (no churn for the common one-key
    // case) until there are as many keys as idle connections may be kept.
    std::unordered_map<std::string, List, StringHash, std::equal_to<>> idle;
    std::size_t total = 0;
    // Made on first use, on the worker's executor; its waits hold it weakly,
    // so one that completes after the shard went sees it gone.
    std::shared_ptr<asio::steady_timer> sweeper;
    bool sweeping = false;

    // Ends the idle spell: a pending watch completes as stale.
    static void leave(Connection& c) {
        ++c.idle_generation;
        if (!c.watched) return;
        c.watched = false;
        error_code ignored;
        c.socket().cancel(ignored);
    }

    // A close or stray bytes the watch has not seen yet show on first use;
    // `attempt` then retries a close on a fresh connection. (Peeking here
    // would cost a system call on every reuse.)
    ConnectionPtr take(std::string_view key) {
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        // The most recently used: the least likely to be closed by now.
        ConnectionPtr c = std::move(it->second.back());
        it->second.pop_back();
        forget(1);
        leave(*c);
        return c;
    }

    void give_back(ConnectionPtr c) {
        if (total >= options.max_idle_per_shard) return;  // closed as `c` goes
        const std::string& key = c->pool_key;
        auto it = idle.find(key);
        if (it == idle.end()) {
            if (idle.size() >= options.max_idle_per_shard) {
                std::erase_if(idle, [](const auto& entry) { return entry.second.empty(); });
                if (idle.size() >= options.max_idle_per_shard) return;
            }
            it = idle.emplace(key, List{}).first;
        }
        List& list = it->second;
        if (list.size() >= options.max_idle_per_key) return;
        list.push_back(c);
        ++total;
        idle_count.fetch_add(1, std::memory_order_relaxed);

        c->idle_since = Clock::now();
        ++c->idle_generation;
        if (!sweeping) arm_sweep(c->socket().get_executor());
    }

    // Closes every idle connection of `key`: one of them was found dead.
    void drop(std::string_view key) {
        auto it = idle.find(key);
        if (it == idle.end()) return;
        for (auto& c : it->second) leave(*c);
        forget(it->second.size());
        it->second.clear();
    }

private:
    std::chrono::milliseconds sweep_period() const {
        return std::clamp(options.idle_timeout / 8, std::chrono::milliseconds{1}, k_sweep_period);
    }

    void arm_sweep(const asio::any_io_executor& ex) {
        if (!sweeper) sweeper = std::make_shared<asio::steady_timer>(ex);
        sweeping = true;
        sweeper->expires_after(sweep_period());
        sweeper->async_wait([this, weak = std::weak_ptr<asio::steady_timer>{sweeper}](const error_code& ec) {
            const auto alive = weak.lock();
            if (ec || !alive) return;
            sweep();
        });
    }

    void sweep() {
        const auto cutoff = Clock::now() - options.idle_timeout;
        for (auto& [key, list] : idle) {
            const auto fresh = std::find_if(list.begin(), list.end(),
                                            [cutoff](const ConnectionPtr& c) { return c->idle_since > cutoff; });
            for (auto i = list.begin(); i != fresh; ++i) close(**i);
            forget(static_cast<std::size_t>(fresh - list.begin()));
            list.erase(list.begin(), fresh);
            for (auto& c : list) {
                if (!c->watched) watch(c);
            }
        }
        sweeping = false;
        if (total > 0) arm_sweep(sweeper->get_executor());
    }

    void watch(const ConnectionPtr& c) {
        c->watched = true;
        c->socket().async_receive(
            asio::buffer(&c->probe, 1),
            [this, weak = std::weak_ptr<Connection>{c}, spell = c->idle_generation](const error_code&, std::size_t) {
                const ConnectionPtr dead = weak.lock();
                // Checked first: `this` is valid only while the connection is still idle here.
                if (!dead || dead->idle_generation != spell) return;
                remove(dead);
            });
    }

    void remove(const ConnectionPtr& c) {
        const auto it = idle.find(c->pool_key);
        if (it == idle.end()) return;
        List& list = it->second;
        const auto at = std::find(list.begin(), list.end(), c);
        if (at == list.end()) return;
        list.erase(at);
        forget(1);
        close(*c);
    }

    static void close(Connection& c) {
        leave(c);
        error_code ignored;
        c.socket().close(ignored);
    }

    void forget(std::size_t n) {
        total -= n;
        idle_count.fetch_sub(n, std::memory_order_relaxed);
    }
};

struct HttpClient::Exchange {
    bool post = true;
    ByteView body;
    std::string_view content_type;
    std::string_view accept;
    Clock::time_point deadline;
};

struct HttpClient::Attempt {
    std::optional<HttpError> error;
    bool own = false;  // the request would have reached one of our own listeners
    unsigned status = 0;
    std::string location;
    Bytes body;

    static Attempt failed(std::string text, std::string cause, bool own = false) {
        Attempt a;
        a.error = HttpError{std::move(text), std::move(cause)};
        a.own = own;
        return a;
    }
    static Attempt send_failed(const RequestUrl& u, std::string cause, bool own = false) {
        return failed("error sending request for url (" + u.display + ")", std::move(cause), own);
    }
};

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientOptions options, ProxyConfig proxies) {
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0) {
        return Error{"timeouts must be positive"};
    }
    return std::make_shared<HttpClient>(options, std::move(proxies));
}

namespace {

std::atomic<std::uint64_t> g_next_client_id{1};
// Bumped when any pool service shuts down, which invalidates every thread's
// cached shard: a new io_context may reuse a dead one's address.
std::atomic<std::uint64_t> g_pool_epoch{0};

// The shards of every client that has run a request on this io_context. Only
// that context's thread touches them; shutdown() destroys them (and their
// connections' pending waits) with the context.
class PoolService : public asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;

    explicit PoolService(asio::execution_context& context) : asio::execution_context::service{context} {}

    HttpClient::Shard& shard(std::uint64_t client, const std::shared_ptr<HttpClient::Core>& core) {
        auto& slot = shards_[client];
        if (!slot) slot = std::make_unique<HttpClient::Shard>(core);
        return *slot;
    }

private:
    void shutdown() override {
        g_pool_epoch.fetch_add(1, std::memory_order_acq_rel);
        shards_.clear();
    }

    std::unordered_map<std::uint64_t, std::unique_ptr<HttpClient::Shard>> shards_;
};

// asio::use_service locks the context's service registry on every call; a
// thread keeps running requests of one client on one context, so a one-entry
// cache per thread makes the common lookup two compares and a relaxed load.
struct ShardCache {
    asio::execution_context* context = nullptr;
    std::uint64_t client = 0;
    std::uint64_t epoch = 0;
    HttpClient::Shard* shard = nullptr;
};
thread_local ShardCache t_shard_cache;

}  // namespace

HttpClient::HttpClient(HttpClientOptions options, ProxyConfig proxies)
    : options_{options},
      proxies_{std::move(proxies)},
      core_{std::make_shared<Core>(options_)},
      id_{g_next_client_id.fetch_add(1, std::memory_order_relaxed)} {}

std::uint64_t HttpClient::connections_opened() const { return core_->opened.load(std::memory_order_relaxed); }
std::uint64_t HttpClient::idle_connections() const { return core_->idle.load(std::memory_order_relaxed); }

HttpClient::Shard& HttpClient::local_shard(asio::execution_context& context) {
    ShardCache& cache = t_shard_cache;
    const std::uint64_t epoch = g_pool_epoch.load(std::memory_order_acquire);
    if (cache.context != &context || cache.client != id_ || cache.epoch != epoch) {
        cache = {&context, id_, epoch, &asio::use_service<PoolService>(context).shard(id_, core_)};
    }
    return *cache.shard;
}

TlsContext* HttpClient::tls_context(std::string* why) const {
    std::call_once(tls_once_, [this] {
        auto built = TlsContext::build({.extra_ca_file = options_.extra_ca_file});
        if (built) {
            tls_ = std::move(*built);
        } else {
            tls_error_ = "TLS unavailable: " + built.error().message();
        }
    });
    if (!tls_ && why != nullptr) *why = tls_error_;
    return tls_.get();
}

HttpClient::~HttpClient() = default;

void HttpClient::set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    own_sets_.push_back(std::make_unique<const OwnEndpoints>(std::move(endpoints)));
    own_.store(own_sets_.back().get(), std::memory_order_release);
}

boost::system::result<RequestUrl, HttpError> HttpClient::prepare(std::string_view text) const {
    // A fragment is allowed and dropped: it is never part of a request.
    auto parsed = urls::parse_uri(text);
    if (!parsed) return HttpError{"builder error"};
    urls::url u{*parsed};
    u.normalize_scheme();
    const bool has_userinfo = u.has_userinfo();
    const std::string user = has_userinfo ? u.user() : std::string{};
    const bool has_password = u.has_password();
    const std::string password = has_password ? u.password() : std::string{};
    u.remove_userinfo();
    u.remove_fragment();
    const bool http_like = u.scheme() == "http" || u.scheme() == "https";
    if (http_like && u.has_authority() && u.encoded_path().empty()) u.set_path("/");

    RequestUrl r;
    r.https = u.scheme() == "https";
    const std::uint16_t default_port = r.https ? 443 : 80;
    if (u.has_port() && (u.port().empty() || u.port_number() == default_port)) u.remove_port();
    r.display = std::string{u.buffer()};
    if (!u.has_authority() || u.encoded_host().empty() || !http_like) {
        return HttpError{"builder error for url (" + r.display + ")"};
    }
    r.host = u.host_address();
    r.port = u.has_port() ? u.port_number() : default_port;
    r.host_header = std::string{u.encoded_host_and_port()};
    r.path = std::string{u.encoded_target()};
    if (has_userinfo && (!user.empty() || has_password)) {
        r.authorization = "Basic " + base64::encode(user + ":" + password);
    }
    r.proxy = proxies_.select(u.scheme(), r.host, r.port);
    const std::string origin = r.host + " " + std::to_string(r.port);
    const std::string proxy = r.proxy ? "proxy " + r.proxy->host + " " + std::to_string(r.proxy->port) : "";
    if (!r.https) {
        r.pool_key = r.proxy ? proxy : origin;
    } else {
        r.pool_key = r.proxy ? "https " + origin + " via " + proxy : "https " + origin;
    }
    return r;
}

asio::awaitable<HttpResult> HttpClient::post(const RequestUrl& url, ByteView body, std::string_view content_type,
                                             std::string_view accept) {
    // The last line of defence: whatever a library throws ends this exchange
    // only. (The parser's callbacks and the buffer do not throw.)
    try {
        co_return co_await exchange(url, body, content_type, accept);
    } catch (const std::exception& e) {
        ZLOG_ERROR(k_target, "upstream exchange failed with an exception", log::kv("url", url.display),
                   log::kv("error", std::string_view{e.what()}));
    }
    co_return HttpError{"error sending request for url (" + url.display + ")", "unexpected exception"};
}

asio::awaitable<HttpResult> HttpClient::exchange(const RequestUrl& url, ByteView body, std::string_view content_type,
                                                 std::string_view accept) {
    Shard& shard = local_shard(asio::query(co_await asio::this_coro::executor, asio::execution::context));
    Exchange ex{true, body, content_type, accept, Clock::now() + options_.total_timeout};
    const RequestUrl* current = &url;
    RequestUrl followed;
    std::string redirected_from;
    for (unsigned redirects = 0;;) {
        Attempt a = co_await attempt(shard, *current, ex);
        if (a.own && redirects > 0) co_return HttpError{"error following redirect for url (" + redirected_from + ")"};
        if (a.error) co_return std::move(*a.error);
        if (!is_redirect(a.status) || a.location.empty()) co_return HttpResponse{a.status, std::move(a.body)};

        // A Location we cannot resolve is not followed: the answer stands.
        auto base = urls::parse_absolute_uri(current->display);
        auto ref = urls::parse_uri_reference(a.location);
        urls::url target;
        if (!base || !ref || !urls::resolve(*base, *ref, target)) co_return HttpResponse{a.status, {}};
        if (redirects >= options_.max_redirects) {
            co_return HttpError{"error following redirect for url (" + current->display + ")"};
        }
        auto next = prepare(target.buffer());
        if (!next) co_return HttpError{"error following redirect for url (" + current->display + ")"};
        // Credentials stay with the host they were given for.
        const bool same_host =
            next->host == current->host && next->port == current->port && next->https == current->https;
        if (next->authorization.empty() && same_host) next->authorization = current->authorization;
        // RFC 9110 15.4: 301/302 may and 303 must turn POST into GET; 307/308 keep both.
        if (a.status == 301 || a.status == 302 || a.status == 303) {
            ex.post = false;
            ex.body = {};
        }
        redirected_from = current->display;
        followed = std::move(*next);
        current = &followed;
        ++redirects;
    }
}

asio::awaitable<HttpClient::Attempt> HttpClient::attempt(Shard& shard, const RequestUrl& u, const Exchange& ex) {
    if (u.proxy != nullptr && !u.proxy->supported()) {
        co_return Attempt::send_failed(u, fmt::format("proxy scheme {} is not supported", u.proxy->scheme));
    }
    if (Clock::now() >= ex.deadline) {
        co_return Attempt::send_failed(u, "timed out after " + duration_text(options_.total_timeout));
    }
    // A loop through ourselves is refused before any connection: the URL's
    // host here, resolved names and proxies when dialling.
    const OwnEndpoints* own = own_endpoints();
    if (own != nullptr && own->reaches(u.host, u.port)) {
        co_return Attempt::send_failed(u, "the address is this server's own DoH listener", true);
    }
    std::optional<TlsConnection> fresh;
    if (u.https) {
        if (auto a = co_await attempt_h2(shard, u, ex, fresh)) co_return std::move(*a);
    }
    co_return co_await attempt_http1(shard, u, ex, std::move(fresh));
}

asio::awaitable<std::optional<HttpClient::Attempt>> HttpClient::attempt_h2(Shard& shard, const RequestUrl& u,
                                                                           const Exchange& ex,
                                                                           std::optional<TlsConnection>& fresh) {
    for (int round = 0; round < 2; ++round) {
        if (shard.h2.speaks_http1(u.pool_key)) co_return std::nullopt;
        H2Lease lease{shard.h2.open_connection(u.pool_key), std::nullopt, {}};
        if (!lease.h2) {
            const DialLimits limits{std::min(Clock::now() + options_.connect_timeout, ex.deadline),
                                    options_.connect_timeout};
            std::string why;
            TlsContext* tls = tls_context(&why);
            if (tls == nullptr) co_return Attempt::send_failed(u, std::move(why));
            lease = co_await shard.h2.acquire(u.pool_key, dial_target(u, own_endpoints(), true), limits, *tls);
        }
        if (lease.http1) {
            fresh = std::move(lease.http1);
            co_return std::nullopt;
        }
        if (!lease.h2) {
            if (lease.failure.empty()) co_return std::nullopt;  // it spoke HTTP/1.1 to another exchange
            co_return Attempt::send_failed(u, std::move(lease.failure), lease.own);
        }
        const H2Request request{.post = ex.post,
                                .authority = u.host_header,
                                .path = u.path,
                                .content_type = ex.content_type,
                                .accept = ex.accept,
                                .authorization = u.authorization,
                                .body = ex.body};
        auto r = co_await lease.h2->exchange(request, ex.deadline);
        if (r) {
            Attempt a;
            a.status = r->status;
            a.location = std::move(r->location);
            if (a.status >= 200 && a.status < 300) a.body = std::move(r->body);
            co_return a;
        }
        H2Failure f = std::move(r).error();
        // Like a stale HTTP/1.1 connection: a request the server cannot have
        // processed goes once more, on a fresh connection (the failed one is
        // closed or going away).
        if (f.unprocessed && !f.timed_out && round == 0) continue;
        std::string cause = f.timed_out ? "timed out after " + duration_text(options_.total_timeout) : f.cause;
        if (f.after_head) co_return Attempt::failed("error decoding response body", std::move(cause));
        co_return Attempt::send_failed(u, std::move(cause));
    }
    co_return Attempt::send_failed(u, "no connection");
}

asio::awaitable<HttpClient::Attempt> HttpClient::attempt_http1(Shard& shard, const RequestUrl& u, const Exchange& ex,
                                                               std::optional<TlsConnection> fresh) {
    const std::string timeout = "timed out after " + duration_text(options_.total_timeout);
    const DialTarget target = dial_target(u, own_endpoints(), false);

    // A reused connection may have been closed by the server while idle; that
    // shows only when nothing of the answer arrives, and then one fresh
    // connection gets the request again.
    for (int round = 0; round < 2; ++round) {
        ConnectionPtr c;
        bool reused = false;
        if (round == 0 && fresh) {
            c = std::make_shared<Connection>(std::move(fresh->stream));
            fresh.reset();
        } else if (round == 0) {
            c = shard.take(u.pool_key);
            reused = c != nullptr;
        }
        if (!c) {
            const DialLimits limits{std::min(Clock::now() + options_.connect_timeout, ex.deadline),
                                    options_.connect_timeout};
            if (u.https) {
                std::string why;
                TlsContext* tls = tls_context(&why);
                if (tls == nullptr) co_return Attempt::send_failed(u, std::move(why));
                auto d = co_await dial_tls(target, limits, *tls, &shard.h2.sessions());
                if (!d) co_return Attempt::send_failed(u, std::move(d.error().cause), d.error().own);
                c = std::make_shared<Connection>(std::move(d->stream));
            } else {
                auto d = co_await dial_tcp(target, limits);
                if (!d) co_return Attempt::send_failed(u, std::move(d.error().cause), d.error().own);
                c = std::make_shared<Connection>(std::move(*d));
            }
            core_->opened.fetch_add(1, std::memory_order_relaxed);
        }
        c->pool_key = u.pool_key;
        arm(c, ex.deadline);
        Disarm guard{*c};

        std::string& h = c->head;
        h.clear();
        h += ex.post ? "POST " : "GET ";
        // Absolute form to an http proxy; a tunnel carries origin form.
        h += u.proxy && !u.https ? std::string_view{u.display} : std::string_view{u.path};
        h += " HTTP/1.1\r\nHost: ";
        h += u.host_header;
        if (ex.post) {
            h += "\r\ncontent-type: ";
            h += ex.content_type;
        }
        h += "\r\naccept: ";
        h += ex.accept;
        if (!u.authorization.empty()) {
            h += "\r\nAuthorization: ";
            h += u.authorization;
        }
        if (u.proxy && !u.https && !u.proxy->authorization.empty()) {
            h += "\r\nProxy-Authorization: ";
            h += u.proxy->authorization;
        }
        if (ex.post) {
            h += "\r\nContent-Length: ";
            append_number(h, ex.body.size());
        }
        h += "\r\n\r\n";

        const std::array<asio::const_buffer, 2> request{asio::buffer(h), asio::buffer(ex.body.data(), ex.body.size())};
        auto [wec, written] = c->tls ? co_await asio::async_write(*c->tls, request, k_tuple)
                                     : co_await asio::async_write(c->plain, request, k_tuple);
        if (wec) {
            if (reused && !c->timed_out) {
                shard.drop(u.pool_key);
                continue;
            }
            co_return Attempt::send_failed(u, c->timed_out ? timeout : "connection error: " + system_error_text(wec));
        }

        // Interim answers (1xx but 101) come before the final one and are
        // skipped (RFC 9110 15.2).
        std::optional<ResponseParser> parser;
        bool answered = false;
        error_code hec;
        for (unsigned interim = 0;; ++interim) {
            parser.emplace(options_.max_body);
            auto [e, head_bytes] = c->tls ? co_await http::async_read_header(*c->tls, c->buffer, *parser, k_tuple)
                                          : co_await http::async_read_header(c->plain, c->buffer, *parser, k_tuple);
            hec = e;
            answered = answered || parser->got_some();
            if (hec || !is_interim(parser->status)) break;
            if (interim == k_max_interim) {
                hec = http::error::bad_status;
                break;
            }
        }
        if (hec) {
            if (reused && !c->timed_out && !answered && c->buffer.size() == 0) {
                shard.drop(u.pool_key);
                continue;
            }
            std::string cause = c->timed_out                       ? timeout
                                : closed_by_peer(hec) && !answered ? "connection closed before the answer"
                                                                   : "bad answer head: " + hec.message();
            co_return Attempt::send_failed(u, std::move(cause));
        }

        Attempt a;
        a.status = parser->status;
        const bool success = a.status >= 200 && a.status < 300;
        if (success && !parser->is_done()) {
            auto [bec, body_bytes] = c->tls ? co_await http::async_read(*c->tls, c->buffer, *parser, k_tuple)
                                            : co_await http::async_read(c->plain, c->buffer, *parser, k_tuple);
            if (bec) {
                std::string cause = c->timed_out ? timeout
                                    : bec == http::error::body_limit
                                        ? fmt::format("answer body over {} bytes", options_.max_body)
                                        : "answer body: " + bec.message();
                co_return Attempt::failed("error decoding response body", std::move(cause));
            }
        }
        if (success) a.body = std::move(parser->body);
        a.location = std::move(parser->location);
        // Unread bodies (errors, redirects), leftovers and a switch to another
        // protocol make the connection unusable.
        if (parser->is_done() && parser->keep_alive() && c->buffer.size() == 0 && a.status != 101) {
            shard.give_back(c);
        }
        co_return a;
    }
    co_return Attempt::send_failed(u, "connection closed before the answer");
}

}  // namespace zelvane::upstream
