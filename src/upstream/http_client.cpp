/*
 * Sends one HTTP request with a body to a URL prepared beforehand and follows its redirects, over
 * HTTP/2 or HTTP/1.1. The client splits the URL text once into the pieces a request and its
 * connection need; post then runs exchange, which loops over the hops, and a Tries object makes
 * each hop's attempts. For https an attempt goes to HTTP/2 first and hands over to HTTP/1.1 when
 * the origin does not speak it. Deadline, request budget and counters belong to the whole
 * exchange, so retries and redirects draw on the same ones. Connections come from the shard of the
 * event loop the coroutine runs on, while the TLS context, the connection cap and the totals are
 * shared by the whole client.
 */
#include "upstream/http_client.hpp"

#include "core/base64.hpp"
#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "upstream/dial.hpp"
#include "upstream/exchange.hpp"
#include "upstream/h2_pool.hpp"
#include "upstream/http1_connection.hpp"
#include "upstream/reuse.hpp"
#include "upstream/shard.hpp"

#include <fmt/format.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <variant>

namespace zelvane::upstream {

namespace urls = boost::urls;

namespace {

constexpr std::string_view k_target = "zelvane::upstream::http_client";

// Relaxed increments are enough here: an ID must be unique, and it orders nothing else.
std::atomic<std::uint64_t> g_next_client_id{1};

// Other 3xx statuses, 300 and 304 among them, are not followed and go to the caller as answers.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What every try of one exchange (redirects included) carries.
struct Exchange {
    // A 301, 302 or 303 sets this to false between hops. Tries holds a reference to this struct,
    // so its next attempt sees the change.
    bool post = true;
    ByteView body;
    std::string_view content_type;
    std::string_view accept;
    Clock::time_point deadline;
    std::chrono::milliseconds span;  // from the start to the deadline, for the timeout's text
    unsigned max_requests;           // over every try and redirect hop
    // The pool key of the URL the exchange started from. Only its
    // connections are pooled: a redirect target's are closed after use.
    std::string_view home_key;
};

// Gives one of three shapes: the proxy as the host itself (plain http), the origin plus proxy
// fields (https through a proxy), or the origin alone.
DialTarget dial_target(const RequestUrl& u, const OwnEndpoints* own, bool offer_h2) {
    DialTarget t;
    t.own = own;
    t.offer_h2 = offer_h2;
    if (u.proxy && !u.https) {
        // Plain http goes to the proxy itself, in absolute form.
        t.host = u.proxy->host;
        t.port = u.proxy->port;
        // The proxy fields stay unset on this path, so nothing is tunnelled; the proxy's
        // credentials travel in the request instead, set by attempt_http1.
        return t;
    }
    t.host = u.host;
    t.port = u.port;
    if (u.proxy) {
        t.proxy_host = u.proxy->host;
        t.proxy_port = u.proxy->port;
        t.proxy_authorization = u.proxy->authorization;
    }
    return t;
}

// The tries of one exchange on one shard: HTTP/2 when the origin speaks it,
// else HTTP/1.1.
class Tries {
public:
    // The slot taker captures `this`, so a Tries must stay where it was built. It also notes in
    // at_cap_ that the cap was the reason, which the failure's text alone would not tell exchange.
    Tries(const HttpClient& client, Shard& shard, const Exchange& ex)
        : client_{client}, shard_{shard}, ex_{ex}, take_slot_{[this]() -> SlotOrFailure {
              auto slot = shard_.take_slot();
              if (slot) return slot;
              at_cap_ = true;
              return Failure::send(shard_.core->cap->cause());
          }} {}

    // Streams the servers refused so far, over every try and redirect.
    unsigned refused_streams() const { return refused_streams_; }
    // Requests sent so far, over every try and redirect.
    unsigned requests() const { return sent_; }
    // With max_requests 0 this is true from the start and nothing is sent.
    bool budget_spent() const { return sent_ >= ex_.max_requests; }
    // The last try failed at the connection cap.
    bool at_connection_cap() const { return at_cap_; }
    std::string budget_cause() const {
        return fmt::format("request budget spent ({} request{})", ex_.max_requests, ex_.max_requests == 1 ? "" : "s");
    }

