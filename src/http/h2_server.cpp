#include "http/h2_server.hpp"

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <vector>

namespace zelvane::http {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view k_stream_task = "HTTP/2 stream";
// Write buffer capacity a connection keeps between writes.
constexpr std::size_t k_kept_out = 65'536;

template <typename Token>
auto read_some(H2Transport& t, asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [&t](auto handler, asio::mutable_buffer b) { t.read_some(b, std::move(handler)); }, token, buffer);
}

// Owns the session and everything that outlives a single read: the writes,
// the service calls, the deadline tick. Shared by their completions, so a
// late one finds it alive and sees `ended_`.
class H2Driver : public std::enable_shared_from_this<H2Driver> {
public:
    H2Driver(const asio::any_io_executor& ex, H2Transport& io, const Service& service, const ServerOptions& options)
        : ex_{ex},
          io_{io},
          service_{service},
          options_{options},
          core_{h2_limits(options)},
          wake_{ex},
          tick_{ex},
          remote_{io.remote()} {}

    asio::awaitable<void> run(ByteView already_read, H2Stop* stop);

private:
    void receive(const std::uint8_t* data, std::size_t n);
    void dispatch();
    asio::awaitable<void> call_service(std::shared_ptr<H2Driver> self, std::int32_t id, Request req);
    void flush();
    void schedule_flush();
    void after_io();
    void arm_tick();
    void on_tick();
    void stop();
    bool done_serving() const {
        return handlers_ == 0 && !writing_ && !flush_posted_ && (broken_ || !core_.want_write()) &&
               (broken_ || core_.waiting() == 0) && (broken_ || peer_closed_ || core_.finished_reading());
    }

    asio::any_io_executor ex_;
    H2Transport& io_;
    const Service& service_;
    const ServerOptions options_;
    H2ServerSession core_;
    Event wake_;
    asio::steady_timer tick_;
    const asio::ip::tcp::endpoint remote_;  // each request's peer, for the access check
    std::vector<std::uint8_t> out_;
    Clock::time_point write_since_{};
    std::size_t handlers_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool flush_posted_ = false;
    bool broken_ = false;       // a write failed or stalled: nothing more goes out
    bool peer_closed_ = false;  // the client's sending side ended
    bool ended_ = false;
    bool lingering_ = false;
    Clock::time_point linger_until_{};
    H2Stop* owner_ = nullptr;
};

void H2Driver::receive(const std::uint8_t* data, std::size_t n) {
    const bool more = core_.receive(data, n, Clock::now());
    dispatch();
    flush();
    if (!more) after_io();
}

// Requests go to the service as the answer budget allows; the answers being
// written count against it too.
void H2Driver::dispatch() {
    if (broken_ || ended_) return;
    for (auto& in : core_.take_incoming(writing_ ? out_.size() : 0)) {
        if (++handlers_ == 1 && owner_ != nullptr && owner_->on_busy) owner_->on_busy(true);
        asio::co_spawn(ex_, call_service(shared_from_this(), in.stream, std::move(in.request)),
                       TaskFailureLogger{k_server_target, k_stream_task});
    }
}

// `self` keeps the driver alive for as long as the call runs.
asio::awaitable<void> H2Driver::call_service(std::shared_ptr<H2Driver> self, std::int32_t id, Request req) {
    (void)self;
    req.peer = remote_;
    std::optional<Response> res;
    try {
        res = co_await service_(req);
    } catch (...) {
        log_task_failure(k_server_target, k_stream_task, std::current_exception());
    }
    if (res) {
        core_.answer(id, std::move(*res), Clock::now());
    } else {
        core_.fail(id);
    }
    if (--handlers_ == 0 && owner_ != nullptr && owner_->on_busy && !ended_) owner_->on_busy(false);
    schedule_flush();
}

// Answers that complete in one turn of the event loop (an upstream read
// often completes several) go out in one write.
void H2Driver::schedule_flush() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
        self->after_io();
    });
}

void H2Driver::flush() {
    if (writing_ || broken_ || ended_) return;
    out_.clear();
    core_.collect(out_);
    if (out_.empty()) {
        dispatch();
        return;
    }
    writing_ = true;
    write_since_ = Clock::now();
    dispatch();
    io_.write(asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        // Many answers at once grew the buffer; do not keep that.
        if (self->out_.capacity() > k_kept_out) std::vector<std::uint8_t>{}.swap(self->out_);
        if (ec) {
            self->broken_ = true;
            if (self->reading_) self->io_.cancel();
        } else {
            self->flush();
        }
        self->after_io();
    });
}

