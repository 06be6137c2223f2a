// The relay as the listeners use it: besides the reply, it hands back the
// decoded query, which the UDP side needs to fit the reply to the client's
// payload size and the TCP side to replace an unframable answer.
#pragma once

#include "cache/cache.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "dns/message.hpp"
#include "forward/forward.hpp"
#include "metrics/metrics.hpp"
#include "net/bind.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace zelvane::dns::listener {

namespace asio = boost::asio;

inline constexpr std::string_view k_target = "zelvane::dns::listener";

struct Relayed {
    Bytes reply;
    // The decoded query (borrowing the query bytes); nullopt when malformed.
    std::optional<dns::MessageView> query;
    // What became of the query, for the metrics, and the route it took.
    metrics::Outcome outcome = metrics::Outcome::Answered;
    std::size_t route = metrics::k_route_default;
};

// Counts one query of `front` that arrived at `began` (nothing without metrics).
inline void count_query(metrics::Metrics* metrics, metrics::Front front, metrics::Outcome outcome,
                        metrics::Clock::time_point began, std::size_t route = metrics::k_route_default) {
    if (metrics) metrics->query(front, outcome, metrics::Clock::now() - began, route);
}

// Checks, logs, routes (with `router`) and forwards one query from `from`
// that came to `front`; always gives a reply (the upstream answer unchanged,
// a route's own answer, or a SERVFAIL; with `cache`, possibly a kept answer).
asio::awaitable<Relayed> relay_dns_query(metrics::Front front, const upstream::UpstreamClient& client, ByteView query,
                                         const std::shared_ptr<cache::Cache>& cache = nullptr,
                                         const forward::Asker& from = {}, const forward::Router* router = nullptr);

// The reply from the cache alone, without waiting, logged as relay_dns_query
// logs a hit; nullopt when the query has no fresh answer there (or does not
// decode), and it then takes relay_dns_query. A prefetch starts on `executor`.
std::optional<Relayed> relay_from_cache(const upstream::UpstreamClient& client, ByteView query,
                                        const std::shared_ptr<cache::Cache>& cache,
                                        const asio::any_io_executor& executor, const forward::Router* router = nullptr,
                                        const asio::ip::address& from = {});

// QR (RFC 1035 section 4.1.1, the top bit of the third byte) marks a response.
// A plain DNS front end never answers or forwards one: answering responses is
// what lets one spoofed datagram bounce between two servers for ever. A
// message too short for a header still counts as a response once it has the
// QR bit; one of 0 to 2 bytes has no QR bit and gets the fixed SERVFAIL. That
// can no longer loop: every reply we send has QR=1 (the SERVFAILs we build,
// the truncated replies, and any upstream answer that is a DNS response), so
// a server like us that receives it drops it here.
inline bool is_response(ByteView message) { return message.size() > 2 && (message[2] & 0x80) != 0; }

// The DEBUG event for a dropped response: the sender and the message's size.
template <typename Endpoint>
void log_response_dropped(const Endpoint& from, std::size_t bytes) {
    ZLOG_DEBUG(k_target, "dropped incoming DNS response (QR=1)", log::kv("from", net::to_string(from)),
               log::kv("bytes", bytes));
}

}  // namespace zelvane::dns::listener