    // Makes one hop's attempt. What can be refused without a connection is checked first, so a
    // passed deadline or spent budget costs no dial.
    asio::awaitable<Attempt> attempt(const RequestUrl& u) {
        if (u.proxy && !u.proxy->supported()) {
            co_return Failure::send(fmt::format("proxy scheme {} is not supported", u.proxy->scheme));
        }
        if (Clock::now() >= ex_.deadline) co_return Failure::send(timeout_cause());
        if (budget_spent()) co_return budget_failure();
        // A loop through ourselves is refused before any connection: the URL's
        // host here, resolved names and proxies when dialling.
        const OwnEndpoints* own = client_.own_endpoints();
        if (own != nullptr && own->reaches(u.host, u.port)) co_return Failure::own_listener();
        at_cap_ = false;
        // Carries what the HTTP/2 attempt leaves for HTTP/1.1: possibly a connection already
        // dialled, with its slot. It stays empty for plain http.
        UseHttp1 fresh;
        if (u.https) {
            auto h2 = co_await attempt_h2(u);
            if (auto* done = std::get_if<Attempt>(&h2)) co_return std::move(*done);
            fresh = std::move(std::get<UseHttp1>(h2));
        }
        co_return co_await attempt_http1(u, std::move(fresh));
    }

private:
    std::string timeout_cause() const { return "timed out after " + duration_text(ex_.span); }
    Failure budget_failure() const { return Failure::send(budget_cause()); }
    // Replaces the cause only of a failure flagged as timed out, so that it names the exchange's
    // whole span and not the step that ran out of time.
    Failure with_timeout_cause(Failure f) const {
        if (f.timed_out) f.cause = timeout_cause();
        return f;
    }
    // Computed anew for each dial. With a connect timeout of 5 s and 2 s left to the deadline, the
    // dial ends in 2 s, while the second field still holds the configured 5 s.
    DialLimits limits() const {
        const auto timeout = client_.options().connect_timeout;
        return {std::min(Clock::now() + timeout, ex_.deadline), timeout};
    }

    bool pooled(const RequestUrl& u) const { return u.pool_key == ex_.home_key; }

    // A redirect target's own HTTP/2 connection and its slot, shut down
    // when replaced and when the try ends: its GOAWAY goes out and the socket
    // closes in the next turns of the loop, its only stream being done, so
    // the slot goes back at once.
    class Unpooled {
    public:
        Unpooled() = default;
        Unpooled(const Unpooled&) = delete;
        Unpooled& operator=(const Unpooled&) = delete;
        ~Unpooled() { set(nullptr, {}); }
        // The destructor comes through here as well: a null connection and an empty slot just let
        // go of what is held.
        void set(std::shared_ptr<H2Connection> c, ConnectionCap::Slot slot) {
            if (connection_) connection_->shutdown();
            connection_ = std::move(c);
            slot_ = std::move(slot);
        }
        const std::shared_ptr<H2Connection>& get() const { return connection_; }

    private:
        std::shared_ptr<H2Connection> connection_;
        ConnectionCap::Slot slot_;
    };

    // The origin's open HTTP/2 connection, the one being opened, or a new
    // one; for a redirect target that is not pooled, its own connection.
    asio::awaitable<H2Lease> lease_h2(const RequestUrl& u, Unpooled& own) {
        // Asked before the pooled() test, so a redirect target may share a connection that is
        // already open for its key.
        if (auto open = shard_.h2.open_connection(u.pool_key)) co_return open;
        // Filled by an earlier round of attempt_h2, so a resend to a redirect target need not dial
        // again while that connection is open.
        if (own.get() && own.get()->open()) co_return own.get();
        std::string why;
        TlsContext* tls = client_.tls_context(&why);
        if (tls == nullptr) co_return Failure::send(std::move(why));
        const DialTarget target = dial_target(u, client_.own_endpoints(), true);
        if (pooled(u)) co_return co_await shard_.h2.acquire(u.pool_key, target, limits(), *tls, take_slot_);
        // Taken before dialling, so connections still being opened count against the cap too. If
        // the dial fails, the slot goes back as this local is destroyed.
        auto slot = take_slot_();
        if (!slot) co_return std::move(slot).error();
        H2Lease lease = co_await shard_.h2.open(target, limits(), *tls, false);
        // The slot must follow the connection it pays for: into `own` for HTTP/2, or along with
        // the UseHttp1 when the server chose HTTP/1.1.
        if (auto* h2 = std::get_if<std::shared_ptr<H2Connection>>(&lease)) own.set(*h2, std::move(*slot));
        if (auto* http1 = std::get_if<UseHttp1>(&lease)) http1->slot = std::move(*slot);
        co_return lease;
    }

