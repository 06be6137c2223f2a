#include "http/drain.hpp"

#include "core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace zelvane::http::detail {
namespace {

// One per worker: closes the connections whose deadline has passed.
asio::awaitable<void> sweep_worker(std::shared_ptr<DrainState> state, std::size_t index, Clock::duration interval) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    SessionList& list = state->lists[index];
    // Cleared however the sweep ends: begin_stop cancels what this points to.
    struct Registration {
        SessionList& list;
        ~Registration() { list.sweeper = nullptr; }
    } registration{list};
    list.sweeper = &timer;
    while (!state->stopping.load()) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(k_tuple);
        if (ec) break;
        const auto now = Clock::now();
        for (Session* s = list.head; s != nullptr;) {
            Session* next = s->next();
            s->sweep(now);
            s = next;
        }
    }
}

// Pause before a failed sweep starts again. Its worker may have no reactor
// (one that could not be opened for want of descriptors throws at the
// sweep's first timer), so the pause is timed on the accept loop's thread,
// and a failure that repeats logs once a second rather than spinning.
constexpr auto k_sweep_restart_pause = std::chrono::seconds(1);

}  // namespace

// Without its sweep a worker's connections have no deadlines: one that ends
// by an exception is logged and started again for as long as the server runs.
void start_sweep(const std::shared_ptr<DrainState>& state, std::size_t index, Clock::duration interval) {
    asio::co_spawn(state->workers[index], sweep_worker(state, index, interval),
                   [state, index, interval](std::exception_ptr e) {
                       if (!e) return;
                       log_task_failure(k_server_target, "deadline sweep", e);
                       asio::post(state->main, [state, index, interval] {
                           auto pause = std::make_shared<asio::steady_timer>(state->main, k_sweep_restart_pause);
                           pause->async_wait([state, index, interval, pause](const error_code& ec) {
                               if (!ec && !state->stopping.load()) start_sweep(state, index, interval);
                           });
                       });
                   });
}

void begin_stop(const std::shared_ptr<DrainState>& state) {
    ZLOG_TRACE(k_server_target, "received graceful shutdown signal. Telling tasks to shutdown");
    state->stopping.store(true);
    asio::post(state->main, [state] {
        if (state->accepting) state->accepting->stop();
    });
    for (std::size_t i = 0; i < state->workers.size(); ++i) {
        asio::post(state->workers[i], [state, i] {
            auto& list = state->lists[i];
            if (list.sweeper) list.sweeper->cancel();
            for (Session* s = list.head; s != nullptr;) {
                Session* next = s->next();
                s->on_stop();
                s = next;
            }
        });
    }
}

}  // namespace zelvane::http::detail
