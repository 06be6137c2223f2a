/*
 * Multiplexes many queries over one TCP or TLS connection and pairs answers with them by message
 * ID. An exchange registers a Pending and queues its framed query; run() connects, starts the
 * write loop and goes on as the read loop, which stores each answer and wakes its waiter. close()
 * is the common end: it fails whoever still waits and makes both loops stop. The queues and flags
 * are shared without a lock, so everything must run on one thread.
 */
#include "dns_client/stream.hpp"

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "dns_client/match.hpp"
#include "dns_client/random_id.hpp"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace zelvane::dns_client {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view k_target = "zelvane::dns_client::stream";
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// Framed queries not yet written, past which the connection takes no more:
// a resolver that stops reading cannot make us queue without end.
constexpr std::size_t k_max_unsent = 256 * 1024;

// Also words write errors. A peer that drops TCP without a TLS close_notify gives
// stream_truncated, reported like a plain end of stream.
std::string read_failure_text(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "connection closed by resolver";
    if (ec.category() == asio::error::get_ssl_category()) return "TLS error: " + ec.message();
    return system_error_text(ec);
}

}  // namespace

// Lives in the frame of its exchange() call; pending_ holds only raw pointers to it, so it must be
// taken out before that frame ends.
struct StreamConnection::Pending {
    Pending(const asio::any_io_executor& ex, Clock::time_point deadline) : wake{ex, deadline} {}
    std::uint16_t id = 0;         // ours, on the wire
    std::uint16_t client_id = 0;  // the query's own, put back in the answer
    Bytes sent;                   // the query as sent, our ID in it
    Clock::time_point sent_at;
    asio::steady_timer wake;  // expires at the exchange's deadline; cancelled to wake it
    std::optional<DnsExchangeResult> result;
};

std::shared_ptr<StreamConnection> StreamConnection::open(const asio::any_io_executor& ex, tcp::endpoint resolver,
                                                         std::shared_ptr<DotContext> tls, std::string tls_name,
                                                         std::shared_ptr<TlsSessionSlot> session, StreamOptions options,
                                                         std::uint64_t* resumed_count) {
    std::shared_ptr<StreamConnection> c{
        new StreamConnection{ex, std::move(tls), std::move(tls_name), std::move(session), options, resumed_count}};
    // The shared pointer passed to run() keeps the connection alive in the coroutine's frame even
    // when the worker drops it from its list.
    asio::co_spawn(ex, c->run(c, std::move(resolver)), TaskFailureLogger{k_target, "DNS stream connection"});
    return c;
}

StreamConnection::StreamConnection(const asio::any_io_executor& ex, std::shared_ptr<DotContext> tls,
                                   std::string tls_name, std::shared_ptr<TlsSessionSlot> session, StreamOptions options,
                                   std::uint64_t* resumed_count)
    : executor_{ex},
      tls_context_{std::move(tls)},
      tls_name_{std::move(tls_name)},
      session_{std::move(session)},
      options_{options},
      resumed_count_{resumed_count},
      last_query_{Clock::now()},
      last_read_{last_query_},
      writer_wake_{ex} {}

StreamConnection::~StreamConnection() = default;

// True while still connecting as well. The size is tested before a query is queued, so out_ may
// pass the limit by one message, and bytes already moved to writing_ are not counted.
bool StreamConnection::has_room() const {
    return !closed_ && !retired_ && pending_.size() < options_.max_in_flight && out_.size() < k_max_unsent;
}

// Needs one of the two streams to exist: tcp_ until the TLS stream takes the socket over, tls_
// from then on.
tcp::socket& StreamConnection::socket() { return tls_ ? tls_->next_layer() : *tcp_; }

// The first call decides the failure; later ones return without effect.
void StreamConnection::close(DnsFailure failure) {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    // OpenSSL makes the session of a connection freed without a shutdown
    // unresumable. We close without a close_notify (the queries are over
    // either way), but the session stays good for the next connection.
    if (tls_ && open_) {
        SSL_set_quiet_shutdown(tls_->native_handle(), 1);
        SSL_shutdown(tls_->native_handle());
    }
    // Outstanding reads and writes complete with an error, which is how the two loops learn of the
    // close.
    if (tcp_ || tls_) socket().close(ignored);
    writer_wake_.cancel();
    for (Pending* p : pending_) {
        // An answer may already be stored for a coroutine that has not resumed yet; it must not be
        // replaced by the failure.
        if (p->result) continue;
        p->result = failure;
        p->wake.cancel();
    }
}