    asio::awaitable<std::variant<Attempt, UseHttp1>> attempt_h2(const RequestUrl& u) {
        const H2Request request{.post = ex_.post,
                                .authority = u.host_header,
                                .path = u.path,
                                .content_type = ex_.content_type,
                                .accept = ex_.accept,
                                .authorization = u.authorization,
                                .body = ex_.body};
        // Declared outside the loop so that it lasts over the resends; its destructor shuts the
        // connection down on every way out.
        Unpooled own;
        // Ends with an answer, a final failure or the switch to HTTP/1.1. `spent` lives across the
        // rounds, so resend_h2 judges each failure knowing the resends already used.
        for (H2Resends spent;;) {
            if (budget_spent()) co_return Attempt{budget_failure()};
            // Asked again each round, since what is known of the origin may have changed while
            // this coroutine waited.
            if (shard_.h2.speaks_http1(u.pool_key)) co_return UseHttp1{};
            H2Lease lease = co_await lease_h2(u, own);
            if (auto* http1 = std::get_if<UseHttp1>(&lease)) co_return std::move(*http1);
            if (auto* failed = std::get_if<Failure>(&lease)) co_return Attempt{std::move(*failed)};
            // Counted before the wait, so a request that fails or is refused still uses up budget.
            ++sent_;
            auto r = co_await std::get<std::shared_ptr<H2Connection>>(lease)->exchange(request, ex_.deadline);
            if (r) {
                // The body of an answer outside 2xx is dropped; its status and Location remain for
                // the redirect loop.
                if (r->status < 200 || r->status >= 300) r->body.clear();
                co_return std::move(r);
            }
            if (r.error().code == Failure::Code::Refused) ++refused_streams_;
            if (resend_h2(r.error(), spent)) continue;
            co_return Attempt{with_timeout_cause(std::move(r).error())};
        }
    }

    // Sends the request over HTTP/1.1, on the connection left by the HTTP/2 attempt, a pooled one
    // or a new one, in that order of preference.
    asio::awaitable<Attempt> attempt_http1(const RequestUrl& u, UseHttp1 fresh) {
        const DialTarget target = dial_target(u, client_.own_endpoints(), false);
        const bool via_http_proxy = u.proxy && !u.https;
        const Http1Request request{
            .post = ex_.post,
            // Absolute form to an http proxy; a tunnel carries origin form.
            .target = via_http_proxy ? std::string_view{u.display} : std::string_view{u.path},
            .host = u.host_header,
            .content_type = ex_.content_type,
            .accept = ex_.accept,
            .authorization = u.authorization,
            .proxy_authorization = via_http_proxy ? std::string_view{u.proxy->authorization} : std::string_view{},
            .body = ex_.body};

        // Round 0 may use a connection that exists already; round 1 dials a new one, so a stale
        // pooled connection cannot spoil both. With max_requests 1 the first send spends the
        // budget (1 >= 1), and a resend ends at the check below.
        for (int round = 0; round < 2; ++round) {
            if (budget_spent()) co_return budget_failure();
            Http1ConnectionPtr c;
            bool reused = false;
            if (round == 0 && fresh.fresh) {
                // `reused` stays false for this connection: it has carried no request yet, and
                // resend_http1 is told so.
                c = make_http1_connection(std::move(fresh.fresh->stream), std::move(fresh.slot));
                fresh.fresh.reset();
            } else if (round == 0) {
                // Null when the pool has none for this key, which leads to the dial below.
                c = shard_.http1.take(u.pool_key);
                reused = c != nullptr;
            }
            if (!c) {
                auto opened = co_await open_http1(u, target);
                if (!opened) co_return std::move(opened).error();
                c = std::move(*opened);
            }
            // Connections made by make_http1_connection have no key yet, and give_back needs it to
            // file them under their origin.
            c->pool_key = u.pool_key;

            ++sent_;
            Http1Outcome out = co_await exchange_http1(*c, request, ex_.deadline, client_.options().max_body);
            if (out.attempt) {
                // A redirect target's connection is closed after use, unless
                // it came from the pool (another resolver's origin).
                if (out.reusable && (reused || pooled(u))) shard_.http1.give_back(std::move(c));
                co_return std::move(out.attempt);
            }
            // The evidence for a resend: whether the connection had been used before, whether an
            // answer had begun, and how many bytes are left in the buffer.
            const Http1Try seen{.reused = reused, .answered = out.answered, .buffered = c->buffer.size()};
            // A cancelled exchange is not sent again, whatever resend_http1 would say, since
            // nobody waits for its answer.
            if (!out.attempt.error().cancelled && resend_http1(out.attempt.error(), seen)) {
                shard_.http1.drop(u.pool_key);
                continue;
            }
            co_return with_timeout_cause(std::move(out.attempt).error());
        }
        // Reached when the second round's failure also asked for a resend.
        co_return Failure::send("connection closed before the answer");
    }

