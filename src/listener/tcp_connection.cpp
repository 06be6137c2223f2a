// One TCP DNS connection, served as RFC 7766 asks (sections 6.2.1.1 and 7):
// many length-prefixed queries per connection, pipelined, each relayed at
// once by a task of its own (a cache hit is answered without one), each
// answer written as soon as it is ready.
//
// Everything of one connection runs on the worker that owns its socket, so
// the state below needs no locks. The reader frames queries out of the byte
// stream; the writer sends the queue of finished answers in completion order,
// each framed and whole, with at most one write in progress. The socket is
// driven non-blocking by hand (try, then wait for readiness): an answer is
// written straight from the task that produced it, and the read buffer is
// allocated only once bytes arrive, from a small size upward.
//
// The same handler serves DNS over TLS (RFC 7858): the transport is then the
// TLS session over the socket, tried and waited for the same way, in the
// direction TLS asks for.

#include "listener/listener.hpp"

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "listener/relay.hpp"
#include "net/bind.hpp"
#include "tls/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>

namespace zelvane::dns::listener {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The 2-byte length prefix of RFC 1035 section 4.2.2 caps a message here.
constexpr std::size_t k_max_tcp_message = 65'535;
// First allocation of the read buffer: a few typical queries. It grows (by
// doubling, up to the frame being read) only while bytes keep arriving, so
// a prefix announcing 65,535 bytes and then silence costs this much.
constexpr std::size_t k_initial_read_buffer = 1024;
// A buffer grown past this for one long query is given back once drained.
constexpr std::size_t k_kept_read_buffer = 4096;
// Answers gathered into one write (two buffers each: prefix and message).
constexpr std::size_t k_max_gather = 32;
// Answers waiting for the client, with each query still in the relay counted
// as the longest answer it could bring: a query is taken only while that
// answer would still fit, so what waits never exceeds this; the reader takes
// no more until the client reads (or the write deadline closes it).
constexpr std::size_t k_answer_budget = 1'048'576;

const auto k_token = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
    std::array<std::uint8_t, 2> prefix;
    Bytes message;
};

// The two transports, with the operations the handler uses.
struct PlainTransport {
    static constexpr bool k_tls = false;
    explicit PlainTransport(tcp::socket s) : socket{std::move(s)} {}
    std::size_t read_some(asio::mutable_buffer b, boost::system::error_code& ec) { return socket.read_some(b, ec); }
    std::size_t write_some(std::span<const asio::const_buffer> b, boost::system::error_code& ec) {
        return socket.write_some(b, ec);
    }
    tcp::socket::wait_type read_wait() const { return tcp::socket::wait_read; }
    tcp::socket::wait_type write_wait() const { return tcp::socket::wait_write; }
    void shutdown() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    tcp::socket& lowest() { return socket; }
    tcp::socket socket;
};

struct TlsTransport {
    static constexpr bool k_tls = true;
    explicit TlsTransport(std::unique_ptr<tls::TlsSocket> s) : tls{std::move(s)} {}
    std::size_t read_some(asio::mutable_buffer b, boost::system::error_code& ec) { return tls->read_some(b, ec); }
    std::size_t write_some(std::span<const asio::const_buffer> b, boost::system::error_code& ec) {
        return tls->write_some(b, ec);
    }
    // Asked right after the operation that would block.
    tcp::socket::wait_type read_wait() const { return tls->want(); }
    tcp::socket::wait_type write_wait() const { return tls->want(); }
    void shutdown() { tls->shutdown(); }
    tcp::socket& lowest() { return tls->socket(); }
    std::unique_ptr<tls::TlsSocket> tls;
};

// The field that tells the TLS listener's events from the TCP one's.
template <typename Transport, typename... Fields>
void log_debug(std::string_view message, const Fields&... fields) {
    if constexpr (Transport::k_tls) {
        ZLOG_DEBUG(k_target, message, fields..., log::kv("transport", std::string_view{"tls"}));
    } else {
        ZLOG_DEBUG(k_target, message, fields...);
    }
}

