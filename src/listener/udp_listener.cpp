// The UDP side. One socket, registered in one worker's reactor (the
// receiver), with one receive loop. Each batch of datagrams read together is
// copied out into one buffer and relayed on one worker (one task per
// datagram; the cache's hits are answered there at once, without one): the
// receiver itself while it has little in flight, other workers as the load
// grows (pick_worker). The reply is sent straight from the relay's thread
// with a non-blocking sendto() on the socket's descriptor: the kernel
// serialises concurrent sends on one UDP socket, and no second Asio object
// or epoll registration exists to contend. Only a send that would block is
// handed back to the receiver, which owns the Asio socket and waits for it
// to become writable.
//
// One descriptor with one reader is the point: several readers on duplicates
// of one socket all sit on that socket's wait queue, and every datagram wakes
// all of them under its lock.

#include "listener/listener.hpp"

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "listener/relay.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace zelvane::dns::listener {

namespace {

// Socket receive queue asked for: room for some ten thousand typical queries.
constexpr int k_receive_queue_bytes = 4 * 1024 * 1024;

using asio::ip::udp;

// The largest UDP payload: an EDNS query longer than 512 bytes must arrive whole.
constexpr std::size_t k_receive_buffer = 65'535;

// Datagrams read in one round and handed to one worker together.
constexpr std::size_t k_batch = 32;

// A worker takes a batch while that leaves it with at most this many
// datagrams in flight; beyond, it is busy and the batch goes to another.
// Within it, the worker's relays leave in few writes of its upstream
// connection and its thread is awake for them anyway, and a few queries'
// work does not keep it from its other tasks (the receive loop, on the
// receiver) for long.
constexpr std::size_t k_busy_worker = 16;

// One worker's count of datagrams in flight, alone on its cache line: every
// worker writes its own as its relays end and the receiver reads them all for
// each batch, so neighbours sharing a line would bounce it between them.
struct alignas(64) WorkerLoad {
    std::atomic<std::size_t> in_flight{0};
};

struct UdpListenerState {
    UdpListenerState(udp::socket s, const ListenerOptions& options, Runtime& r)
        : socket{std::move(s)},
          fd{socket.native_handle()},
          receiver{socket.get_executor()},
          plan{options.plan},
          runtime{r},
          max_in_flight{std::max<std::size_t>(1, options.udp_max_in_flight)},
          gauge{options.gauge},
          gate{options.gate},
          metrics{options.metrics},
          on_worker(r.worker_count()),
          resume{receiver} {}

