#include "net/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zelvane::net {

namespace detail {

// What the loop and the slots share. The count is touched from any thread;
// `waiting` only on the loop's thread.
struct Gate {
    // A cap of 0 becomes 1; with 0 the loop would wait at once for a release that no slot could
    // make.
    Gate(asio::any_io_executor ex, std::size_t cap) : loop{std::move(ex)}, max{std::max<std::size_t>(1, cap)} {}

    const asio::any_io_executor loop;
    const std::size_t max;
    std::atomic<std::size_t> open{0};
    std::atomic<std::uint64_t> cap_reached{0};
    // Set while the loop waits at the cap, on this event.
    Event* waiting = nullptr;
};

}  // namespace detail

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto k_report_interval = std::chrono::seconds(1);
// At the cap with every connection busy, how often a loop that closes idle
// ones looks again (a busy one turns idle without freeing its slot).
constexpr auto k_idle_poll = std::chrono::milliseconds(50);

}  // namespace

bool is_connection_error(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED:
        case ECONNRESET:
        case ECONNREFUSED:
        case EPROTO:
        case EPERM:  // a firewall rule refused this connection
        case ENETDOWN:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

bool ErrorThrottle::admit(Clock::time_point now, std::size_t& suppressed) {
    // `last_` moves only on a report, so steady errors still get through: with a one-second
    // interval, errors at 0, 0.3, 0.6 and 1.0 s give reports at 0 (0 suppressed) and 1.0 (2
    // suppressed).
    if (last_ && now - *last_ < interval_) {
        ++held_;
        return false;
    }
    last_ = now;
    suppressed = held_;
    held_ = 0;
    return true;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void ConnectionSlot::release() {
    if (entry_) {
        entry_->table->release(*entry_);
        entry_.reset();
    }
    if (!gate_) return;
    const auto gate = std::move(gate_);
    // The loop waits only with every slot taken, so only the release that
    // frees the first slot can find it waiting; it wakes the loop on the
    // loop's own thread (the event is not thread-safe).
    if (gate->open.fetch_sub(1, std::memory_order_acq_rel) == gate->max) {
        asio::post(gate->loop, [gate] {
            if (gate->waiting) gate->waiting->notify();
        });
    }
}

asio::awaitable<void> holding(ConnectionSlot slot, asio::awaitable<void> task) {
    // If the task throws, the slot is released when the coroutine frame is destroyed.
    co_await std::move(task);
    slot.release();
}

AcceptLoop::AcceptLoop(tcp::acceptor& acceptor, AcceptOptions options, AcceptHandlers handlers)
    : acceptor_{acceptor},
      options_{std::move(options)},
      handlers_{std::move(handlers)},
      gate_{std::make_shared<detail::Gate>(acceptor.get_executor(), options_.max_connections)},
      timer_{acceptor.get_executor()},
      slot_freed_{acceptor.get_executor()},
      throttle_{k_report_interval} {}

// A wake-up already posted may still run after this and must not reach the destroyed event.
AcceptLoop::~AcceptLoop() { gate_->waiting = nullptr; }

std::size_t AcceptLoop::open_connections() const { return gate_->open.load(std::memory_order_acquire); }

std::function<AcceptFigures()> AcceptLoop::figures() const {
    return [gate = gate_] {
        return AcceptFigures{.open = gate->open.load(std::memory_order_relaxed),
                             .cap_reached = gate->cap_reached.load(std::memory_order_relaxed)};
    };
}

void AcceptLoop::stop() {
    stopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    timer_.cancel();
    slot_freed_.notify();
}

asio::awaitable<error_code> AcceptLoop::run() {
    const auto& table = options_.table;
    const bool close_idle = options_.close_idle_at_cap && table;
    for (;;) {
        bool counted = false;
        while (!stopped_ && gate_->open.load(std::memory_order_acquire) >= gate_->max) {
            if (close_idle && table->has_idle()) break;
            if (!counted) gate_->cap_reached.fetch_add(1, std::memory_order_relaxed);
            counted = true;
            if (close_idle) {
                timer_.expires_after(k_idle_poll);
                co_await timer_.async_wait(k_tuple);
                continue;
            }
            gate_->waiting = &slot_freed_;
            co_await slot_freed_.wait();
            gate_->waiting = nullptr;
        }
        if (stopped_) co_return error_code{};

        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor_.async_accept(handlers_.next_executor(), peer, k_tuple);
        if (stopped_) co_return error_code{};
        if (ec) {
            if (!acceptor_.is_open()) co_return ec;
            if (!handlers_.is_quiet || !handlers_.is_quiet(ec)) {
                std::size_t suppressed = 0;
                if (throttle_.admit(ErrorThrottle::Clock::now(), suppressed)) handlers_.on_error(ec, suppressed);
            }
            if (!is_connection_error(ec)) {
                timer_.expires_after(options_.error_pause);
                co_await timer_.async_wait(k_tuple);
            }
            continue;
        }
        // Closed here, before a byte is read, by the socket's destructor.
        if (handlers_.admit && !handlers_.admit(peer.address())) continue;
        std::shared_ptr<detail::Entry> entry;
        if (table) {
            const bool need_room = close_idle && gate_->open.load(std::memory_order_acquire) >= gate_->max;
            auto admission = table->admit(peer.address(), socket.get_executor(), need_room);
            using Verdict = ConnectionTable::Verdict;
            if (handlers_.on_limited &&
                (admission.verdict == Verdict::ClosedOldest || admission.verdict == Verdict::Refused)) {
                handlers_.on_limited(peer.address(), admission.verdict);
            }
            if (!admission.entry) continue;
            entry = std::move(admission.entry);
        }
        gate_->open.fetch_add(1, std::memory_order_acq_rel);
        handlers_.on_connection(std::move(socket), peer, ConnectionSlot{gate_, std::move(entry)});
    }
}

}  // namespace zelvane::net
