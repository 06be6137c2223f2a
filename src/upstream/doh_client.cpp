#include "upstream/doh_client.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "http_client/http_client.hpp"
#include "upstream/doh_state.hpp"
#include "upstream/request_budget.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <functional>
#include <optional>

namespace zelvane::upstream {

using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::HttpResult;
using http_client::OwnEndpoints;

namespace {

constexpr std::string_view k_target = k_doh_target;
constexpr std::string_view k_dns_message = "application/dns-message";

// The standard reason phrases (RFC 9110 and the IANA status code registry).
std::string_view reason_phrase(unsigned code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace

namespace {

PreparedResolver prepare_one(const HttpClient& http, const ResolverEntry& r) {
    PreparedResolver p;
    auto u = http.prepare(r.url);
    if (u) {
        p.display = u->display;
        p.url = std::move(*u);
        return p;
    }
    p.unusable = u.error();
    // Unusable URL: still log it without credentials when it parses at all.
    auto loose = boost::urls::parse_uri(r.url);
    if (loose) {
        boost::urls::url stripped{*loose};
        stripped.remove_userinfo();
        p.display = std::string{stripped.buffer()};
    } else {
        p.display = r.url;
    }
    return p;
}

std::shared_ptr<HttpClient> build_http_client(std::size_t max_connections) {
    HttpClientOptions options;
    options.max_connections = max_connections;
    auto built = HttpClient::build(options);
    if (!built) ZELVANE_FATAL("failed to build HTTP client", built.error().message());
    return std::move(*built);
}

}  // namespace

DohClient::DohClient(std::vector<ResolverEntry> resolvers, DohOptions options)
    : DohClient(std::move(resolvers), build_http_client(options.max_connections), options) {}

DohClient::DohClient(std::vector<ResolverEntry> resolvers, std::shared_ptr<HttpClient> http, DohOptions options) {
    auto state = std::make_shared<DohState>();
    state->resolvers = std::move(resolvers);
    state->http = std::move(http);
    state->prepared.reserve(state->resolvers.size());
    for (const auto& r : state->resolvers) state->prepared.push_back(prepare_one(*state->http, r));
    if (options.health) {
        state->health = std::make_unique<ResolverHealth>(
            state->resolvers.size(), static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    }
    state->hedge = options.hedge && options.health;
    state->metrics = options.metrics;
    if (state->metrics && state->health) {
        state->metrics->watch_resolvers([weak = std::weak_ptr<const DohState>{state}](std::size_t i) {
            const auto held = weak.lock();
            if (!held || i >= held->health->size()) return metrics::ResolverState::Up;
            if (held->health->down(i)) return metrics::ResolverState::Down;
            return held->health->degraded(i) ? metrics::ResolverState::Degraded : metrics::ResolverState::Up;
        });
    }
    state_ = std::move(state);
    if (options.hedge && !options.health) {
        ZLOG_WARN(k_target, "hedging needs resolver health; hedge is off");
    }
    // Built once, at startup: say now which resolvers can never answer, and
    // load the trust store now rather than in the first query's time.
    const auto& list = state_->resolvers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& p = state_->prepared[i];
        if (p.url) {
            std::string why;
            if (p.url->https && state_->http->tls_context(&why) == nullptr) {
                ZLOG_WARN(k_target, "https resolver cannot be reached; every query to it will fail",
                          log::kv("resolver", list[i].name), log::kv("url", p.display), log::kv("error", why));
            }
            continue;
        }
        ZLOG_WARN(k_target, "resolver URL cannot be used; every query to it will fail",
                  log::kv("resolver", list[i].name), log::kv("url", p.display), log::kv("error", p.unusable.message()));
    }
}

const std::vector<ResolverEntry>& DohClient::resolvers() const { return state_->resolvers; }
const std::shared_ptr<HttpClient>& DohClient::http() const { return state_->http; }
ResolverHealth* DohClient::health() const { return state_->health.get(); }

void DohClient::set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    state_->http->set_own_endpoints(std::move(endpoints));
    const OwnEndpoints& own = *state_->http->own_endpoints();
    const auto& list = state_->resolvers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& url = state_->prepared[i].url;
        if (!url) continue;
        const bool direct = own.reaches(url->host, url->port);
        if (!direct && !(url->proxy && own.reaches(url->proxy->host, url->proxy->port))) continue;
        ZLOG_WARN(k_target,
                  direct ? "resolver URL names this server's own DoH listener; every query to it will fail"
                         : "resolver's proxy is this server's own DoH listener; every query to it will fail",
                  log::kv("resolver", list[i].name), log::kv("url", state_->prepared[i].display));
    }
}

namespace {

asio::awaitable<Exchanged> ready(Exchanged x) { co_return std::move(x); }

metrics::Exchange failure_class(const Failure& f) {
    if (f.cancelled) return metrics::Exchange::Cancelled;
    if (f.refused()) return metrics::Exchange::RefusedStream;
    switch (f.kind) {
        case FailureKind::TlsHandshake: return metrics::Exchange::Tls;
        case FailureKind::ConnectTimeout:
        case FailureKind::TotalTimeoutWithoutAnswer: return metrics::Exchange::Timeout;
        case FailureKind::Ordinary: break;
    }
    if (f.connecting) return metrics::Exchange::Connect;
    if (f.code == Failure::Code::Body) return metrics::Exchange::Body;
    return metrics::Exchange::Other;
}

// Counts an exchange with a resolver of the client's own list.
void count_exchange(const DohState& state, const ResolverEntry& resolver, metrics::Exchange outcome,
                    Clock::duration took) {
    if (!state.metrics) return;
    const std::less<const ResolverEntry*> before;
    const auto& list = state.resolvers;
    if (list.empty() || before(&resolver, list.data()) || !before(&resolver, list.data() + list.size())) return;
    state.metrics->upstream(static_cast<std::size_t>(&resolver - list.data()), outcome, took);
}

void log_forwarding(const ResolverEntry& resolver, const PreparedResolver& prepared) {
    ZLOG_DEBUG(k_target, "forwarding query to upstream", log::kv("resolver", resolver.name),
               log::kv("url", prepared.display));
}

// A resolver whose URL cannot be used.
Exchanged unusable(const DohState& state, const ResolverEntry& resolver, const PreparedResolver& prepared) {
    Failure f = prepared.unusable;
    // The builder error is its own cause.
    f.cause = f.message();
    ZLOG_DEBUG(k_target, "upstream exchange failed", log::kv("resolver", resolver.name),
               log::kv("url", prepared.display), log::kv("cause", f.cause));
    f.resolver = resolver.name;
    count_exchange(state, resolver, metrics::Exchange::Other, {});
    return Exchanged{.result = std::move(f)};
}

// What the HTTP client's answer comes to, with its events.
Exchanged exchanged(const DohState& state, const ResolverEntry& resolver, const PreparedResolver& prepared,
                    Clock::time_point deadline, Clock::time_point began, HttpResult response) {
    const Clock::time_point ended = Clock::now();
    if (!response) {
        Failure f = std::move(response).error();
        if (!f.cancelled) {
            // The error text is the same for most causes; the cause tells them apart.
            ZLOG_DEBUG(k_target, "upstream exchange failed", log::kv("resolver", resolver.name),
                       log::kv("url", prepared.display), log::kv("cause", f.cause));
        }
        count_exchange(state, resolver, failure_class(f), ended - began);
        const auto& options = state.http->options();
        const bool full_try = deadline >= began + options.connect_timeout;
        if (!full_try) f.kind = FailureKind::Ordinary;
        f.resolver = resolver.name;
        return Exchanged{.result = std::move(f)};
    }
    const unsigned code = response->status;
    if (code < 200 || code > 299) {
        const std::string status = fmt::format("{} {}", code, reason_phrase(code));
        ZLOG_WARN(k_target, "upstream returned error status", log::kv("resolver", resolver.name),
                  log::kv("status", status));
        Failure f = Failure::bad_status(resolver.name, static_cast<std::uint16_t>(code), "status " + status);
        f.requests = response->requests;
        count_exchange(state, resolver, metrics::Exchange::Status, ended - began);
        return Exchanged{.result = std::move(f)};
    }
    ZLOG_DEBUG(k_target, "received upstream response", log::kv("resolver", resolver.name),
               log::kv("bytes", response->body.size()));
    count_exchange(state, resolver, metrics::Exchange::Answered, ended - began);
    return Exchanged{.result = std::move(response->body),
                     .latency = std::chrono::duration_cast<std::chrono::microseconds>(ended - began)};
}

// The exchange itself: its frame holds little more than the client's answer.
asio::awaitable<Exchanged> post_query(const DohState& state, const ResolverEntry& resolver,
                                      const PreparedResolver& prepared, ByteView query, Clock::time_point deadline,
                                      unsigned max_requests) {
    const Clock::time_point began = Clock::now();
    HttpResult response =
        co_await state.http->post(*prepared.url, query, k_dns_message, k_dns_message, deadline, max_requests);
    co_return exchanged(state, resolver, prepared, deadline, began, std::move(response));
}

// The failure of a resolver the walk moves on from, with its event.
Failure next_after(const ResolverEntry& resolver, Exchanged&& x) {
    ZLOG_WARN(k_target, "resolver failed, trying next", log::kv("resolver", resolver.name),
              log::kv("error", x.result.error().message()));
    return std::move(x.result).error();
}

// The walk of forward_from with health off: every resolver in ring order
// from `start`.
asio::awaitable<ForwardResult> walk_ring(const DohState& state, ByteView query, std::uint64_t start) {
    const auto& list = state.resolvers;
    const std::uint64_t n = list.size();
    if (n == 0) co_return Failure::no_resolvers();
    std::optional<Failure> last;
    unsigned spent = 0;
    // Reducing the start first keeps the walk a true ring even where start + i
    // would wrap at 2^64 (there, (start + i) % n could revisit a resolver).
    const std::uint64_t first = start % n;
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned allowance = exchange_allowance(k_request_budget, spent);
        if (allowance == 0) {
            log_budget_spent(spent, n - i);
            break;
        }
        const std::size_t at = static_cast<std::size_t>((first + i) % n);
        const auto& prepared = state.prepared[at];
        // exchange_one inline: one frame less for every query in flight.
        log_forwarding(list[at], prepared);
        Exchanged x;
        if (!prepared.url) {
            x = unusable(state, list[at], prepared);
        } else {
            const Clock::time_point began = Clock::now();
            HttpResult response = co_await state.http->post(*prepared.url, query, k_dns_message, k_dns_message,
                                                            Clock::time_point::max(), allowance);
            // Apart from the co_await, so that its temporary stays off the frame.
            x = exchanged(state, list[at], prepared, Clock::time_point::max(), began, std::move(response));
        }
        if (x.result) co_return std::move(x.result);
        spent += x.requests();
        last = next_after(list[at], std::move(x));
    }
    co_return std::move(*last);
}

}  // namespace

