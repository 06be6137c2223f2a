#include "http_client/http_client.hpp"

#include "core/base64.hpp"
#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "http_client/exchange.hpp"
#include "http_client/lease.hpp"
#include "http_client/reuse.hpp"
#include "http_client/shard.hpp"

#include <fmt/format.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <variant>

namespace zelvane::http_client {

namespace urls = boost::urls;

namespace {

constexpr std::string_view k_target = "zelvane::upstream::http_client";

std::atomic<std::uint64_t> g_next_client_id{1};

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What every try of one exchange (redirects included) carries.
struct Exchange {
    bool post = true;
    ByteView body;
    std::string_view content_type;
    std::string_view accept;
    Clock::time_point deadline;
    std::chrono::milliseconds span;  // from the start to the deadline, for the timeout's text
    unsigned max_requests;           // over every try, a redirect target's first excepted
    // The pool key of the URL the exchange started from. Only its
    // connections are pooled: a redirect target's are closed after use.
    std::string_view home_key;
};

// The tries of one exchange on one shard: each request over the connection
// the lease gives (HTTP/2 when the origin speaks it, else HTTP/1.1), sent
// again by the rules of reuse.hpp.
class Tries {
public:
    Tries(const HttpClient& client, Shard& shard, const Exchange& ex)
        : client_{client}, ex_{ex}, leases_{client, shard, ex.home_key, ex.deadline} {}

    // Streams the servers refused so far, over every try and redirect.
    unsigned refused_streams() const { return refused_streams_; }
    // Requests the exchange's budget counts so far: every one sent but the
    // first to each redirect target (the redirect limit bounds those).
    unsigned requests() const { return charged_; }
    // The next request is the first to a redirect target.
    void redirected() { hop_ = true; }
    bool budget_spent() const { return !hop_ && charged_ >= ex_.max_requests; }
    // The last try failed at the connection cap.
    bool at_connection_cap() const { return leases_.at_connection_cap(); }
    std::string budget_cause() const {
        return fmt::format("request budget spent ({} request{})", ex_.max_requests, ex_.max_requests == 1 ? "" : "s");
    }

    // One try of `u`. Not a coroutine itself, so that a refused try costs
    // no frame.
    asio::awaitable<Attempt> attempt(const RequestUrl& u) {
        leases_.new_try();
        if (auto refused = refusal(u)) return ready(std::move(*refused));
        return requests_to(u);
    }

private:
    static asio::awaitable<Attempt> ready(Failure f) { co_return std::move(f); }

    void count_sent() {
        if (!hop_) ++charged_;
        hop_ = false;
    }

    // Why `u` is not tried at all, before any connection; nothing when it may be.
    std::optional<Failure> refusal(const RequestUrl& u) const {
        if (u.proxy && !u.proxy->supported()) {
            return Failure::send(fmt::format("proxy scheme {} is not supported", u.proxy->scheme));
        }
        if (Clock::now() >= ex_.deadline) return Failure::send(timeout_cause());
        if (budget_spent()) return budget_failure();
        // A loop through ourselves is refused before any connection: the URL's
        // host here, resolved names and proxies when dialling.
        const OwnEndpoints* own = client_.own_endpoints();
        if (own != nullptr && own->reaches(u.host, u.port)) return Failure::own_listener();
        return std::nullopt;
    }

    std::string timeout_cause() const { return "timed out after " + duration_text(ex_.span); }
    Failure budget_failure() const { return Failure::send(budget_cause()); }
    Failure with_timeout_cause(Failure f) const {
        if (f.timed_out) f.cause = timeout_cause();
        return f;
    }

