// The graceful stop and the deadlines of the server's connections, by
// cancellation signals: each connection task is spawned bound to a signal
// of its worker's drain, which emits `total` for the stop (take nothing
// new, lose nothing in hand) and `terminal` when the connection's deadline
// has passed (end what it waits for). What a signal means at that moment is
// the session's to decide; the drain holds no pointer to a session.
#pragma once

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "http/h2_server.hpp"
#include "http/server_io.hpp"
#include "http/server_options.hpp"
#include "net/accept_loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string_view>
#include <vector>

namespace zelvane::http::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view k_connection_task = "HTTP connection";

// One connection's place in its worker's drain: the signal its task is bound
// to and the deadline the sweep holds it to. The drain owns it, so it
// outlives the task (Asio requires a signal to outlive what it is bound to).
struct Watch {
    asio::cancellation_signal signal;
    Clock::time_point deadline = Clock::time_point::max();
};

// One worker's part of the drain. Only that worker's thread touches it:
// the signals are emitted there, and their slots bound there.
struct WorkerDrain {
    std::list<Watch> watches;
    // Ends the worker's deadline sweep.
    asio::cancellation_signal sweep_stop;
};

// What the accept loop, the signal task and the connection tasks share. The
// atomics are touched from any thread; `accept_stop` and `drained` only on
// the accept loop's thread (`main`).
struct DrainState {
    DrainState(Runtime& runtime, asio::any_io_executor main_executor)
        : workers(runtime.worker_count()), main{std::move(main_executor)}, drained{main} {
        for (std::size_t i = 0; i < runtime.worker_count(); ++i) executors.push_back(runtime.worker(i).get_executor());
    }
    // One connection outside any server: one worker, nothing emitted.
    explicit DrainState(asio::any_io_executor executor) : workers(1), main{std::move(executor)}, drained{main} {}

    // The calling worker's part.
    WorkerDrain& this_worker() { return workers.size() == 1 ? workers[0] : workers[this_worker_index()]; }

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};
    std::vector<WorkerDrain> workers;
    std::vector<asio::io_context::executor_type> executors;
    asio::any_io_executor main;
    // Stops the accept loop: its handler is the loop's for as long as it runs.
    asio::cancellation_signal accept_stop;
    // Notified when the last connection has ended after the stop.
    Event drained;
};

// A connection's part in the stop and its deadlines. The stream it serves
// (plain, or TLS over `socket`) is the caller's and outlives it.
class Session {
public:
    Session(std::shared_ptr<DrainState> state, tcp::socket& socket, Watch& watch, net::ConnectionHandle handle = {})
        : state_{std::move(state)},
          socket_{socket},
          watch_{watch},
          handle_{std::move(handle)},
          watched_{handle_.attach(socket)} {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    tcp::socket& socket() { return socket_; }

    // Makes the drain's signals this session's to read for the rest of the
    // calling task: what reaches the operation awaited at the time is what
    // on_signal() says. A call again clears what an earlier signal left.
    // The task's state must be reset before the session ends (end_signals).
    asio::awaitable<void> follow_signals();
    // Forgets a signal that came as the awaited operation completed, so that
    // a request's service call never sees it.
    asio::awaitable<void> clear_signal();

    // The stop seen by the session itself; true the first time.
    bool note_stop() {
        if (notified_) return false;
        notified_ = true;
        ZLOG_TRACE(k_server_target, "signal received in task, starting graceful shutdown");
        return true;
    }
    void set_idle(bool idle) {
        idle_ = idle;
        report_busy(!idle);
    }
    // The connection's state for its front's table, which closes idle ones
    // of a client at its share. A TLS connection counts as in its handshake
    // until it is first busy.
    void report_busy(bool busy) {
        started_ = started_ || busy;
        if (started_) handle_.set(busy ? net::ConnectionState::Busy : net::ConnectionState::Idle);
    }
    // While the connection speaks HTTP/2, the stop goes to its session.
    void set_h2(H2Stop* stop) { h2_ = stop; }

    // Deadlines are checked by the worker's sweep rather than by a timer per
    // operation: re-arming a timer on every request costs a timerfd update.
    void expires_after(Clock::duration d) { watch_.deadline = Clock::now() + d; }
    void expires_never() { watch_.deadline = Clock::time_point::max(); }

private:
    // Runs on this session's worker as a signal comes; the answer is what
    // the awaited operation gets. A passed deadline ends it; the stop ends
    // only the wait between requests (and the TLS handshake), tells an
    // HTTP/2 session, and otherwise leaves the current answer to be the last.
    asio::cancellation_type on_signal(asio::cancellation_type type);

    std::shared_ptr<DrainState> state_;
    tcp::socket& socket_;
    Watch& watch_;
    H2Stop* h2_ = nullptr;
    bool idle_ = false;
    bool notified_ = false;
    bool started_ = false;
    const net::ConnectionHandle handle_;
    const net::SocketWatch watched_;
};

// Puts the calling task's cancellation state back to Asio's default, so that
// nothing of a session that has ended is reached by a later signal.
asio::awaitable<void> end_signals();

// Counts the connection task as open for exactly as long as it exists; the
// last one to end after the stop wakes the accept loop's wait.
class OpenGuard {
public:
    explicit OpenGuard(std::shared_ptr<DrainState> state) : state_{std::move(state)} {}
    ~OpenGuard() {
        if (state_->open.fetch_sub(1) == 1 && state_->stopping.load()) {
            asio::post(state_->main, [state = state_] { state->drained.notify(); });
        }
    }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

private:
    std::shared_ptr<DrainState> state_;
};

// Called on a worker: a watch for a new connection task there, and the
// completion to spawn that task with (it logs a failure and gives the watch
// back once the task is over).
using WatchPlace = std::list<Watch>::iterator;
WatchPlace take_watch(const std::shared_ptr<DrainState>& state);
struct WatchReturn {
    std::shared_ptr<DrainState> state;
    WatchPlace place;
    asio::any_io_executor executor;
    void operator()(std::exception_ptr e) const;
};

// Sets the stop going: the accept loop stops, each worker's sweep ends and
// its connections are signalled.
void begin_stop(const std::shared_ptr<DrainState>& state);

// Starts worker `index`'s deadline sweep, every `interval`.
void start_sweep(const std::shared_ptr<DrainState>& state, std::size_t index, Clock::duration interval);

}  // namespace zelvane::http::detail