template <typename Transport>
class Connection : public std::enable_shared_from_this<Connection<Transport>> {
    static constexpr metrics::Front k_front = Transport::k_tls ? metrics::Front::Dot : metrics::Front::Tcp;
    static constexpr access::Front k_access_front = Transport::k_tls ? access::Front::Dot : access::Front::Tcp;

public:
    // `options.plan` is set (with_plan).
    Connection(Transport transport, tcp::endpoint peer, const ListenerOptions& options, net::ConnectionHandle handle)
        : io_{std::move(transport)},
          socket_{io_.lowest()},
          peer_{std::move(peer)},
          options_{options},
          max_in_flight_{std::max<std::size_t>(1, options.tcp_max_in_flight)},
          wake_{socket_.get_executor()},
          idle_since_{Clock::now()},
          watchdog_{socket_.get_executor()},
          handle_{std::move(handle)} {}

    asio::awaitable<Result<void>> run();

private:
    // Reader.
    asio::awaitable<void> read_loop();
    // The next complete frame in the read buffer, consumed; nullopt when the
    // buffer holds none.
    std::optional<ByteView> next_frame();
    bool partial() const { return in_end_ > in_begin_; }
    // At the in-flight bound, or no room left for one more longest answer.
    bool full() const {
        return in_flight_ >= max_in_flight_ ||
               queued_bytes_ + (in_flight_ - out_.size() + 1) * k_max_tcp_message > k_answer_budget;
    }
    void make_room();

    // One query's task, and the writer.
    void start_query(ByteView frame);
    // The reply, or a SERVFAIL in place of one too long to frame.
    Bytes framable(Relayed relayed, metrics::Clock::time_point began);
    asio::awaitable<void> answer(Bytes query);
    // Queues the reply and writes.
    void send(Bytes reply);
    // Queues the reply, for the next flush().
    void queue(Bytes reply);
    // Writes the queued answers, or has a write wait for room.
    void flush();
    // Writes what the socket takes now; false when it would block with
    // answers left.
    bool try_write();
    asio::awaitable<void> write_when_writable();
    void answer_done();

    // Deadlines and the end.
    asio::awaitable<void> watch();
    void fail(std::string text);
    void close();

    template <typename Awaitable>
    void spawn(Awaitable task) {
        asio::co_spawn(socket_.get_executor(), std::move(task),
                       [self = this->shared_from_this()](std::exception_ptr e) {
                           if (!e) return;
                           log_task_failure(k_target, "TCP connection", e);
                           self->fail("internal error");
                       });
    }

    Transport io_;
    tcp::socket& socket_;
    const tcp::endpoint peer_;
    const ListenerOptions options_;
    const std::size_t max_in_flight_;

    Bytes in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    // When the first byte of the query now being read arrived.
    Clock::time_point query_started_{};
    bool paused_ = false;    // the reader waits at the in-flight bound
    bool draining_ = false;  // the client closed its side; answers still go out
    // Signalled when an answer frees the paused reader or ends the drain.
    Event wake_;

    std::deque<Outgoing> out_;
    std::size_t queued_bytes_ = 0;  // the messages of out_
    std::size_t out_offset_ = 0;    // bytes of out_.front() already written
    bool write_waiting_ = false;
    Clock::time_point write_since_{};

    // Queries read and not yet answered on the wire (or given up on).
    std::size_t in_flight_ = 0;
    Clock::time_point idle_since_;
    asio::steady_timer watchdog_;
    // Told busy while a query is in flight, idle otherwise: the front's
    // share closes an idle connection of a client at it, never a busy one.
    const net::ConnectionHandle handle_;

    bool closed_ = false;
    std::optional<std::string> error_;
};

template <typename Transport>
asio::awaitable<Result<void>> Connection<Transport>::run() {
    // Answers go out whole as they complete, often several before the peer's
    // ACK: without this, Nagle would hold each but the first for a delayed ACK.
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay{true}, ignored);
    socket_.non_blocking(true, ignored);
    const auto watched = handle_.attach(socket_);
    handle_.set(net::ConnectionState::Idle);
    spawn(watch());

    co_await read_loop();
    // The client closed its sending side (or the connection ended): the
    // answers still in flight are written, then the connection closes.
    draining_ = true;
    while (!closed_ && in_flight_ > 0) co_await wake_.wait();
    close();
    if (error_) co_return Error{*error_};
    co_return Result<void>{};
}

