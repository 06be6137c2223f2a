#include "routes/routes.hpp"

#include "core/base64.hpp"
#include "core/deadline.hpp"
#include "core/log.hpp"
#include "dns/message.hpp"
#include "forward/forward.hpp"
#include "forward/outage.hpp"
#include "http/form.hpp"

#include <string>
#include <utility>

namespace zelvane::routes {

namespace {

using Status = http::bhttp::status;

http::Response text(Status status, std::string_view body) {
    return http::make_response(status, http::k_text_plain, body);
}

http::Response dns_message(Bytes body) {
    return http::make_response(Status::ok, "application/dns-message", std::move(body));
}

void count(const AppState& state, metrics::Outcome outcome, metrics::Clock::time_point began,
           std::size_t route = metrics::k_route_default) {
    if (state.metrics) state.metrics->query(metrics::Front::Doh, outcome, metrics::Clock::now() - began, route);
}

// The events GET and POST log for the query they took from the request.
struct QueryEvents {
    std::string_view invalid;   // WARN: it does not decode
    std::string_view received;  // INFO: it does, with its name and type
};

// What both methods do once they hold the query's bytes: 400 when they do not
// decode, else the forwarded answer.
asio::awaitable<http::Response> answer_query(const AppState& state, const Bytes& query, QueryEvents events,
                                             const forward::Asker& from) {
    const auto began = metrics::Clock::now();
    auto parsed = dns::parse_dns_message(query);
    if (!parsed) {
        count(state, metrics::Outcome::Invalid, began);
        ZLOG_WARN(k_target, events.invalid, log::kv("error", parsed.error().message()));
        co_return text(Status::bad_request, "invalid DNS query");
    }
    if (ZLOG_ENABLED(log::Level::Info, k_target)) {
        const auto texts = dns::query_texts(*parsed);
        ZLOG_INFO(k_target, events.received, log::kv("query", texts.query), log::kv("qtype", texts.qtype));
    }
    const std::shared_ptr<const forward::Plan> plan = state.plan->hold();
    co_return co_await forward_and_respond(state, *plan, query, *parsed, began, from);
}

// The state with_state() points the request at, or a copy set by hand.
const AppState* state_of(const http::Request& req) {
    if (const auto* shared = std::any_cast<const AppState*>(&req.extension)) return *shared;
    return std::any_cast<AppState>(&req.extension);
}

// Unreachable when the service is assembled with with_state().
http::Response missing_state() {
    return text(Status::internal_server_error, "Missing request extension: zelvane::routes::AppState");
}

}  // namespace

http::Service with_state(AppState state, http::Service inner) {
    // A pointer fits std::any's inline storage: no allocation per request,
    // and no reference counts that every worker would bump on shared cache
    // lines. The service outlives the requests it serves.
    return [state = std::move(state), inner = std::move(inner)](http::Request& req) {
        req.extension = &state;
        return inner(req);
    };
}

asio::awaitable<http::Response> handle_doh_get(http::Request& req) {
    const auto* state = state_of(req);
    if (state == nullptr) co_return missing_state();

    // RFC 8484 section 4.1: the query is the base64url `dns` parameter.
    const std::string_view target{req.message.target().data(), req.message.target().size()};
    const auto pairs = http::form::parse(http::form::query_of(target));
    const std::string* dns_value = nullptr;
    for (const auto& [name, value] : pairs) {
        if (name != "dns") continue;
        if (dns_value != nullptr) {
            co_return text(Status::bad_request, "Failed to deserialize query string: duplicate field `dns`");
        }
        dns_value = &value;
    }
    if (dns_value == nullptr) {
        co_return text(Status::bad_request, "Failed to deserialize query string: missing field `dns`");
    }

    auto decoded = base64::decode_url_nopad(*dns_value);
    if (!decoded) {
        ZLOG_WARN(k_target, "invalid base64url in dns query param", log::kv("error", decoded.error().message()));
        co_return text(Status::bad_request, "invalid base64url dns param");
    }
    const Bytes query = std::move(*decoded);
    co_return co_await answer_query(
        *state, query, {.invalid = "invalid DNS query from base64 param", .received = "received DoH GET query"},
        forward::Asker{req.peer.address(), cache::client_tag(req.peer.address())});
}

asio::awaitable<http::Response> handle_doh_post(http::Request& req) {
    const auto* state = state_of(req);
    if (state == nullptr) co_return missing_state();

    switch (req.body_status) {
        case http::BodyStatus::Complete: break;
        case http::BodyStatus::TooLarge:
            co_return text(Status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
        case http::BodyStatus::Failed:
            co_return text(Status::bad_request, "Failed to buffer the request body: " + req.body_error);
    }

    // The body is already a byte buffer of its own: it becomes the query
    // without a copy, and goes upstream as it came.
    const Bytes query = std::move(req.message.body());
    co_return co_await answer_query(*state, query,
                                    {.invalid = "invalid DNS query received", .received = "received DoH POST query"},
                                    forward::Asker{req.peer.address(), cache::client_tag(req.peer.address())});
}

asio::awaitable<http::Response> forward_and_respond(const AppState& state, const forward::Plan& plan, ByteView query,
                                                    const dns::MessageView& parsed, metrics::Clock::time_point began,
                                                    const forward::Asker& from) {
    auto forwarded =
        co_await forward::route_and_forward(plan.upstream, plan.router.get(), query, parsed, plan.cache, from);
    count(state, forward::outcome_of(forwarded), began, forwarded.route);
    auto& reply = forwarded.reply;
    using Source = forward::Forwarded::Source;
    if (forwarded.source != Source::Upstream && reply) {
        if (forwarded.source == Source::Cache && ZLOG_ENABLED(log::Level::Info, k_target)) {
            const auto texts = dns::query_texts(parsed);
            ZLOG_INFO(k_target, "DNS query answered from cache", log::kv("query", texts.query),
                      log::kv("qtype", texts.qtype), log::kv("bytes", reply->size()), log::kv("age", forwarded.age));
        } else if (forwarded.source == Source::Stale && ZLOG_ENABLED(log::Level::Warn, k_target)) {
            const auto texts = dns::query_texts(parsed);
            ZLOG_WARN(k_target, "answered with a stale entry", log::kv("query", texts.query),
                      log::kv("qtype", texts.qtype),
                      log::kv("expired_for", duration_text(std::chrono::seconds{forwarded.expired_for})),
                      log::kv("error", forwarded.failure ? forwarded.failure->message() : std::string{}));
        }
        co_return dns_message(std::move(*reply));
    }
    if (!forwarded.failure) {
        ZLOG_INFO(k_target, "forwarding upstream response", log::kv("bytes", reply->size()));
        // The answer buffer becomes the body as it is: no parse, no copy.
        co_return dns_message(std::move(*reply));
    }
    if (forward::all_down(forwarded) && !forward::outage_count(metrics::Front::Doh).note()) {
        // Summed up by the outage's summary lines (forward/outage.hpp).
        ZLOG_DEBUG(k_target, "upstream forward failed, returning SERVFAIL",
                   log::kv("error", forwarded.failure->message()));
    } else {
        ZLOG_ERROR(k_target, "upstream forward failed, returning SERVFAIL",
                   log::kv("error", forwarded.failure->message()));
    }
    if (!reply) {
        ZLOG_ERROR(k_target, "failed to build SERVFAIL response", log::kv("error", reply.error().message()));
        co_return text(Status::internal_server_error, "internal error");
    }
    co_return dns_message(std::move(*reply));
}

}  // namespace zelvane::routes