    asio::awaitable<boost::system::result<Http1ConnectionPtr, Failure>> open_http1(const RequestUrl& u,
                                                                                   const DialTarget& target) {
        Http1ConnectionPtr c;
        std::string why;
        TlsContext* tls = u.https ? client_.tls_context(&why) : nullptr;
        if (u.https && tls == nullptr) co_return Failure::send(std::move(why));
        // Taken after the TLS context is known to exist and before the dial. Each early return
        // below gives it back, because the local still owns it.
        auto slot = take_slot_();
        if (!slot) co_return std::move(slot).error();
        if (u.https) {
            // A redirect target's session is not kept: it may be one of ever new origins.
            auto d = co_await dial_tls(target, limits(), *tls, pooled(u) ? &shard_.h2.sessions() : nullptr);
            if (!d) co_return std::move(d).error();
            c = make_http1_connection(std::move(d->stream), std::move(*slot));
        } else {
            auto d = co_await dial_tcp(target, limits());
            if (!d) co_return std::move(d).error();
            c = make_http1_connection(std::move(*d), std::move(*slot));
        }
        // Counts connections whose dial succeeded; failed dials have returned above.
        shard_.core->opened.fetch_add(1, std::memory_order_relaxed);
        co_return c;
    }

    const HttpClient& client_;
    Shard& shard_;
    const Exchange& ex_;
    unsigned refused_streams_ = 0;
    unsigned sent_ = 0;
    bool at_cap_ = false;
    const TakeSlot take_slot_;
};

}  // namespace

// Gives the kind of error and the URL, without the cause. Decode leaves the switch for the last
// return and names no URL.
std::string HttpError::message() const {
    switch (code_) {
        case Code::Builder: return url_.empty() ? "builder error" : "builder error for url (" + url_ + ")";
        case Code::Send: return "error sending request for url (" + url_ + ")";
        case Code::Redirect: return "error following redirect for url (" + url_ + ")";
        case Code::Decode: break;
    }
    return "error decoding response body";
}

// The timeouts are checked here and not in the constructor, which takes the options as they are;
// zero is refused like a negative value.
Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientOptions& options, ProxyConfig proxies) {
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0) {
        return Error{"timeouts must be positive"};
    }
    return std::make_shared<HttpClient>(options, std::move(proxies));
}

// core_ reads the member options_, as the parameter has been moved from by then, so options_ must
// stay declared before core_.
HttpClient::HttpClient(HttpClientOptions options, ProxyConfig proxies)
    : options_{std::move(options)},
      proxies_{std::move(proxies)},
      core_{std::make_shared<ClientCore>(options_)},
      id_{g_next_client_id.fetch_add(1, std::memory_order_relaxed)} {}

HttpClient::~HttpClient() = default;

// These are relaxed snapshots: read while exchanges run, the figures need not agree with one
// another.
std::uint64_t HttpClient::connections_opened() const { return core_->opened.load(std::memory_order_relaxed); }
std::uint64_t HttpClient::idle_connections() const { return core_->idle.load(std::memory_order_relaxed); }
std::uint64_t HttpClient::open_connections() const { return core_->cap->open(); }

// Built on the first call that needs it, so a client used for plain http alone loads no
// certificates. A failed build is not repeated: later calls return null with the same text. The
// client keeps ownership, and `why` may be null.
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

// Earlier sets are kept until the client is destroyed, because a running exchange may hold a raw
// pointer to one across its waits. The set is stored before the pointer is published with release
// order. The vector has no lock, so calls must not overlap.
void HttpClient::set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    own_sets_.push_back(std::make_unique<const OwnEndpoints>(std::move(endpoints)));
    own_.store(own_sets_.back().get(), std::memory_order_release);
}

