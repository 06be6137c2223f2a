/*
 * Sends one DNS query to one resolver as an HTTP POST and turns what comes back into an answer or
 * a Failure. prepare_resolver must run first: it checks the configured URL and yields the
 * PreparedResolver that a DohResolver then borrows. Each exchange either stops at once on an
 * unusable URL or posts the query and passes the client's result to answer_of, which logs it,
 * builds the return value and picks the metrics outcome. Both paths end in one count of the
 * exchange.
 */
#include "upstream/doh_resolver.hpp"

#include "core/log.hpp"
#include "upstream/url_check.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zelvane::upstream {

using http_client::HttpClient;
using http_client::HttpResult;
using Clock = std::chrono::steady_clock;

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
        // Codes missing from the table still give readable text: 599 ends up as "status 599
        // <unknown status code>".
        default: return "<unknown status code>";
    }
}

// The order of the tests decides the class when several apply. Cancelled and refused streams win
// over everything, and a timeout or TLS failure is counted as such even if it struck while
// connecting.
metrics::Exchange failure_class(const Failure& f) {
    if (f.cancelled) return metrics::Exchange::Cancelled;
    if (f.refused()) return metrics::Exchange::RefusedStream;
    switch (f.kind) {
        case FailureKind::TlsHandshake: return metrics::Exchange::Tls;
        case FailureKind::ConnectTimeout:
        case FailureKind::TotalTimeoutWithoutAnswer: return metrics::Exchange::Timeout;
        // Only ordinary failures go on to the finer tests below, which split them by the stage
        // they happened in.
        case FailureKind::Ordinary: break;
    }
    if (f.connecting) return metrics::Exchange::Connect;
    if (f.code == Failure::Code::Body) return metrics::Exchange::Body;
    return metrics::Exchange::Other;
}

}  // namespace

// Either url is set, or unusable and problem say why not; display is filled in both cases.
PreparedResolver prepare_resolver(const HttpClient& http, const ResolverEntry& r) {
    PreparedResolver p;
    auto u = http.prepare(r.url);
    // Run even when the client has already refused the URL, because its message is preferred for
    // problem below.
    const auto checked = check_resolver_url(r.url);
    if (u && checked) {
        // Copied before the move on the next line empties *u.
        p.display = u->display;
        p.url = std::move(*u);
        return p;
    }
    // If only check_resolver_url refused, u holds a URL and no error, so a builder failure is made
    // from its display form.
    p.unusable = u ? Failure::builder(u->display) : u.error();
    p.problem = checked ? p.unusable.message() : checked.error().message();
    // Unusable URL: still log it without credentials when it parses at all.
    auto loose = boost::urls::parse_uri(r.url);
    if (loose) {
        // The parse result is only a view into r.url, so an owning copy is needed before the user
        // information can be cut out.
        boost::urls::url stripped{*loose};
        stripped.remove_userinfo();
        p.display = std::string{stripped.buffer()};
    } else {
        p.display = r.url;
    }
    return p;
}

namespace {

// What the HTTP client's answer comes to, with its events.
ForwardResult answer_of(const ResolverEntry& resolver, const PreparedResolver& prepared, const HttpClient& http,
                        Clock::time_point deadline, Clock::time_point began, HttpResult response,
                        metrics::Exchange& outcome) {
    if (!response) {
        Failure f = std::move(response).error();
        if (!f.cancelled) {
            // The error text is the same for most causes; the cause tells them apart.
            ZLOG_DEBUG(k_target, "upstream exchange failed", log::kv("resolver", resolver.name),
                       log::kv("url", prepared.display), log::kv("cause", f.cause));
        }
        // Classified before kind may be rewritten below, so metrics still count a short try's
        // timeout as Timeout.
        outcome = failure_class(f);
        // Judged by the time the try was given, not the time it used. With a connect timeout of 2
        // s, a deadline 2 s after began is a full try and one 1.5 s after is not.
        const bool full_try = deadline >= began + http.options().connect_timeout;
        // ResolverHealth::record_failure marks a resolver down at once for other kinds, but for
        // Ordinary only after k_failures_to_down in a row.
        if (!full_try) f.kind = FailureKind::Ordinary;
        f.resolver = resolver.name;
        return f;
    }
    const unsigned code = response->status;
    // Redirects count as failures too: a 302 that reaches this point is not an answer.
    if (code < 200 || code > 299) {
        const std::string status = fmt::format("{} {}", code, reason_phrase(code));
        ZLOG_WARN(k_target, "upstream returned error status", log::kv("resolver", resolver.name),
                  log::kv("status", status));
        Failure f = Failure::bad_status(resolver.name, static_cast<std::uint16_t>(code), "status " + status);
        // The new Failure knows nothing of the requests already sent; without this the query's
        // request budget would miss them.
        f.requests = response->requests;
        outcome = metrics::Exchange::Status;
        return f;
    }
    ZLOG_DEBUG(k_target, "received upstream response", log::kv("resolver", resolver.name),
               log::kv("bytes", response->body.size()));
    outcome = metrics::Exchange::Answered;
    // The body is handed on unparsed; any 2xx status makes it an answer.
    return std::move(response->body);
}

}  // namespace

asio::awaitable<ForwardResult> DohResolver::exchange(ByteView query, Clock::time_point deadline,
                                                     unsigned max_requests) const {
    const auto count = [this](metrics::Exchange outcome, Clock::duration took) {
        // Tests whether index_ is set, not its value, so resolver 0 is counted as well.
        if (metrics_ != nullptr && index_) metrics_->upstream(*index_, outcome, took);
    };
    ZLOG_DEBUG(k_target, "forwarding query to upstream", log::kv("resolver", entry_.name),
               log::kv("url", prepared_.display));
    if (!prepared_.url) {
        // A resolver whose URL cannot be used: the builder error is its own cause.
        Failure f = prepared_.unusable;
        f.cause = f.message();
        ZLOG_DEBUG(k_target, "upstream exchange failed", log::kv("resolver", entry_.name),
                   log::kv("url", prepared_.display), log::kv("cause", f.cause));
        f.resolver = entry_.name;
        // Nothing was sent, so the time taken is zero.
        count(metrics::Exchange::Other, {});
        co_return f;
    }
    const Clock::time_point began = Clock::now();
    HttpResult response =
        co_await http_.post(*prepared_.url, query, k_dns_message, k_dns_message, deadline, max_requests);
    // Read before answer_of runs, which keeps logging out of the measured time.
    const Clock::time_point ended = Clock::now();
    // Only a placeholder: every path through answer_of assigns it before it is counted.
    metrics::Exchange outcome{};
    ForwardResult out = answer_of(entry_, prepared_, http_, deadline, began, std::move(response), outcome);
    count(outcome, ended - began);
    co_return out;
}

}  // namespace zelvane::upstream
