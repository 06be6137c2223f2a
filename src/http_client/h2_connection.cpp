#include "http_client/h2_connection.hpp"

#include "core/deadline.hpp"
#include "core/host_port.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <utility>

namespace zelvane::http_client {

using boost::system::error_code;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// Awaited as an operation, without the coroutine frame use_awaitable makes
// for it: an exchange's wait is held once for every query in flight.
constexpr auto k_deferred_tuple = asio::as_tuple(asio::deferred);
constexpr std::size_t k_read_buffer = 1 << 14;
// How long a connection we gave up on waits for its GOAWAY to go.
constexpr auto k_goaway_linger = std::chrono::seconds{1};
constexpr std::string_view k_target = "zelvane::upstream::h2_connection";

}  // namespace

// An exchange's wait, in its own frame: the timer expires at its deadline
// and is cancelled when the session hands out its outcome.
struct H2Connection::Waiter {
    asio::steady_timer wake;
    std::optional<H2Result> result;
};

std::shared_ptr<H2Connection> H2Connection::make(H2Stream stream, H2Options options) {
    return std::shared_ptr<H2Connection>{new H2Connection{std::move(stream), options}};
}

H2Connection::H2Connection(H2Stream stream, H2Options options)
    : stream_{std::move(stream)},
      executor_{std::visit([](auto& s) { return s.get_executor(); }, stream_)},
      options_{options},
      session_{options},
      read_buffer_(k_read_buffer),
      settings_wait_{executor_},
      idle_timer_{executor_},
      stall_timer_{executor_} {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
        error_code ec;
        const auto peer = tls->lowest_layer().remote_endpoint(ec);
        if (!ec) {
            peer_ = host_port_text(peer.address().to_string(), peer.port());
        }
    }
}

H2Connection::~H2Connection() = default;

asio::awaitable<boost::system::result<void, Failure>> H2Connection::start(Clock::time_point deadline) {
    auto self = shared_from_this();
    if (!session_.created()) co_return Failure::send("cannot create an HTTP/2 session");
    if (!session_.start()) {
        close("cannot set up the HTTP/2 session");
        co_return Failure::send(close_cause_);
    }
    asio::co_spawn(executor_, read_loop(self), asio::detached);
    schedule_write();  // the preface, our SETTINGS and the window in one write
    Deadline expiry{executor_};
    expiry.arm(deadline, [this] { settings_wait_.notify(); });
    Deadline::Scope disarm{expiry};
    while (!session_.settings_received() && !closed_ && !expiry.expired()) co_await settings_wait_.wait();
    if (closed_) co_return Failure::send(close_cause_);
    if (!session_.settings_received()) {
        close("no SETTINGS from server");
        co_return Failure::send(close_cause_);
    }
    arm_idle();
    co_return boost::system::result<void, Failure>{};
}

asio::awaitable<H2Result> H2Connection::exchange(const H2Request& r, Clock::time_point deadline) {
    auto self = shared_from_this();
    if (!open()) co_return Failure::unprocessed(closed_ ? close_cause_ : "connection going away");
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return Failure::cancellation();
    }
    Waiter w{asio::steady_timer{executor_, deadline}, std::nullopt};
    const auto x = session_.submit(r, &w);
    // `r` and its body live as long as this frame: the session forgets the
    // request once the exchange is over, however it ends, and keeps a copy
    // of what nghttp2 may still send of its body.
    struct Release {
        H2ClientSession& session;
        const H2ClientSession::Handle& x;
        ~Release() { session.release(x); }
    } release{session_, x};
    schedule_write();

    while (!w.result) {
        // A terminal cancellation of the caller (a hedge that lost) ends the
        // wait too, and the stream is reset like one that timed out.
        co_await w.wake.async_wait(k_deferred_tuple);
        if (w.result) continue;
        const bool cancelled =
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
        if (!cancelled && Clock::now() < deadline) continue;
        const std::size_t before = session_.streams();
        const bool reset = session_.cancel(x, cancelled);
        settle(before);
        if (reset) schedule_write();
    }
    co_return std::move(*w.result);
}

void H2Connection::settle(std::size_t streams_before) {
    while (auto f = session_.next_finished()) {
        auto& w = *static_cast<Waiter*>(f->tag);
        w.result.emplace(std::move(f->result));
        w.wake.cancel();
    }
    if (streams_before > 0 && session_.streams() == 0) arm_idle();
}

// `self` keeps the connection alive while it reads.
asio::awaitable<void> H2Connection::read_loop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
    // Once we gave up on the server, nothing it sends matters.
    while (!closed_ && !session_.aborting()) {
        auto [ec, n] = co_await std::visit(
            [this](auto& s) { return s.async_read_some(asio::buffer(read_buffer_), k_tuple); }, stream_);
        if (closed_ || session_.aborting()) co_return;
        if (ec) {
            const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            close(eof ? (session_.goaway_received() ? "connection closed by server after GOAWAY"
                                                    : "connection closed by server")
                      : "connection error: " + system_error_text(ec));
            co_return;
        }
        const std::size_t before = session_.streams();
        const bool more = session_.receive(read_buffer_.data(), n, Clock::now());
        if (!settings_notified_ && session_.settings_received()) {
            settings_notified_ = true;
            settings_wait_.notify();
        }
        settle(before);
        if (!more) {
            if (session_.aborting()) {
                gave_up();  // a flood
            } else {
                log_abuse();
                close(session_.end_cause());
            }
            co_return;
        }
        // SETTINGS and PING acknowledgements, window updates, resets, and
        // the requests that waited for the stream that just ended.
        if (session_.want_write()) schedule_write();
        after_io();
    }
}