// Turns URL text into all that the tries need. Scheme HTTPS, host h, port 443 and no path give
// host header "h", path "/" and, without a proxy, pool key "https h 443".
boost::system::result<RequestUrl, HttpError> HttpClient::prepare(std::string_view text) const {
    // A fragment is allowed and dropped: it is never part of a request.
    auto parsed = urls::parse_uri(text);
    if (!parsed) return HttpError::builder();
    urls::url u{*parsed};
    u.normalize_scheme();
    const bool has_userinfo = u.has_userinfo();
    // user() and password() return percent-decoded text, which is what the Basic header must
    // encode.
    const std::string user = has_userinfo ? u.user() : std::string{};
    const bool has_password = u.has_password();
    const std::string password = has_password ? u.password() : std::string{};
    // Must come before `display` is filled: that text goes into logs and error messages, and to an
    // http proxy as the request target.
    u.remove_userinfo();
    u.remove_fragment();
    const bool http_like = u.scheme() == "http" || u.scheme() == "https";
    if (http_like && u.has_authority() && u.encoded_path().empty()) u.set_path("/");

    RequestUrl r;
    r.https = u.scheme() == "https";
    const std::uint16_t default_port = r.https ? 443 : 80;
    // An empty or default port is dropped, so the display text and the Host header come out the
    // same whether or not the port was written.
    if (u.has_port() && (u.port().empty() || u.port_number() == default_port)) u.remove_port();
    r.display = std::string{u.buffer()};
    // Refused after `display` is set, so the error can name the URL; text that did not parse at
    // all has none to name.
    if (!u.has_authority() || u.encoded_host().empty() || !http_like) return HttpError::builder(r.display);
    // An IPv6 host loses its brackets here, as dialling needs, and keeps them in host_header.
    r.host = u.host_address();
    r.port = u.has_port() ? u.port_number() : default_port;
    r.host_header = std::string{u.encoded_host_and_port()};
    r.path = std::string{u.encoded_target()};
    // A user without a password is encoded as "user:". An empty user with no password gives no
    // header.
    if (has_userinfo && (!user.empty() || has_password)) {
        r.authorization = "Basic " + base64::encode(user + ":" + password);
    }
    if (const Proxy* proxy = proxies_.select(u.scheme(), r.host, r.port)) r.proxy = *proxy;
    const std::string origin = r.host + " " + std::to_string(r.port);
    const std::string proxy = r.proxy ? "proxy " + r.proxy->host + " " + std::to_string(r.proxy->port) : "";
    if (!r.https) {
        // A plain http connection to a proxy can carry requests for any origin, so its key is the
        // proxy alone. A tunnel leads to one origin, so the https key names both, as in "https h
        // 443 via proxy p 3128".
        r.pool_key = r.proxy ? proxy : origin;
    } else {
        r.pool_key = r.proxy ? "https " + origin + " via " + proxy : "https " + origin;
    }
    return r;
}

// The URL, body and strings are referred to, not copied, so the caller must keep them alive until
// the awaitable has finished.
asio::awaitable<HttpResult> HttpClient::post(const RequestUrl& url, ByteView body, std::string_view content_type,
                                             std::string_view accept, Clock::time_point deadline,
                                             unsigned max_requests) {
    // The last line of defence: whatever a library throws ends this exchange
    // only. (The parser's callbacks and the buffer do not throw.)
    try {
        co_return co_await exchange(url, body, content_type, accept, deadline, max_requests);
    } catch (...) {
        ZLOG_ERROR(k_target, "upstream exchange failed with an exception", log::kv("url", url.display),
                   log::kv("error", exception_text(std::current_exception())));
    }
    co_return HttpError::send(url.display, "unexpected exception");
}