// Wakes the read loop when it is time to stop reading or to end.
void H2Driver::after_io() {
    if (ended_) return;
    wake_.notify();
    const bool stop_reading = broken_ || core_.finished_reading();
    if (reading_ && stop_reading && !writing_) io_.cancel();
}

void H2Driver::stop() {
    if (ended_) return;
    core_.stop();
    flush();
    after_io();
}

void H2Driver::arm_tick() {
    const auto shortest = std::min({options_.header_timeout, options_.body_timeout, options_.send_timeout});
    const auto interval =
        std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
    tick_.expires_after(interval);
    tick_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->ended_) return;
        self->on_tick();
        self->arm_tick();
    });
}

void H2Driver::on_tick() {
    const auto now = Clock::now();
    if (lingering_) {
        if (now >= linger_until_) io_.cancel();
        return;
    }
    if (writing_ && now - write_since_ >= options_.send_timeout) {
        // The client does not read: nothing it is owed can go.
        broken_ = true;
        io_.cancel();
        after_io();
        return;
    }
    core_.tick(now);
    if (const auto idle = core_.idle_since(); idle && now - *idle >= options_.header_timeout) core_.stop();
    flush();
    after_io();
}

asio::awaitable<void> H2Driver::run(ByteView already_read, H2Stop* stop) {
    arm_tick();
    owner_ = stop;
    if (stop != nullptr) {
        stop->attach([this] { this->stop(); });
        if (stop->requested()) this->stop();
    }
    if (!already_read.empty()) receive(already_read.data(), already_read.size());

    std::vector<std::uint8_t> buffer(16'384);
    while (!broken_ && !core_.finished_reading()) {
        reading_ = true;
        auto [ec, n] = co_await read_some(io_, asio::buffer(buffer), k_tuple);
        reading_ = false;
        if (n != 0) receive(buffer.data(), n);
        if (ec) {
            if (ec != asio::error::operation_aborted) peer_closed_ = true;
            if (ec != asio::error::eof && ec != asio::error::operation_aborted) broken_ = true;
            break;
        }
    }
    // What is in progress finishes; answers still go out unless the
    // connection broke.
    while (!done_serving()) {
        flush();
        if (done_serving()) break;
        co_await wake_.wait();
    }
    if (stop != nullptr) stop->attach({});
    owner_ = nullptr;

    const auto end = core_.end();
    if (end == H2End::Flood || end == H2End::RapidReset) {
        ZLOG_WARN(k_server_target, "closing HTTP/2 connection", log::kv("peer", io_.peer()),
                  log::kv("cause", core_.end_cause()));
    } else if (end != H2End::None) {
        ZLOG_DEBUG(k_server_target, "closing HTTP/2 connection", log::kv("peer", io_.peer()),
                   log::kv("cause", core_.end_cause()));
    }

    // After our GOAWAY the client may still be sending; closing with unread
    // bytes would reset the connection and could destroy the GOAWAY and the
    // last answers, so drain for a short while first.
    if (!broken_ && !peer_closed_ && io_.shutdown_send()) {
        lingering_ = true;
        linger_until_ = Clock::now() + std::chrono::seconds(1);
        std::size_t total = 0;
        while (total < 8 * 1024 * 1024) {
            reading_ = true;
            auto [ec, n] = co_await read_some(io_, asio::buffer(buffer), k_tuple);
            reading_ = false;
            if (ec) break;
            total += n;
        }
    }
    ended_ = true;
    tick_.cancel();
}

}  // namespace

H2Limits h2_limits(const ServerOptions& options) {
    return H2Limits{
        .max_streams = options.h2_max_streams,
        .head_limit = options.head_limit,
        .max_fields = options.max_fields,
        .target_limit = options.target_limit,
        .body_limit = options.body_limit,
        .body_budget = options.h2_body_budget,
        .header_timeout = options.header_timeout,
        .body_timeout = options.body_timeout,
        .send_timeout = options.send_timeout,
        .max_resets = options.h2_max_resets,
        .max_idle_frames = options.h2_max_idle_frames,
    };
}

asio::awaitable<void> serve_http2(H2Transport& transport, ByteView already_read, const Service& service,
                                  const ServerOptions& options, H2Stop* stop) {
    auto driver = std::make_shared<H2Driver>(co_await asio::this_coro::executor, transport, service, options);
    co_await driver->run(already_read, stop);
}

}  // namespace zelvane::http
