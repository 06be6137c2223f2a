// The relay as the listeners use it: besides the reply, it hands back the
// decoded query, which the UDP side needs to fit the reply to the client's
// payload size and the TCP side to replace an unframable answer.
#pragma once

#include "bytes.hpp"
#include "dns/message.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace zelvane::dns::listener {

namespace asio = boost::asio;

inline constexpr std::string_view k_target = "zelvane::dns::listener";

struct Relayed {
    Bytes reply;
    // The decoded query (borrowing the query bytes); nullopt when malformed.
    std::optional<Message> query;
};

asio::awaitable<Relayed> relay_query(const upstream::UpstreamClient& client, ByteView query);

}  // namespace zelvane::dns::listener
