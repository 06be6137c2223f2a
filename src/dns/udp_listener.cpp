// The UDP side. One socket is bound; each worker thread gets its own Asio
// socket on a dup() of it, with its own receive loop and its own relay tasks.
// Nothing is shared between threads but the kernel socket (which hands each
// datagram to exactly one reader) and the upstream client.

#include "dns/listener.hpp"

#include "dns/relay.hpp"
#include "log.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace zelvane::dns::listener {

namespace {

using asio::ip::udp;

// The largest UDP payload: an EDNS query longer than 512 bytes must arrive whole.
constexpr std::size_t k_receive_buffer = 65'535;

// One worker's share of the listener; touched only from that worker's thread.
struct UdpLoop {
    UdpLoop(udp::socket s, upstream::UpstreamClient c, std::size_t bound)
        : socket{std::move(s)}, client{std::move(c)}, max_in_flight{bound}, resume{socket.get_executor()} {}

    udp::socket socket;
    upstream::UpstreamClient client;
    std::size_t max_in_flight;
    std::size_t in_flight = 0;
    // Armed while the loop waits for a free slot; a finishing relay cancels it.
    asio::steady_timer resume;
    bool paused = false;
};

asio::awaitable<void> answer_datagram(std::shared_ptr<UdpLoop> loop, Bytes query, udp::endpoint from) {
    Relayed relayed = co_await relay_query(loop->client, query);
    // RFC 1035 section 4.2.1 / RFC 6891 section 7: an answer larger than the
    // client accepts goes out truncated with TC set, so it retries over TCP.
    if (relayed.query && relayed.reply.size() > udp_reply_limit(*relayed.query)) {
        relayed.reply = truncated_reply(relayed.reply, *relayed.query);
    }
    auto [ec, sent] = co_await loop->socket.async_send_to(asio::buffer(relayed.reply), from,
                                                          asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (ec) ZLOG_WARN(k_target, "UDP send error", log::kv("error", system_error_text(ec)));
    --loop->in_flight;
    if (loop->paused) loop->resume.cancel();
}

asio::awaitable<void> receive_loop(std::shared_ptr<UdpLoop> loop) {
    Bytes buffer(k_receive_buffer);
    udp::endpoint from;
    const auto ex = loop->socket.get_executor();
    for (;;) {
        if (loop->in_flight >= loop->max_in_flight) {
            // Leave further datagrams in the kernel queue until a relay ends.
            loop->paused = true;
            loop->resume.expires_at(asio::steady_timer::time_point::max());
            co_await loop->resume.async_wait(asio::as_tuple(asio::use_awaitable));
            loop->paused = false;
            continue;
        }
        auto [ec, n] = co_await loop->socket.async_receive_from(asio::buffer(buffer), from,
                                                                asio::as_tuple(asio::use_awaitable));
        if (ec) {
            ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(ec)));
            continue;
        }
        ZLOG_DEBUG(k_target, "received UDP DNS query", log::kv("from", net::to_string(from)), log::kv("bytes", n));
        ++loop->in_flight;
        const auto first = buffer.begin();
        asio::co_spawn(ex, answer_datagram(loop, Bytes(first, first + static_cast<std::ptrdiff_t>(n)), from),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<ListenerError> run_udp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    auto bound = co_await net::bind_udp(ex, listen);
    if (!bound) co_return ListenerError{ListenerError::Kind::UdpBind, bound.error().message()};
    ZLOG_INFO(k_target, "UDP DNS listener started", log::kv("addr", listen));

    const std::size_t workers = runtime.worker_count();
    const std::size_t share = std::max<std::size_t>(1, (options.udp_max_in_flight + workers - 1) / workers);
    const auto protocol = bound->local_endpoint().protocol();
    for (std::size_t i = 0; i < workers; ++i) {
        // The last worker takes the bound descriptor itself, so at least one
        // loop runs even if every dup() fails.
        int fd = -1;
        if (i + 1 == workers) {
            boost::system::error_code ec;
            fd = bound->release(ec);
            if (ec) {
                ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(ec)));
                continue;
            }
        } else {
            fd = ::fcntl(bound->native_handle(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(errno)));
                continue;
            }
        }
        udp::socket socket{runtime.worker(i)};
        boost::system::error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(ec)));
            continue;
        }
        auto loop = std::make_shared<UdpLoop>(std::move(socket), client, share);
        asio::co_spawn(runtime.worker(i), receive_loop(std::move(loop)), asio::detached);
    }

    // Serving goes on in the loops for as long as the runtime runs.
    asio::steady_timer forever{ex, asio::steady_timer::time_point::max()};
    for (;;) co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvane::dns::listener