// Draws until an ID is unused, so it relies on pending_ staying far below 65536 entries. Callers
// get that bound from has_room().
std::uint16_t StreamConnection::free_id() const {
    for (;;) {
        const std::uint16_t id = random_id();
        if (std::none_of(pending_.begin(), pending_.end(), [id](const Pending* p) { return p->id == id; })) return id;
    }
}

asio::awaitable<DnsExchangeResult> StreamConnection::exchange(ByteView query, Clock::time_point deadline) {
    // Keeps the connection alive across the waits below, since a closed one may be erased from the
    // worker's list meanwhile.
    auto self = shared_from_this();
    if (closed_) co_return DnsFailure{.cause = "connection closed"};
    if (query.size() < 12 || query.size() > 65535) co_return DnsFailure{.cause = "query of an invalid size"};
    Pending p{executor_, deadline};
    // Two callers may both use ID 7 on this connection. Each gets a distinct one on the wire, and
    // the read loop restores the 7 in each answer.
    p.id = free_id();
    p.client_id = message_id(query);
    p.sent.assign(query.begin(), query.end());
    set_message_id(p.sent, p.id);
    p.sent_at = Clock::now();
    last_query_ = p.sent_at;
    pending_.push_back(&p);
    // Declared after `p`, so it is destroyed first: however the coroutine ends, even if its frame
    // is destroyed while suspended, pending_ keeps no pointer to a dead Pending.
    struct Remove {
        StreamConnection& c;
        Pending& p;
        ~Remove() {
            std::erase(c.pending_, &p);
            if (!c.pending_.empty()) return;
            // A retired connection has done its last work; an idle one starts
            // its idle time now.
            if (c.retired_) c.close(DnsFailure{.cause = "connection retired"});
            // While queries were pending the writer slept without a time limit; waking it makes it
            // set the idle timer.
            c.writer_wake_.cancel();
        }
    } remove{*this, p};

    // RFC 1035 4.2.2: a two-byte length before each message.
    out_.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    // For a 300-byte query the prefix is 1 and 44, as 1 * 256 + 44 = 300.
    out_.push_back(static_cast<std::uint8_t>(query.size() & 0xFF));
    out_.insert(out_.end(), p.sent.begin(), p.sent.end());
    // Before the connection is open there is no writer to wake; it looks at out_ first when it
    // starts and finds what was queued.
    if (open_) writer_wake_.cancel();

    // The timer ends for a stored result, a cancellation or the deadline, and the result is tested
    // first, so an answer that arrives just as time runs out is still returned.
    while (!p.result) {
        co_await p.wake.async_wait(k_tuple);
        if (p.result) break;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return DnsFailure{.kind = DnsFailure::Kind::Cancelled, .cause = "cancelled"};
        }
        if (Clock::now() < deadline) continue;
        // Nothing at all came on the connection since this query went: the
        // resolver (or the path) is stuck, so no new query should wait on it.
        if (!open_ || last_read_ < p.sent_at) retired_ = true;
        co_return DnsFailure{.kind = DnsFailure::Kind::SilentTimeout,
                             .cause = open_ ? "timed out" : "timed out while connecting"};
    }
    co_return std::move(*p.result);
}

asio::awaitable<std::optional<DnsFailure>> StreamConnection::connect(tcp::endpoint resolver) {
    const auto timed_out = [this] {
        return DnsFailure{.kind = DnsFailure::Kind::ConnectTimeout,
                          .cause = "connect timed out after " + duration_text(options_.connect_timeout)};
    };
    tcp_.emplace(executor_);
    Deadline deadline{executor_};
    // One limit covers both the TCP connect and the TLS handshake. Closing the socket fails
    // whichever is under way, and socket() is evaluated on expiry, so it finds the right stream.
    deadline.arm(Clock::now() + options_.connect_timeout, [this] {
        error_code ignored;
        socket().close(ignored);
    });
    Deadline::Scope disarm{deadline};
    auto [ec] = co_await tcp_->async_connect(resolver, k_tuple);
    // Tested before `ec`, which after our own close would only say that the operation was aborted
    // and be taken for an unreachable resolver.
    if (deadline.expired()) co_return timed_out();
    if (closed_) co_return DnsFailure{.cause = "connection closed"};
    if (ec) co_return DnsFailure{.kind = DnsFailure::Kind::Connect, .cause = system_error_text(ec)};
    // Sends small queries without waiting for earlier data to be acknowledged. An error here is
    // ignored, as the connection works without the option.
    tcp_->set_option(tcp::no_delay{true}, ec);
    if (!tls_context_) co_return std::nullopt;

    tls_.emplace(std::move(*tcp_), tls_context_->native());
    tcp_.reset();
    if (auto pec = tls_context_->prepare(*tls_, tls_name_, session_.get())) {
        co_return DnsFailure{.kind = DnsFailure::Kind::TlsHandshake, .cause = "TLS setup failed: " + pec.message()};
    }
    auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, k_tuple);
    if (deadline.expired()) co_return timed_out();
    if (closed_) co_return DnsFailure{.cause = "connection closed"};
    if (hec) co_return DnsFailure{.kind = DnsFailure::Kind::TlsHandshake, .cause = tls_failure_text(*tls_, hec)};
    resumed_ = SSL_session_reused(tls_->native_handle()) == 1;
    // The counter belongs to the worker's state, which closes its connections before it is freed;
    // the closed_ test above therefore guards this write.
    if (resumed_ && resumed_count_ != nullptr) ++*resumed_count_;
    co_return std::nullopt;
}