    // The requests of one try: the first, then the resends reuse.hpp allows.
    asio::awaitable<Attempt> requests_to(const RequestUrl& u) {
        const H2Request h2_request{.post = ex_.post,
                                   .authority = u.host_header,
                                   .path = u.path,
                                   .content_type = ex_.content_type,
                                   .accept = ex_.accept,
                                   .authorization = u.authorization,
                                   .body = ex_.body};
        const bool via_http_proxy = u.proxy && !u.https;
        const Http1Request http1_request{
            .post = ex_.post,
            // Absolute form to an http proxy; a tunnel carries origin form.
            .target = via_http_proxy ? std::string_view{u.display} : std::string_view{u.path},
            .host = u.host_header,
            .content_type = ex_.content_type,
            .accept = ex_.accept,
            .authorization = u.authorization,
            .proxy_authorization = via_http_proxy ? std::string_view{u.proxy->authorization} : std::string_view{},
            .body = ex_.body};

        H2Resends spent;
        Want want = Want::Any;
        for (;;) {
            if (budget_spent()) co_return budget_failure();
            Lease lease = leases_.ready(u, want);
            if (std::holds_alternative<std::monostate>(lease)) lease = co_await leases_.lease(u, want);
            if (auto* failed = std::get_if<Failure>(&lease)) co_return std::move(*failed);

            count_sent();
            if (auto* h2 = std::get_if<std::shared_ptr<H2Connection>>(&lease)) {
                auto r = co_await (*h2)->exchange(h2_request, ex_.deadline);
                if (r) {
                    if (r->status < 200 || r->status >= 300) r->body.clear();
                    co_return std::move(r);
                }
                if (r.error().code == Failure::Code::Refused) ++refused_streams_;
                if (resend_h2(r.error(), spent)) continue;
                co_return with_timeout_cause(std::move(r).error());
            }

            Http1Lease& c = std::get<Http1Lease>(lease);
            Http1Outcome out =
                co_await exchange_http1(*c.connection, http1_request, ex_.deadline, client_.options().max_body);
            if (out.attempt) {
                leases_.give_back(u, std::move(c), out.reusable);
                co_return std::move(out.attempt);
            }
            const Http1Try seen{.reused = c.reused, .answered = out.answered, .buffered = c.connection->buffer.size()};
            // One resend at most: on a fresh connection, never reused itself.
            if (want == Want::Any && !out.attempt.error().cancelled && resend_http1(out.attempt.error(), seen)) {
                leases_.drop_idle(u);
                want = Want::FreshHttp1;
                continue;
            }
            co_return with_timeout_cause(std::move(out.attempt).error());
        }
    }

    const HttpClient& client_;
    const Exchange& ex_;
    Leases leases_;
    unsigned refused_streams_ = 0;
    unsigned charged_ = 0;
    bool hop_ = false;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientOptions& options, ProxyConfig proxies) {
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0) {
        return Error{"timeouts must be positive"};
    }
    return std::make_shared<HttpClient>(options, std::move(proxies));
}

HttpClient::HttpClient(HttpClientOptions options, ProxyConfig proxies)
    : options_{std::move(options)},
      proxies_{std::move(proxies)},
      core_{std::make_shared<ClientCore>(options_)},
      id_{g_next_client_id.fetch_add(1, std::memory_order_relaxed)} {}

void set_tls_name(RequestUrl& url, std::string name) {
    if (!url.https || name.empty()) return;
    url.pool_key += " as " + name;
    url.tls_name = std::move(name);
}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return core_->opened.load(std::memory_order_relaxed); }
std::uint64_t HttpClient::idle_connections() const { return core_->idle.load(std::memory_order_relaxed); }
std::uint64_t HttpClient::open_connections() const { return core_->cap->open(); }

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

void HttpClient::set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    own_sets_.push_back(std::make_unique<const OwnEndpoints>(std::move(endpoints)));
    own_.store(own_sets_.back().get(), std::memory_order_release);
}

boost::system::result<RequestUrl, Failure> HttpClient::prepare(std::string_view text) const {
    // A fragment is allowed and dropped: it is never part of a request.
    auto parsed = urls::parse_uri(text);
    if (!parsed) return Failure::builder();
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
    if (!u.has_authority() || u.encoded_host().empty() || !http_like) return Failure::builder(r.display);
    r.host = u.host_address();
    r.port = u.has_port() ? u.port_number() : default_port;
    r.host_header = std::string{u.encoded_host_and_port()};
    r.path = std::string{u.encoded_target()};
    if (has_userinfo && (!user.empty() || has_password)) {
        r.authorization = "Basic " + base64::encode(user + ":" + password);
    }
    if (const Proxy* proxy = proxies_.select(u.scheme(), r.host, r.port)) r.proxy = *proxy;
    const std::string origin = r.host + " " + std::to_string(r.port);
    const std::string proxy = r.proxy ? "proxy " + r.proxy->host + " " + std::to_string(r.proxy->port) : "";
    if (!r.https) {
        r.pool_key = r.proxy ? proxy : origin;
    } else {
        r.pool_key = r.proxy ? "https " + origin + " via " + proxy : "https " + origin;
    }
    return r;
}

namespace {

// Where an exchange that follows redirects has got to: made at the first
// 3xx, so that an exchange without one carries none of it.
struct Redirected {
    RequestUrl url;
    std::string from;  // the URL that redirected to `url`
    unsigned hops = 0;
};

Exchange start_exchange(const HttpClientOptions& options, const RequestUrl& url, ByteView body,
                        std::string_view content_type, std::string_view accept, Clock::time_point deadline,
                        unsigned max_requests) {
    const Clock::time_point start = Clock::now();
    Exchange ex{.post = true,
                .body = body,
                .content_type = content_type,
                .accept = accept,
                .deadline = start + options.total_timeout,
                .span = options.total_timeout,
                .max_requests = max_requests,
                .home_key = url.pool_key};
    if (deadline < ex.deadline) {
        ex.deadline = deadline;
        ex.span = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - start, Clock::duration::zero()));
    }
    return ex;
}

