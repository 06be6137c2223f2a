#include "http/drain.hpp"

#include "core/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace zelvane::http::detail {
namespace {

constexpr std::string_view k_sweep_task = "deadline sweep";

// One per worker: signals the connections whose deadline has passed.
asio::awaitable<void> sweep_worker(std::shared_ptr<DrainState> state, std::size_t index, Clock::duration interval) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    WorkerDrain& worker = state->workers[index];
    while (!state->stopping.load()) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(k_tuple);
        if (ec) break;
        const auto now = Clock::now();
        // A signal only cancels an operation (its completion is queued), so
        // no watch comes or goes while this walks them.
        for (Watch& watch : worker.watches) {
            if (watch.deadline <= now) {
                watch.deadline = Clock::time_point::max();
                watch.signal.emit(asio::cancellation_type::terminal);
            }
        }
    }
}

// Pause before a failed sweep starts again. Its worker may have no reactor
// (one that could not be opened for want of descriptors throws at the
// sweep's first timer), so the pause is timed on the accept loop's thread,
// and a failure that repeats logs once a second rather than spinning.
constexpr auto k_sweep_restart_pause = std::chrono::seconds(1);

}  // namespace

asio::awaitable<void> Session::follow_signals() {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state([this](asio::cancellation_type type) { return on_signal(type); },
                                                       asio::enable_terminal_cancellation());
}

asio::awaitable<void> Session::clear_signal() {
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) co_await follow_signals();
}

asio::cancellation_type Session::on_signal(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
        return asio::cancellation_type::terminal;
    }
    if (!note_stop()) return asio::cancellation_type::none;
    if (h2_ != nullptr) h2_->request();
    return idle_ ? asio::cancellation_type::terminal : asio::cancellation_type::none;
}

asio::awaitable<void> end_signals() {
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(true);
}

WatchPlace take_watch(const std::shared_ptr<DrainState>& state) {
    auto& watches = state->this_worker().watches;
    return watches.emplace(watches.end());
}

// The task's coroutine frames are gone only after this completion returns,
// and Asio's handler for the task lives in the signal's slot: the watch is
// given back from the queue, after them.
void WatchReturn::operator()(std::exception_ptr e) const {
    log_task_failure(k_server_target, k_connection_task, e);
    asio::post(executor, [state = state, place = place] { state->this_worker().watches.erase(place); });
}

// Without its sweep a worker's connections have no deadlines: one that ends
// by an exception is logged and started again for as long as the server runs.
// The task is spawned on its worker, where its stop signal is emitted.
void start_sweep(const std::shared_ptr<DrainState>& state, std::size_t index, Clock::duration interval) {
    asio::post(state->executors[index], [state, index, interval] {
        asio::co_spawn(state->executors[index], sweep_worker(state, index, interval),
                       asio::bind_cancellation_slot(
                           state->workers[index].sweep_stop.slot(), [state, index, interval](std::exception_ptr e) {
                               if (!e) return;
                               log_task_failure(k_server_target, k_sweep_task, e);
                               asio::post(state->main, [state, index, interval] {
                                   auto pause =
                                       std::make_shared<asio::steady_timer>(state->main, k_sweep_restart_pause);
                                   pause->async_wait([state, index, interval, pause](const error_code& ec) {
                                       if (!ec && !state->stopping.load()) start_sweep(state, index, interval);
                                   });
                               });
                           }));
    });
}

void begin_stop(const std::shared_ptr<DrainState>& state) {
    ZLOG_TRACE(k_server_target, "received graceful shutdown signal. Telling tasks to shutdown");
    state->stopping.store(true);
    asio::post(state->main, [state] { state->accept_stop.emit(asio::cancellation_type::terminal); });
    for (std::size_t i = 0; i < state->executors.size(); ++i) {
        asio::post(state->executors[i], [state, i] {
            WorkerDrain& worker = state->workers[i];
            worker.sweep_stop.emit(asio::cancellation_type::terminal);
            for (Watch& watch : worker.watches) watch.signal.emit(asio::cancellation_type::total);
        });
    }
}

}  // namespace zelvane::http::detail