    // Receiver's thread only: the receive loop and sends that would block.
    udp::socket socket;
    // The same socket for direct sends from any thread; fixed for its lifetime.
    const int fd;
    const asio::any_io_executor receiver;
    // What each query is served with, read on the worker that relays it.
    const std::shared_ptr<forward::CurrentPlan> plan;
    Runtime& runtime;
    const std::size_t max_in_flight;
    const std::shared_ptr<QueryGauge> gauge;
    const std::shared_ptr<access::Gate> gate;
    metrics::Metrics* const metrics;
    // Datagrams read and not yet answered (or given up on), on any thread.
    std::atomic<std::size_t> in_flight{0};
    // The same by the worker that relays them (its index in the runtime).
    std::vector<WorkerLoad> on_worker;
    // Receiver's thread only: its own worker index, and where round robin
    // goes next once every worker is busy.
    std::size_t receiver_index = 0;
    std::size_t next_spread = 0;
    // Receiver's thread only: what the loop waits on for a free slot.
    Event resume;
    bool paused = false;
};

using State = std::shared_ptr<UdpListenerState>;

// Ends one datagram's share of the bound, and of the load of `worker`, which
// relayed it. The slot that takes the count below the bound is the one the
// receive loop may be waiting for, so only that one wakes it, on its own
// thread (the event is not thread-safe).
void release_slot(const State& state, std::size_t worker) {
    state->on_worker[worker].in_flight.fetch_sub(1, std::memory_order_relaxed);
    if (state->in_flight.fetch_sub(1, std::memory_order_acq_rel) != state->max_in_flight) return;
    asio::post(state->receiver, [state] {
        if (state->paused) state->resume.notify();
    });
}

// The fallback for a full send buffer: the receiver owns the Asio socket and
// waits there for it to become writable.
asio::awaitable<void> send_when_writable(State state, std::size_t worker, Bytes reply, udp::endpoint to) {
    auto [ec, sent] =
        co_await state->socket.async_send_to(asio::buffer(reply), to, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (ec) ZLOG_WARN(k_target, "UDP send error", log::kv("error", system_error_text(ec)));
    release_slot(state, worker);
}

// The completion of a task that holds an in-flight slot. Ending by an
// exception is a bug, not an input: it is logged, and the slot is freed so
// the bound does not shrink for good.
struct ReleaseOnFailure {
    State state;
    std::size_t worker;
    void operator()(std::exception_ptr e) const {
        if (!e) return;
        log_task_failure(k_target, "UDP relay", e);
        release_slot(state, worker);
    }
};

// RFC 1035 section 4.2.1 / RFC 6891 section 7: an answer larger than the
// client accepts goes out truncated with TC set, so it retries over TCP.
void fit_to_client(Relayed& relayed) {
    if (relayed.query && relayed.reply.size() > dns::udp_reply_limit(*relayed.query)) {
        relayed.reply = dns::truncated_reply(relayed.reply, *relayed.query);
    }
}

// Runs on `worker`. `received`: when the receive loop read it, for its answer time.
asio::awaitable<void> answer_datagram(State state, std::size_t worker, Bytes query, udp::endpoint from,
                                      metrics::Clock::time_point received) {
    const QueryGauge::Hold counted{state->gauge.get()};
    const std::shared_ptr<const forward::Plan> plan = state->plan->hold();
    Relayed relayed =
        co_await relay_dns_query(metrics::Front::Udp, plan->upstream, query, plan->cache,
                                 forward::Asker{from.address(), cache::client_tag(from.address())}, plan->router.get());
    fit_to_client(relayed);
    count_query(state->metrics, metrics::Front::Udp, relayed.outcome, received, relayed.route);
    ssize_t rc;
    do {
        rc = ::sendto(state->fd, relayed.reply.data(), relayed.reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL, from.data(),
                      static_cast<socklen_t>(from.size()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            asio::co_spawn(state->receiver, send_when_writable(state, worker, std::move(relayed.reply), from),
                           ReleaseOnFailure{state, worker});
            co_return;
        }
        ZLOG_WARN(k_target, "UDP send error", log::kv("error", system_error_text(err)));
    }
    release_slot(state, worker);
}

// A reply on its way out.
struct Datagram {
    Bytes reply;
    udp::endpoint from;
};

// The datagrams of one read, their bytes back to back in one buffer. The
// receiver allocates once a batch and the worker that relays it frees once:
// a block freed on another thread than the one that allocated it goes back,
// past that thread's small cache, under the allocating arena's lock, and a
// block per datagram had every worker contending for the receiver's arena. The
// worker copies a query that goes upstream into memory of its own; a cache
// hit is answered from the batch without a copy.
struct Batch {
    struct Item {
        std::size_t offset;
        std::size_t size;
        udp::endpoint from;
    };
    Bytes bytes;
    std::vector<Item> items;
    metrics::Clock::time_point received;

    ByteView query(const Item& item) const { return {bytes.data() + item.offset, item.size}; }
};

// The reply to `query` when the cache has a fresh answer, fitted to the
// client; nullopt sends it the way of answer_datagram. It runs outside any
// task, so a failure (a bug, or no memory) is caught here and the query
// takes the ordinary way, whose task has its own guard.
std::optional<Relayed> reply_from_cache(const forward::Plan& plan, ByteView query, const udp::endpoint& from,
                                        const asio::any_io_executor& worker) {
    try {
        auto relayed = relay_from_cache(plan.upstream, query, plan.cache, worker, plan.router.get(), from.address());
        if (!relayed) return std::nullopt;
        fit_to_client(*relayed);
        return relayed;
    } catch (...) {
        log_task_failure(k_target, "UDP cache answer", std::current_exception());
        return std::nullopt;
    }
}

// Sends replies in as few sendmmsg() calls as the kernel takes them; one
// that would block waits on the receiver like any other reply.
void send_replies(const State& state, std::size_t worker, std::vector<Datagram> replies) {
    constexpr std::size_t k_most = 64;
    std::array<mmsghdr, k_most> headers{};
    std::array<iovec, k_most> iov{};
    std::size_t next = 0;
    while (next < replies.size()) {
        const std::size_t count = std::min(k_most, replies.size() - next);
        for (std::size_t i = 0; i < count; ++i) {
            Datagram& r = replies[next + i];
            iov[i] = {r.reply.data(), r.reply.size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = r.from.data();
            headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(r.from.size());
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        int n;
        do {
            n = ::sendmmsg(state->fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            for (int i = 0; i < n; ++i) release_slot(state, worker);
            next += static_cast<std::size_t>(n);
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            for (; next < replies.size(); ++next) {
                asio::co_spawn(state->receiver,
                               send_when_writable(state, worker, std::move(replies[next].reply), replies[next].from),
                               ReleaseOnFailure{state, worker});
            }
            return;
        }
        // The first of them failed; the others get their own try.
        ZLOG_WARN(k_target, "UDP send error", log::kv("error", system_error_text(err)));
        release_slot(state, worker);
        ++next;
    }
}

// Where a batch of `size` datagrams is relayed: on the receiver itself while
// it has room (k_busy_worker), for its relays then cost no other thread a
// wake-up; else on the first worker after it with room, so that a middling
// load keeps to a few threads and their upstream connections, whose writes
// and reads then each carry several queries; round robin once none has room,
// which spreads a heavy load over all of them as evenly as it comes.
//
// Round robin passes the receiver over when there are others: a reader busy
// with relays is not reading, and a burst beyond the socket's receive queue
// (k_receive_queue_bytes, or less where net.core.rmem_max caps it) is lost.
std::size_t pick_worker(UdpListenerState& state, std::size_t size) {
    const std::size_t workers = state.on_worker.size();
    for (std::size_t k = 0; k < workers; ++k) {
        const std::size_t w = (state.receiver_index + k) % workers;
        if (state.on_worker[w].in_flight.load(std::memory_order_relaxed) + size <= k_busy_worker) return w;
    }
    std::size_t w = state.next_spread++ % workers;
    if (w == state.receiver_index && workers > 1) w = state.next_spread++ % workers;
    return w;
}

// Has the batch relayed on `worker`, each datagram by a task of its own but
// for the cache's hits, answered at once and sent together by sendmmsg().
// Another worker gets one post for the whole batch, not one per datagram: a
// post to an idle worker costs a wake-up of its thread (an epoll_ctl on its
// interrupter and a scheduler wake-up in the kernel), and at load that
// wake-up, not the receive, is what limits a single reader. On the receiver
// the tasks start at once, up to their first wait.
void dispatch(const State& state, std::size_t worker, Batch batch) {
    state->on_worker[worker].in_flight.fetch_add(batch.items.size(), std::memory_order_relaxed);
    const auto relay_all = [state, worker](const Batch& datagrams) {
        const auto ex = state->runtime.worker(worker).get_executor();
        const forward::Plan& plan = state->plan->current();
        std::vector<Datagram> hits;
        if (plan.cache) hits.reserve(datagrams.items.size());
        for (const auto& d : datagrams.items) {
            const ByteView query = datagrams.query(d);
            if (auto reply = reply_from_cache(plan, query, d.from, ex)) {
                count_query(state->metrics, metrics::Front::Udp, reply->outcome, datagrams.received, reply->route);
                hits.push_back(Datagram{std::move(reply->reply), d.from});
                continue;
            }
            asio::co_spawn(
                ex, answer_datagram(state, worker, Bytes(query.begin(), query.end()), d.from, datagrams.received),
                ReleaseOnFailure{state, worker});
        }
        if (!hits.empty()) send_replies(state, worker, std::move(hits));
    };
    if (worker == state->receiver_index) {
        relay_all(batch);
        return;
    }
    asio::post(state->runtime.worker(worker), [relay_all, batch = std::move(batch)] { relay_all(batch); });
}

// Receive slots for one recvmmsg() call: a 65,535-byte buffer each, so any
// datagram arrives whole. Allocated once and not zero-filled: only the pages
// that datagrams reach are ever touched.
class ReceiveSlots {
public:
    ReceiveSlots() : buffers_{std::make_unique_for_overwrite<std::uint8_t[]>(k_batch * k_receive_buffer)} {}

    // Up to `count` datagrams already queued on `fd`, without waiting: their
    // number, or -1 with errno set (EAGAIN when the queue is empty).
    int receive(int fd, std::size_t count) {
        count = std::min(count, k_batch);
        for (std::size_t i = 0; i < count; ++i) {
            iov_[i] = {buffers_.get() + i * k_receive_buffer, k_receive_buffer};
            headers_[i] = {};
            headers_[i].msg_hdr.msg_name = &addrs_[i];
            headers_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        int n;
        do {
            n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    ByteView bytes(std::size_t i) const { return {buffers_.get() + i * k_receive_buffer, headers_[i].msg_len}; }

    // The bytes of the first `count` datagrams together.
    std::size_t total_bytes(std::size_t count) const {
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += headers_[i].msg_len;
        return total;
    }

    udp::endpoint sender(std::size_t i) const {
        udp::endpoint from;
        const auto len = std::min<std::size_t>(headers_[i].msg_hdr.msg_namelen, from.capacity());
        std::memcpy(from.data(), &addrs_[i], len);
        from.resize(len);
        return from;
    }

private:
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<mmsghdr, k_batch> headers_{};
    std::array<iovec, k_batch> iov_{};
    std::array<sockaddr_storage, k_batch> addrs_{};
};

// One reader for the socket. It reads whatever is queued in one recvmmsg()
// (up to a batch, and never past the bound), hands the batch to a worker and
// reads again; it waits for readiness only once the queue is empty. The
// drain rate matters more than anything else here: the default receive
// buffer holds a few hundred small datagrams, and a client that sends a
// burst faster than one reader takes them out loses the rest in the kernel.
asio::awaitable<void> receive_loop(State state) {
    ReceiveSlots slots;
    state->receiver_index = this_worker_index();
    for (;;) {
        const std::size_t in_flight = state->in_flight.load(std::memory_order_acquire);
        if (in_flight >= state->max_in_flight) {
            // Leave further datagrams in the kernel queue until a relay ends.
            // release_slot posts its wake-up to this thread, so it runs either
            // before this check (which then passes) or after the wait is armed.
            state->paused = true;
            co_await state->resume.wait();
            state->paused = false;
            continue;
        }
        const int n = slots.receive(state->fd, state->max_in_flight - in_flight);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // The socket's registration is edge-triggered; waiting only
                // after the queue was found empty loses no wake-up.
                auto [ec] =
                    co_await state->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
                if (ec) ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(ec)));
                continue;
            }
            ZLOG_WARN(k_target, "UDP recv error", log::kv("error", system_error_text(err)));
            continue;
        }
        const auto count = static_cast<std::size_t>(n);
        const auto& rate_limit = state->plan->current().rate_limit;
        Batch batch;
        batch.received = metrics::Clock::now();  // one clock read a batch
        batch.items.reserve(count);
        batch.bytes.reserve(slots.total_bytes(count));
        for (std::size_t i = 0; i < count; ++i) {
            const ByteView bytes = slots.bytes(i);
            const udp::endpoint from = slots.sender(i);
            // Dropped without a word to the sender: an answer would make us a
            // reflector for whoever forged that source.
            if (!access::admitted(state->gate, from.address(), access::Front::Udp)) continue;
            if (is_response(bytes)) {
                log_response_dropped(from, bytes.size());
                if (state->metrics) state->metrics->query(metrics::Front::Udp, metrics::Outcome::Dropped);
                continue;
            }
            // Over its rate, dropped too: a REFUSED would still reflect
            // traffic onto a forged source. Cache hits count against the
            // rate like the rest.
            if (!ratelimit::within_rate(rate_limit, from.address(), access::Front::Udp, batch.received)) {
                if (state->metrics) state->metrics->query(metrics::Front::Udp, metrics::Outcome::Ratelimited);
                continue;
            }
            batch.items.push_back(Batch::Item{batch.bytes.size(), bytes.size(), from});
            batch.bytes.insert(batch.bytes.end(), bytes.begin(), bytes.end());
            ZLOG_DEBUG(k_target, "received UDP DNS query", log::kv("from", net::to_string(from)),
                       log::kv("bytes", bytes.size()));
        }
        if (batch.items.empty()) continue;
        state->in_flight.fetch_add(batch.items.size(), std::memory_order_relaxed);
        const std::size_t worker = pick_worker(*state, batch.items.size());
        dispatch(state, worker, std::move(batch));
        // Relays kept here go on (their upstream writes are posted) before
        // the next read, which would otherwise come first while datagrams
        // keep arriving.
        if (worker == state->receiver_index) co_await asio::post(state->receiver, asio::use_awaitable);
    }
}

// Starts the receive loop, and starts it again should it end by an exception
// (a bug): it holds nothing that a fresh start would duplicate, and without it
// the socket would stay bound and unread.
void start_receiving(const State& state) {
    const auto receiver = state->receiver;
    asio::co_spawn(receiver, receive_loop(state), [state](std::exception_ptr e) {
        if (!e) return;
        log_task_failure(k_target, "UDP receive loop", e);
        state->paused = false;
        start_receiving(state);
    });
}

}  // namespace

asio::awaitable<ListenerError> run_udp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options) {
    with_plan(options, client);
    // The socket lives in one worker's reactor; that worker runs the receive loop.
    auto bound = co_await net::bind_udp(runtime.next_worker(), listen);
    if (!bound) {
        ListenerError error{ListenerError::Kind::UdpBind, bound.error().message()};
        if (options.bind_report) options.bind_report->add(bind_status(error, listen));
        co_return error;
    }
    ZLOG_INFO(k_target, "UDP DNS listener started", log::kv("addr", listen));
    if (options.bind_report) options.bind_report->add({});

    // The kernel queue is what absorbs a burst while the reader is paused at
    // the in-flight bound; the default (about 200 KiB, a few hundred small
    // datagrams) drops queries under ordinary load. Set after the bind, so
    // bind conflicts behave exactly as without it; the kernel caps the value
    // at net.core.rmem_max, and a refusal leaves the default in place.
    boost::system::error_code ignored;
    bound->set_option(asio::socket_base::receive_buffer_size{k_receive_queue_bytes}, ignored);

    auto state = std::make_shared<UdpListenerState>(std::move(*bound), options, runtime);
    if (options.metrics) {
        options.metrics->watch_udp_in_flight([state] { return state->in_flight.load(std::memory_order_relaxed); });
    }
    start_receiving(state);

    // Serving goes on in the loop for as long as the runtime runs.
    Event forever{co_await asio::this_coro::executor};
    for (;;) co_await forever.wait();
}

}  // namespace zelvane::dns::listener