// Every failure says how many requests went, for the query's budget.
Failure failed(const Tries& tries, Failure f) {
    f.requests = tries.requests();
    f.at_connection_cap = tries.at_connection_cap();
    return f;
}

// A redirect to follow: sets `redirected` to the next URL and gives
// nothing, or gives how the exchange ends (the 3xx itself when its Location
// cannot be resolved).
std::optional<HttpResult> follow(const HttpClient& client, Tries& tries, Exchange& ex, const RequestUrl& current,
                                 std::unique_ptr<Redirected>& redirected, const Answer& a) {
    const unsigned redirects = redirected ? redirected->hops : 0;
    // A Location we cannot resolve is not followed: the answer stands.
    auto base = urls::parse_absolute_uri(current.display);
    auto ref = urls::parse_uri_reference(a.location);
    urls::url target;
    if (!base || !ref || !urls::resolve(*base, *ref, target)) {
        return HttpResponse{a.status, {}, tries.requests()};
    }
    const unsigned max_redirects = client.options().max_redirects;
    if (redirects >= max_redirects) {
        return failed(tries, Failure::redirect(current.display, fmt::format("too many redirects ({})", max_redirects)));
    }
    auto next = client.prepare(target.buffer());
    if (!next) {
        return failed(
            tries, Failure::redirect(current.display, "redirect location cannot be used: " + next.error().message()));
    }
    // Credentials stay with the host they were given for.
    const bool same_host = next->host == current.host && next->port == current.port && next->https == current.https;
    if (next->authorization.empty() && same_host) next->authorization = current.authorization;
    // RFC 9110 15.4: 301/302 may and 303 must turn POST into GET; 307/308 keep both.
    if (a.status == 301 || a.status == 302 || a.status == 303) {
        ex.post = false;
        ex.body = {};
    }
    // `current` may be redirected->url itself.
    std::string from = current.display;
    if (!redirected) redirected = std::make_unique<Redirected>();
    redirected->url = std::move(*next);
    redirected->from = std::move(from);
    redirected->hops = redirects + 1;
    tries.redirected();
    return std::nullopt;
}

// How one try of `current` ends the exchange, or nothing when a redirect
// is to be followed (then `redirected` says where).
std::optional<HttpResult> after_try(const HttpClient& client, Tries& tries, Exchange& ex, const RequestUrl& current,
                                    std::unique_ptr<Redirected>& redirected, Attempt a) {
    if (!a) {
        Failure f = std::move(a).error();
        if (f.code == Failure::Code::OwnListener && redirected) {
            f.code = Failure::Code::Redirect;
            f.url = redirected->from;
        } else {
            f.url = current.display;
            if (!f.cancelled) f.refused_streams = tries.refused_streams();
        }
        return failed(tries, std::move(f));
    }
    if (!is_redirect(a->status) || a->location.empty()) {
        return HttpResponse{a->status, std::move(a->body), tries.requests()};
    }
    return follow(client, tries, ex, current, redirected, *a);
}

}  // namespace

// One coroutine frame for the whole exchange, kept small: what only a
// redirect needs is made on the first 3xx, and the work between tries is
// done in plain functions.
asio::awaitable<HttpResult> HttpClient::post(const RequestUrl& url, ByteView body, std::string_view content_type,
                                             std::string_view accept, Clock::time_point deadline,
                                             unsigned max_requests) {
    // The last line of defence: whatever a library throws ends this exchange
    // only. (The parser's callbacks and the buffer do not throw.)
    try {
        Shard& shard =
            local_shard(asio::query(co_await asio::this_coro::executor, asio::execution::context), id_, core_);
        Exchange ex = start_exchange(options_, url, body, content_type, accept, deadline, max_requests);
        Tries tries{*this, shard, ex};
        std::unique_ptr<Redirected> redirected;
        for (;;) {
            Attempt a = co_await tries.attempt(redirected ? redirected->url : url);
            auto done = after_try(*this, tries, ex, redirected ? redirected->url : url, redirected, std::move(a));
            if (done) co_return std::move(*done);
        }
    } catch (...) {
        ZLOG_ERROR(k_target, "upstream exchange failed with an exception", log::kv("url", url.display),
                   log::kv("error", exception_text(std::current_exception())));
    }
    Failure f = Failure::send("unexpected exception");
    f.url = url.display;
    co_return f;
}

}  // namespace zelvane::http_client
