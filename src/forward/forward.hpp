// The step both front ends share once a query has decoded: forward its bytes
// upstream unchanged, or, when the upstream gives no answer, answer with the
// query's SERVFAIL. It logs nothing: each front end logs its own events, under
// its own target, from what comes back. Safe from any thread, as the client is.
#pragma once

#include "core/bytes.hpp"
#include "dns/wire.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace zelvane::forward {

namespace asio = boost::asio;

struct Forwarded {
    // The upstream's answer as it came, or the SERVFAIL of the query; an
    // error only when that SERVFAIL would not fit a message.
    dns::DnsResult<Bytes> reply;
    // Why the upstream gave no answer; unset when `reply` is its answer.
    std::optional<upstream::UpstreamError> failure;
};

// `parsed` is `query` decoded (it borrows it); both must stay alive until this
// completes.
asio::awaitable<Forwarded> forward_or_servfail(const upstream::UpstreamClient& client, ByteView query,
                                               const dns::MessageView& parsed);

}  // namespace zelvane::forward