// Each pass of the loop makes one hop and either returns or moves `current` on to the redirect's
// target.
asio::awaitable<HttpResult> HttpClient::exchange(const RequestUrl& url, ByteView body, std::string_view content_type,
                                                 std::string_view accept, Clock::time_point deadline,
                                                 unsigned max_requests) {
    // Chosen by the execution context this coroutine runs on, so the sockets used belong to the
    // same event loop.
    Shard& shard = local_shard(asio::query(co_await asio::this_coro::executor, asio::execution::context), id_, core_);
    const Clock::time_point start = Clock::now();
    Exchange ex{.post = true,
                .body = body,
                .content_type = content_type,
                .accept = accept,
                .deadline = start + options_.total_timeout,
                .span = options_.total_timeout,
                .max_requests = max_requests,
                .home_key = url.pool_key};
    // The earlier deadline wins; a caller without one passes time_point::max() and gets the total
    // timeout.
    if (deadline < ex.deadline) {
        ex.deadline = deadline;
        // Rounded up, so 0.4 ms left reads as 1 ms and not 0; a deadline already past gives 0 and
        // fails at the first attempt's check.
        ex.span = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - start, Clock::duration::zero()));
    }
    // Keeps a reference to `ex`, which must therefore outlive it and may be changed between hops.
    Tries tries{*this, shard, ex};
    const RequestUrl* current = &url;
    RequestUrl followed;
    std::string redirected_from;
    // Every error says how many requests went, for the query's budget.
    const auto failed = [&tries](HttpError e) {
        e.set_requests(tries.requests());
        e.set_at_connection_cap(tries.at_connection_cap());
        return e;
    };
    for (unsigned redirects = 0;;) {
        Attempt a = co_await tries.attempt(*current);
        if (!a) {
            Failure f = std::move(a).error();
            // On a later hop the redirect is to blame, so the error names the URL that sent us
            // there. On the first hop this falls through to an ordinary send error.
            if (f.code == Failure::Code::OwnListener && redirects > 0) {
                co_return failed(HttpError::redirect(redirected_from, std::move(f.cause)));
            }
            // Tested before the general mapping, so that a cancelled exchange is not reported as a
            // send failure.
            if (f.cancelled) co_return failed(HttpError::cancelled(current->display));
            HttpError e = f.code == Failure::Code::Body ? HttpError::decode(std::move(f.cause))
                                                        : HttpError::send(current->display, std::move(f.cause), f.kind);
            // Passes on both the count of refused streams and whether a refusal is what ended the
            // exchange.
            e.set_refusals(tries.refused_streams(), f.code == Failure::Code::Refused);
            e.set_connect_failed(f.connecting);
            co_return failed(std::move(e));
        }
        if (!is_redirect(a->status) || a->location.empty()) {
            co_return HttpResponse{a->status, std::move(a->body), tries.requests()};
        }

        // A Location we cannot resolve is not followed: the answer stands.
        auto base = urls::parse_absolute_uri(current->display);
        auto ref = urls::parse_uri_reference(a->location);
        urls::url target;
        if (!base || !ref || !urls::resolve(*base, *ref, target)) {
            co_return HttpResponse{a->status, {}, tries.requests()};
        }
        // With max_redirects 2, two redirects are followed and a third redirect answer ends here
        // (2 >= 2).
        if (redirects >= options_.max_redirects) {
            co_return failed(
                HttpError::redirect(current->display, fmt::format("too many redirects ({})", options_.max_redirects)));
        }
        // The next attempt would refuse this too, but as a send error; here it is reported as a
        // redirect that could not be followed.
        if (tries.budget_spent()) co_return failed(HttpError::redirect(current->display, tries.budget_cause()));
        // The target gets the full preparation, its own proxy choice and pool key included. A
        // scheme other than http or https is refused there.
        auto next = prepare(target.buffer());
        if (!next) {
            co_return failed(
                HttpError::redirect(current->display, "redirect location cannot be used: " + next.error().message()));
        }
        // Credentials stay with the host they were given for.
        const bool same_host =
            next->host == current->host && next->port == current->port && next->https == current->https;
        // Credentials in the Location itself take precedence. A move from https to http on the
        // same host changes port and scheme, so the old ones are not carried over.
        if (next->authorization.empty() && same_host) next->authorization = current->authorization;
        // RFC 9110 15.4: 301/302 may and 303 must turn POST into GET; 307/308 keep both.
        if (a->status == 301 || a->status == 302 || a->status == 303) {
            // Nothing sets this back, so a 307 after a 303 is still followed with GET.
            ex.post = false;
            ex.body = {};
        }
        // Copied before `followed` is overwritten, because from the second redirect on `current`
        // points at it.
        redirected_from = current->display;
        followed = std::move(*next);
        current = &followed;
        ++redirects;
    }
}

}  // namespace zelvane::upstream