template <typename Transport>
asio::awaitable<void> Connection<Transport>::read_loop() {
    for (;;) {
        while (const auto frame = next_frame()) {
            if (full()) {
                // The answers made here so far must be on their way to free a slot.
                flush();
                // Stop taking queries until answers go; what the client
                // sends meanwhile waits in the buffers and the kernel.
                paused_ = true;
                while (!closed_ && full()) co_await wake_.wait();
                paused_ = false;
                if (closed_) co_return;
                // The time we chose not to read is not the client's.
                query_started_ = Clock::now();
            }
            start_query(*frame);
        }
        flush();
        if (closed_) co_return;

        make_room();
        boost::system::error_code ec;
        const std::size_t n = io_.read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_), ec);
        if (ec == asio::error::would_block) {
            auto [wait_ec] = co_await socket_.async_wait(io_.read_wait(), k_token);
            if (closed_) co_return;
            if (wait_ec) {
                fail(system_error_text(wait_ec));
                co_return;
            }
            continue;
        }
        if (ec == asio::error::eof) {
            // A half-close between queries is the normal end; inside one, the
            // query is lost.
            if (partial()) error_ = "early eof";
            co_return;
        }
        if (ec) {
            fail(system_error_text(ec));
            co_return;
        }
        if (!partial()) query_started_ = Clock::now();
        in_end_ += n;
    }
}

template <typename Transport>
std::optional<ByteView> Connection<Transport>::next_frame() {
    const std::size_t held = in_end_ - in_begin_;
    if (held < 2) return std::nullopt;
    const std::size_t length = (std::size_t{in_[in_begin_]} << 8) | in_[in_begin_ + 1];
    if (held < 2 + length) return std::nullopt;
    const ByteView frame{in_.data() + in_begin_ + 2, length};
    in_begin_ += 2 + length;
    if (in_begin_ == in_end_) {
        in_begin_ = in_end_ = 0;
    } else {
        // What follows is the start of the next query.
        query_started_ = Clock::now();
    }
    return frame;
}

template <typename Transport>
void Connection<Transport>::make_room() {
    if (in_begin_ == 0 && in_end_ == 0 && in_.size() > k_kept_read_buffer) Bytes{}.swap(in_);
    if (in_.empty()) {
        in_.resize(k_initial_read_buffer);
        return;
    }
    if (in_end_ < in_.size()) return;
    // Full: move the partial frame to the front, or grow towards its length.
    if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
        return;
    }
    std::size_t wanted = in_.size() * 2;
    if (in_end_ >= 2) wanted = std::min(wanted, 2 + ((std::size_t{in_[0]} << 8) | in_[1]));
    in_.resize(std::max(wanted, in_.size() + 1));
}

template <typename Transport>
void Connection<Transport>::start_query(ByteView frame) {
    if (is_response(frame)) {
        // Never answered (see is_response); the connection goes on.
        log_response_dropped(peer_, frame.size());
        if (options_.metrics) options_.metrics->query(k_front, metrics::Outcome::Dropped);
        return;
    }
    const auto began = metrics::Clock::now();
    const forward::Plan& plan = options_.plan->current();
    if (!ratelimit::within_rate(plan.rate_limit, peer_.address(), k_access_front, began)) {
        // A stream's source is no forgery: the client hears at once, and
        // one that behaves backs off. Busy like any query until its answer
        // is written, so the count and the state stay in step.
        if (++in_flight_ == 1) handle_.set(net::ConnectionState::Busy);
        count_query(options_.metrics, k_front, metrics::Outcome::Ratelimited, began);
        queue(dns::refused_reply(frame));
        return;
    }
    log_debug<Transport>("received TCP DNS query", log::kv("from", net::to_string(peer_)),
                         log::kv("bytes", frame.size()));
    if (++in_flight_ == 1) handle_.set(net::ConnectionState::Busy);
    // A cache hit is answered here, without a task, and goes out with the
    // other answers of the same read (flush()).
    if (auto relayed = relay_from_cache(plan.upstream, frame, plan.cache, socket_.get_executor(), plan.router.get(),
                                        peer_.address())) {
        queue(framable(std::move(*relayed), began));
        return;
    }
    spawn(answer(Bytes(frame.begin(), frame.end())));
}

