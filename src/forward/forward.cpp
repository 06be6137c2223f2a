#include "forward/forward.hpp"

#include "dns/message.hpp"

namespace zelvane::forward {

asio::awaitable<Forwarded> forward_or_servfail(const upstream::UpstreamClient& client, ByteView query,
                                               const dns::MessageView& parsed) {
    // The bytes as the client sent them, never a re-encoding.
    auto answer = co_await client.forward(query);
    if (answer) co_return Forwarded{.reply = std::move(*answer), .failure = std::nullopt};
    co_return Forwarded{.reply = dns::build_servfail(parsed), .failure = std::move(answer).error()};
}

}  // namespace zelvane::forward