void H2Connection::schedule_write() {
    // A write in progress flushes again when it completes.
    if (closed_ || write_posted_ || writing_) return;
    write_posted_ = true;
    // Posted, so that every frame queued in this turn of the loop goes out in one write.
    asio::post(executor_, [self = shared_from_this()] {
        self->write_posted_ = false;
        self->flush();
    });
}

void H2Connection::flush() {
    if (closed_ || writing_) return;
    write_buffer_.clear();
    const std::size_t before = session_.streams();
    const bool ok = session_.collect(write_buffer_);
    settle(before);
    if (!ok) {
        close(session_.end_cause());
        return;
    }
    watch_stall();
    if (write_buffer_.empty()) {
        after_io();
        return;
    }
    writing_ = true;
    std::visit(
        [this](auto& s) {
            asio::async_write(s, asio::buffer(write_buffer_), [self = shared_from_this()](error_code ec, std::size_t) {
                self->writing_ = false;
                if (ec) {
                    self->close(self->session_.aborting() ? self->session_.abort_cause()
                                                          : "connection error: " + system_error_text(ec));
                    return;
                }
                self->flush();
            });
        },
        stream_);
}

void H2Connection::after_io() {
    if (closed_ || writing_ || write_posted_) return;
    if (auto cause = session_.closing()) close(std::move(*cause));
}

// Called whenever the last stream ends. One wait stays pending per idle
// spell or busy period and looks at the idle time when it fires, so a
// connection that goes idle after every exchange costs no timer each time.
void H2Connection::arm_idle() {
    idle_since_ = Clock::now();
    if (idle_armed_ || closed_ || options_.idle_timeout.count() <= 0) return;
    arm_idle_at(idle_since_ + options_.idle_timeout);
}

void H2Connection::arm_idle_at(Clock::time_point when) {
    idle_armed_ = true;
    idle_timer_.expires_at(when);
    idle_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        self->idle_armed_ = false;
        if (ec || self->closed_) return;
        const bool idle = self->exchanges_held() == 0;
        if (idle && Clock::now() >= self->idle_since_ + self->options_.idle_timeout) {
            self->shutdown();
            return;
        }
        if (!idle) self->idle_since_ = Clock::now();
        self->arm_idle_at(self->idle_since_ + self->options_.idle_timeout);
    });
}

void H2Connection::shutdown() {
    if (closed_) return;
    if (session_.shutdown()) schedule_write();
}

void H2Connection::close(std::string cause) {
    if (closed_) return;
    closed_ = true;
    close_cause_ = std::move(cause);
    session_.close(close_cause_);
    settle(0);
    close_socket();
    settings_wait_.notify();
    idle_timer_.cancel();
    stall_timer_.cancel();
}

void H2Connection::close_socket() {
    std::visit(
        [](auto& s) {
            error_code ignored;
            s.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
            s.lowest_layer().close(ignored);
        },
        stream_);
}

// Once, when the session first held the server at fault.
void H2Connection::log_abuse() {
    if (abuse_logged_ || session_.abuse() == H2Abuse::None) return;
    abuse_logged_ = true;
    const std::string& cause = session_.aborting() ? session_.abort_cause() : session_.end_cause();
    ZLOG_WARN(k_target, "closing HTTP/2 connection", log::kv("peer", peer_), log::kv("cause", cause));
}

void H2Connection::gave_up() {
    log_abuse();
    schedule_write();
    stall_timer_.expires_after(k_goaway_linger);
    stall_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->close(self->session_.abort_cause());
    });
}

// One wait per stall: when it ends with requests still waiting and no
// stream opened since it began, the server is not going to serve them.
void H2Connection::watch_stall() {
    if (stall_armed_ || options_.stall_timeout.count() <= 0 || closed_ || !session_.stalled()) return;
    stall_armed_ = true;
    stall_timer_.expires_after(options_.stall_timeout);
    stall_timer_.async_wait([self = shared_from_this(), opened = session_.streams_opened()](const error_code& ec) {
        self->stall_armed_ = false;
        auto& session = self->session_;
        if (ec || self->closed_ || !session.stalled()) return;
        if (session.streams_opened() != opened) {
            self->watch_stall();
            return;
        }
        session.give_up(H2Abuse::Stall,
                        fmt::format("server allowed no stream for {} (SETTINGS_MAX_CONCURRENT_STREAMS {})",
                                    duration_text(self->options_.stall_timeout), session.stream_limit()));
        self->settle(0);
        self->gave_up();
    });
}

}  // namespace zelvane::http_client
