// The UDP side. One socket, registered in one worker's reactor (the
// receiver), with one receive loop. Each datagram is copied out and relayed on
// the next worker, so relays spread over every thread, and the reply is sent
// straight from the relay's thread with a non-blocking sendto() on the
// socket's descriptor: the kernel serialises concurrent sends on one UDP
// socket, and no second Asio object or epoll registration exists to contend.
// Only a send that would block is handed back to the receiver, which owns the
// Asio socket and waits for it to become writable.
//
// One descriptor with one reader is the point: several readers on duplicates
// of one socket all sit on that socket's wait queue, and every datagram wakes
// all of them under its lock.

#include "dns/listener.hpp"

#include "dns/relay.hpp"
#include "log.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace zelvane::dns::listener {

namespace {

using asio::ip::udp;

// The largest UDP payload: an EDNS query longer than 512 bytes must arrive whole.
constexpr std::size_t k_receive_buffer = 65'535;

// Datagrams read in one round and handed to one worker together.
constexpr std::size_t k_batch = 32;

struct UdpListenerState {
    UdpListenerState(udp::socket s, const upstream::UpstreamClient& c, std::size_t bound, Runtime& r)
        : socket{std::move(s)},
          fd{socket.native_handle()},
          receiver{socket.get_executor()},
          client{c},
          runtime{r},
          max_in_flight{std::max<std::size_t>(1, bound)},
          resume{receiver} {}

    // Receiver's thread only: the receive loop and sends that would block.
    udp::socket socket;
    // The same socket for direct sends from any thread; fixed for its lifetime.
    const int fd;
    const asio::any_io_executor receiver;
    // Used (const) from every worker: it holds only shared, thread-safe state.
    const upstream::UpstreamClient client;
    Runtime& runtime;
    const std::size_t max_in_flight;
    // Datagrams read and not yet answered (or given up on), on any thread.
    std::atomic<std::size_t> in_flight{0};
    // Receiver's thread only: armed while the loop waits for a free slot.
    asio::steady_timer resume;
    bool paused = false;
};

using State = std::shared_ptr<UdpListenerState>;

// Ends one datagram's share of the bound. The slot that takes the count below
// the bound is the one the receive loop may be waiting for, so only that one
// wakes it, on its own thread (the timer is not thread-safe).
void release_slot(const State& state) {
    if (state->in_flight.fetch_sub(1, std::memory_order_acq_rel) != state->max_in_flight) return;
    asio::post(state->receiver, [state] {
        if (state->paused) state->resume.cancel();
    });
}

// The fallback for a full send buffer: the receiver owns the Asio socket and
// waits there for it to become writable.
asio::awaitable<void> send_when_writable(State state, Bytes reply, udp::endpoint to) {
    auto [ec, sent] = co_await state->socket.async_send_to(asio::buffer(reply), to, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (ec) ZLOG_WARN(k_target, "UDP send error", log::kv("error", system_error_text(ec)));
    release_slot(state);
}

asio::awaitable<void> answer_datagram(State state, Bytes query, udp::endpoint from) {
    Relayed relayed = co_await relay_query(state->client, query);
    // RFC 1035 section 4.2.1 / RFC 6891 section 7: an answer larger than the
    // client accepts goes out truncated with TC set, so it retries over TCP.
    if (relayed.query && relayed.reply.size() > udp_reply_limit(*relayed.query)) {
        relayed.reply = truncated_reply(relayed.reply, *relayed.query);
    }
    ssize_t rc;
    do {
        rc = ::sendto(state->fd, relayed.reply.data(), relayed.reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      from.data(), static_cast<socklen_t>(from.size()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            asio::co_spawn(state->receiver, send_when_writable(state, std::move(relayed.reply), from),
                           asio::detached);
            co_return;
        }
        ZLOG_WARN(k_target, "UDP send error", log::kv("error", system_error_text(err)));
    }
    release_slot(state);
}

struct Datagram {
    Bytes query;
    udp::endpoint from;
};

// Hands a batch of datagrams to the next worker, where each is relayed by a
// task of its own. One post per batch, not per datagram: a post to an idle
// worker costs a wake-up of its thread (an epoll_ctl on its interrupter and a
// scheduler wake-up in the kernel), and at load that wake-up, not the receive,
// is what limits a single reader.
void dispatch(const State& state, std::vector<Datagram> batch) {
    auto worker = state->runtime.next_worker();
    asio::post(worker, [state, worker, batch = std::move(batch)]() mutable {
        for (auto& d : batch) {
            asio::co_spawn(worker, answer_datagram(state, std::move(d.query), d.from), asio::detached);
        }
    });
}

// Takes one received datagram into the batch: its own copy of the bytes, and
// its share of the bound.
void take(UdpListenerState& state, std::vector<Datagram>& batch, ByteView bytes, const udp::endpoint& from) {
    ZLOG_DEBUG(k_target, "received UDP DNS query", log::kv("from", net::to_string(from)),
               log::kv("bytes", bytes.size()));
    state.in_flight.fetch_add(1, std::memory_order_relaxed);
    batch.push_back(Datagram{Bytes(bytes.begin(), bytes.end()), from});
}

asio::awaitable<void> receive_loop(State state) {
    Bytes buffer(k_receive_buffer);
    udp::endpoint from;
    std::vector<Datagram> batch;
    for (;;) {
        if (state->in_flight.load(std::memory_order_acquire) >= state->max_in_flight) {
            // Leave further datagrams in the kernel queue until a relay ends.
            // release_slot posts its wake-up to this thread, so it runs either
            // before this check (which then passes) or after the wait is armed.
            state->paused = true;
            state->resume.expires_at(asio::steady_timer::time_point::max());
            co_await state->resume.async_wait(asio::as_tuple(asio::use_awaitable));
            state->paused = false;
            continue;
        }
        auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buffer), from,
                                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) {
            ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(ec)));
            continue;
        }
        batch.reserve(k_batch);
        take(*state, batch, ByteView{buffer}.first(n), from);
        // Whatever else is already queued joins the batch, up to its size
        // and the bound; the first receive that finds the queue empty (or
        // fails) ends it, and the next round's receive waits as usual.
        while (batch.size() < k_batch && state->in_flight.load(std::memory_order_acquire) < state->max_in_flight) {
            socklen_t len = static_cast<socklen_t>(from.capacity());
            const ssize_t got = ::recvfrom(state->fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &len);
            if (got < 0) {
                const int err = errno;
                if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                    ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(err)));
                }
                break;
            }
            from.resize(len);
            take(*state, batch, ByteView{buffer}.first(static_cast<std::size_t>(got)), from);
        }
        dispatch(state, std::move(batch));
        batch = {};
    }
}

}  // namespace

asio::awaitable<ListenerError> run_udp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options) {
    // The socket lives in one worker's reactor; that worker runs the receive loop.
    auto bound = co_await net::bind_udp(runtime.next_worker(), listen);
    if (!bound) co_return ListenerError{ListenerError::Kind::UdpBind, bound.error().message()};
    ZLOG_INFO(k_target, "UDP DNS listener started", log::kv("addr", listen));

    auto state = std::make_shared<UdpListenerState>(std::move(*bound), client, options.udp_max_in_flight, runtime);
    const auto receiver = state->receiver;
    asio::co_spawn(receiver, receive_loop(std::move(state)), asio::detached);

    // Serving goes on in the loop for as long as the runtime runs.
    asio::steady_timer forever{co_await asio::this_coro::executor, asio::steady_timer::time_point::max()};
    for (;;) co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvane::dns::listener
