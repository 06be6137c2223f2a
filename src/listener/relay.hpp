// The relay as the listeners use it, in two steps around the upstream
// exchange, which each front's own task awaits (`client.forward(query)`):
// a query in flight then holds one coroutine frame of ours, its task, rather
// than one per layer. The decoded query stays with the caller, which needs it
// to fit the reply to the client's payload size (UDP) or to replace an
// unframable answer (TCP).
#pragma once

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "dns/message.hpp"
#include "net/bind.hpp"
#include "upstream/doh_client.hpp"

#include <optional>
#include <string_view>

namespace zelvane::dns::listener {

namespace asio = boost::asio;

inline constexpr std::string_view k_target = "zelvane::dns::listener";

// The query decoded (borrowing its bytes), or nullopt when it is malformed;
// that is logged, and its reply is dns::minimal_servfail().
std::optional<dns::MessageView> decode_query(ByteView query);

// The reply to `query` from what the upstream gave: its answer unchanged, or
// the query's SERVFAIL. Logs the outcome.
Bytes relay_reply(upstream::ForwardResult answer, const dns::MessageView& query);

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