// Not a coroutine: the walk's frame is the only one held.
asio::awaitable<ForwardResult> DohClient::forward_from(ByteView query, std::uint64_t start) const {
    if (state_->health && !state_->resolvers.empty()) return forward_with_health(state_, query, start);
    return walk_ring(*state_, query, start);
}

asio::awaitable<ForwardResult> DohClient::query_resolver(const ResolverEntry& resolver, ByteView query) const {
    // Entries of our own list come prepared; any other is parsed here.
    const auto& list = state_->resolvers;
    const PreparedResolver* prepared = nullptr;
    std::optional<PreparedResolver> local;
    const std::less<const ResolverEntry*> before;
    if (!list.empty() && !before(&resolver, list.data()) && before(&resolver, list.data() + list.size())) {
        prepared = &state_->prepared[static_cast<std::size_t>(&resolver - list.data())];
    } else {
        local = prepare_one(*state_->http, resolver);
        prepared = &*local;
    }
    auto done = co_await exchange_one(*state_, resolver, *prepared, query, Clock::time_point::max(),
                                      k_request_budget.per_resolver);
    co_return std::move(done.result);
}

void log_budget_spent(unsigned spent, std::size_t untried) {
    ZLOG_DEBUG(k_target, "request budget of the query spent", log::kv("requests", spent), log::kv("untried", untried));
}

// Not a coroutine: only the exchange's own frame is held while it waits.
asio::awaitable<Exchanged> exchange_one(const DohState& state, const ResolverEntry& resolver,
                                        const PreparedResolver& prepared, ByteView query, Clock::time_point deadline,
                                        unsigned max_requests) {
    log_forwarding(resolver, prepared);
    if (!prepared.url) return ready(unusable(state, resolver, prepared));
    return post_query(state, resolver, prepared, query, deadline, max_requests);
}

UpstreamClient::UpstreamClient(DohClient client, UpstreamStrategy strategy)
    : client_{std::move(client)}, strategy_{strategy}, counter_{std::make_shared<std::atomic<std::uint64_t>>(0)} {}

// Not a coroutine: the walk's frame is the only one held.
asio::awaitable<ForwardResult> UpstreamClient::forward(ByteView query) const {
    return client_.forward_from(query, counter_->fetch_add(1, std::memory_order_relaxed));
}

}  // namespace zelvane::upstream