// Counts the query as answered at `began`.
template <typename Transport>
Bytes Connection<Transport>::framable(Relayed relayed, metrics::Clock::time_point began) {
    if (relayed.reply.size() > k_max_tcp_message) {
        ZLOG_WARN(k_target, "upstream answer too long for TCP, returning SERVFAIL",
                  log::kv("bytes", relayed.reply.size()));
        auto servfail =
            relayed.query ? dns::build_servfail(*relayed.query) : dns::DnsResult<Bytes>{dns::minimal_servfail()};
        relayed.reply = servfail ? std::move(*servfail) : dns::minimal_servfail();
        relayed.outcome = metrics::Outcome::Servfail;
    }
    count_query(options_.metrics, k_front, relayed.outcome, began, relayed.route);
    return std::move(relayed.reply);
}

template <typename Transport>
asio::awaitable<void> Connection<Transport>::answer(Bytes query) {
    auto self = this->shared_from_this();
    const QueryGauge::Hold counted{options_.gauge.get()};
    const auto began = metrics::Clock::now();
    const forward::Asker from{peer_.address(), cache::client_tag(peer_.address())};
    const std::shared_ptr<const forward::Plan> plan = options_.plan->hold();
    send(framable(co_await relay_dns_query(k_front, plan->upstream, query, plan->cache, from, plan->router.get()),
                  began));
}

template <typename Transport>
void Connection<Transport>::send(Bytes reply) {
    queue(std::move(reply));
    flush();
}

template <typename Transport>
void Connection<Transport>::queue(Bytes reply) {
    if (closed_) {
        answer_done();
        return;
    }
    const auto size = reply.size();
    out_.push_back(
        Outgoing{{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xff)}, std::move(reply)});
    // Known now, the answer may weigh less than it was counted at.
    queued_bytes_ += size;
    if (paused_ && !full()) wake_.notify();
}

template <typename Transport>
void Connection<Transport>::flush() {
    // A write already waiting for room takes what is queued along.
    if (closed_ || out_.empty() || write_waiting_) return;
    if (!try_write()) {
        write_waiting_ = true;
        write_since_ = Clock::now();
        spawn(write_when_writable());
    }
}

template <typename Transport>
bool Connection<Transport>::try_write() {
    while (!out_.empty() && !closed_) {
        std::array<asio::const_buffer, 2 * k_max_gather> buffers;
        std::size_t count = 0;
        std::size_t skip = out_offset_;
        for (std::size_t i = 0; i < out_.size() && i < k_max_gather; ++i) {
            const asio::const_buffer parts[] = {asio::buffer(out_[i].prefix), asio::buffer(out_[i].message)};
            for (const asio::const_buffer& part : parts) {
                if (skip >= part.size()) {
                    skip -= part.size();
                    continue;
                }
                buffers[count++] = part + skip;
                skip = 0;
            }
        }
        boost::system::error_code ec;
        std::size_t written = io_.write_some(std::span<const asio::const_buffer>{buffers.data(), count}, ec);
        if (ec == asio::error::would_block) return false;
        if (ec) {
            fail(system_error_text(ec));
            return true;
        }
        write_since_ = Clock::now();
        written += out_offset_;
        while (!out_.empty() && written >= 2 + out_.front().message.size()) {
            written -= 2 + out_.front().message.size();
            queued_bytes_ -= out_.front().message.size();
            out_.pop_front();
            answer_done();
        }
        out_offset_ = written;
    }
    return true;
}