asio::awaitable<void> StreamConnection::run([[maybe_unused]] std::shared_ptr<StreamConnection> self,
                                            tcp::endpoint resolver) {
    if (auto failure = co_await connect(resolver)) {
        close(std::move(*failure));
        co_return;
    }
    if (closed_) co_return;
    open_ = true;
    // Being connected counts as a sign of life: a query queued at second 1 on a connection that
    // opened at second 2 does not retire it by timing out.
    last_read_ = Clock::now();
    // A coroutine of its own lets queries go out while the read loop waits for answers.
    asio::co_spawn(executor_, write_loop(self), TaskFailureLogger{k_target, "DNS stream writer"});
    co_await read_loop();
}

asio::awaitable<void> StreamConnection::read_loop() {
    std::array<std::uint8_t, 2> head{};
    error_code ec;
    for (;;) {
        auto [hec, hn] = tls_ ? co_await asio::async_read(*tls_, asio::buffer(head), k_tuple)
                              : co_await asio::async_read(*tcp_, asio::buffer(head), k_tuple);
        if (hec) {
            ec = hec;
            break;
        }
        // A length of 0 gives an empty message, which answers_query() rejects for being shorter
        // than a header.
        message_.resize(static_cast<std::size_t>(head[0] << 8 | head[1]));
        auto [bec, bn] = tls_ ? co_await asio::async_read(*tls_, asio::buffer(message_), k_tuple)
                              : co_await asio::async_read(*tcp_, asio::buffer(message_), k_tuple);
        if (bec) {
            ec = bec;
            break;
        }
        last_read_ = Clock::now();
        const std::uint16_t id = message_id(message_);
        // An answered entry stays listed until its coroutine resumes, so a duplicate answer has to
        // skip it.
        const auto it = std::find_if(pending_.begin(), pending_.end(),
                                     [id](const Pending* p) { return p->id == id && !p->result; });
        // Anything else (a late answer to a query given up on, a message that
        // answers nothing we asked) is dropped.
        if (it == pending_.end() || !answers_query(message_, (*it)->sent, id)) continue;
        Pending& p = **it;
        // A copy, so message_ keeps its capacity for the next read.
        Bytes answer = message_;
        set_message_id(answer, p.client_id);
        p.result = std::move(answer);
        ++answered_;
        p.wake.cancel();
    }
    if (!closed_) close(DnsFailure{.cause = read_failure_text(ec)});
}

asio::awaitable<void> StreamConnection::write_loop([[maybe_unused]] std::shared_ptr<StreamConnection> self) {
    while (!closed_) {
        if (!out_.empty()) {
            // exchange() may append to out_ while the write is suspended, and the buffer being
            // written must not change. Whatever gathers meanwhile goes out together in the next
            // write.
            std::swap(out_, writing_);
            auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, asio::buffer(writing_), k_tuple)
                                : co_await asio::async_write(*tcp_, asio::buffer(writing_), k_tuple);
            writing_.clear();
            if (ec) {
                close(DnsFailure{.cause = read_failure_text(ec)});
                co_return;
            }
            // Goes round again before sleeping: cancelling a timer nobody waits on wakes no one,
            // so queries queued during the write would otherwise be left lying.
            continue;
        }
        const Clock::time_point idle_at = last_query_ + options_.idle_timeout;
        writer_wake_.expires_at(pending_.empty() ? idle_at : Clock::time_point::max());
        auto [ec] = co_await writer_wake_.async_wait(k_tuple);
        // Checked again because a query may have been queued between the timer's expiry and this
        // line; any other wake-up just starts another round.
        if (!ec && !closed_ && pending_.empty() && out_.empty() && Clock::now() >= idle_at) {
            close(DnsFailure{.cause = "connection idle"});
        }
    }
}

}  // namespace zelvane::dns_client