template <typename Transport>
asio::awaitable<void> Connection<Transport>::write_when_writable() {
    auto self = this->shared_from_this();
    while (!closed_) {
        auto [ec] = co_await socket_.async_wait(io_.write_wait(), k_token);
        if (closed_) break;
        if (ec) {
            fail(system_error_text(ec));
            break;
        }
        if (try_write()) break;
    }
    write_waiting_ = false;
}

template <typename Transport>
void Connection<Transport>::answer_done() {
    --in_flight_;
    if (in_flight_ == 0) {
        idle_since_ = Clock::now();
        handle_.set(net::ConnectionState::Idle);
    }
    if ((paused_ && !full()) || (draining_ && in_flight_ == 0)) wake_.notify();
}

// One timer per connection, never re-armed on the hot path: it sleeps until
// the earliest deadline pending when it was armed (or one limit ahead when
// none is) and re-reads the state when it wakes. A deadline that starts later
// lies at least one limit ahead of then, so none is missed or overslept.
template <typename Transport>
asio::awaitable<void> Connection<Transport>::watch() {
    auto self = this->shared_from_this();
    const auto check_every = std::min(options_.tcp_query_timeout, options_.tcp_idle_timeout);
    while (!closed_) {
        const auto now = Clock::now();
        auto wake_at = now + check_every;
        if (write_waiting_) {
            const auto deadline = write_since_ + options_.tcp_query_timeout;
            if (now >= deadline) {
                fail("timed out writing the answer");
                break;
            }
            wake_at = std::min(wake_at, deadline);
        }
        if (partial() && !paused_) {
            const auto deadline = query_started_ + options_.tcp_query_timeout;
            if (now >= deadline) {
                fail("timed out waiting for the whole query");
                break;
            }
            wake_at = std::min(wake_at, deadline);
        }
        if (!partial() && in_flight_ == 0 && !draining_) {
            const auto deadline = idle_since_ + options_.tcp_idle_timeout;
            if (now >= deadline) {
                // RFC 7766 section 6.2.3: an idle connection is the server's to close.
                close();
                break;
            }
            wake_at = std::min(wake_at, deadline);
        }
        watchdog_.expires_at(wake_at);
        co_await watchdog_.async_wait(k_token);
    }
}

template <typename Transport>
void Connection<Transport>::fail(std::string text) {
    if (!error_) error_ = std::move(text);
    close();
}

template <typename Transport>
void Connection<Transport>::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    if (!error_) io_.shutdown();
    socket_.close(ignored);
    // Answers still queued are dropped with the connection.
    while (!out_.empty()) {
        queued_bytes_ -= out_.front().message.size();
        out_.pop_front();
        answer_done();
    }
    wake_.notify();
    watchdog_.cancel();
}

}  // namespace

asio::awaitable<Result<void>> handle_tcp_connection(tcp::socket socket, upstream::UpstreamClient client,
                                                    tcp::endpoint peer, ListenerOptions options,
                                                    net::ConnectionHandle handle) {
    with_plan(options, client);
    auto connection = std::make_shared<Connection<PlainTransport>>(PlainTransport{std::move(socket)}, peer, options,
                                                                   std::move(handle));
    co_return co_await connection->run();
}

asio::awaitable<Result<void>> handle_dot_connection(tcp::socket socket, upstream::UpstreamClient client,
                                                    tcp::endpoint peer, ListenerOptions options,
                                                    std::shared_ptr<tls::ServerContext> context,
                                                    net::ConnectionHandle handle) {
    with_plan(options, client);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay{true}, ignored);
    auto session = std::make_unique<tls::TlsSocket>(std::move(socket), std::move(context));
    // The front's handshake cap and share may close it while it handshakes.
    const auto watched = handle.attach(session->socket());
    if (const auto ec = co_await session->handshake(options.tls_handshake_timeout)) {
        co_return Error{tls::handshake_failure_text(ec)};
    }
    auto connection =
        std::make_shared<Connection<TlsTransport>>(TlsTransport{std::move(session)}, peer, options, std::move(handle));
    co_return co_await connection->run();
}

}  // namespace zelvane::dns::listener
