// The graceful stop and the deadlines of the server's connections: each
// worker's sessions, swept for passed deadlines and told of the stop, and
// the count of open connections the accept loop waits on.
#pragma once

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "http/h2_server.hpp"
#include "http/server_io.hpp"
#include "http/server_options.hpp"
#include "net/accept_loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace zelvane::http::detail {

class Session;

// The sessions of one worker, linked through the sessions themselves. Only
// that worker's thread touches its list.
struct SessionList {
    Session* head = nullptr;
    asio::steady_timer* sweeper = nullptr;
};

// What the accept loop, the signal task and the connection tasks share. The
// atomics are touched from any thread; the plain fields marked main are
// touched only on the accept loop's thread.
struct DrainState {
    explicit DrainState(Runtime& runtime) : lists(runtime.worker_count()) {
        for (std::size_t i = 0; i < runtime.worker_count(); ++i) workers.push_back(runtime.worker(i).get_executor());
    }
    // One connection outside any server: one list, no workers to notify.
    explicit DrainState(asio::any_io_executor executor) : lists(1), main{std::move(executor)} {}

    // The list of the calling worker's sessions.
    SessionList& this_list() { return lists.size() == 1 ? lists[0] : lists[this_worker_index()]; }

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};
    std::vector<SessionList> lists;
    std::vector<asio::io_context::executor_type> workers;
    asio::any_io_executor main;
    // main: cleared when the accept loop is past needing them. These, and
    // each list's sweeper, are set and cleared by the coroutine that owns the
    // object, and read only by lambdas posted to that coroutine's executor,
    // so a pointer seen there is live; the drain needs no cancellation slot
    // bound to every read and write for it.
    net::AcceptLoop* accepting = nullptr;
    Event* waiter = nullptr;
};

using Clock = std::chrono::steady_clock;

// One connection's place in its worker's list, its deadline and its part in
// the stop. The stream it serves (plain, or TLS over `socket`) is the
// caller's and outlives it.
class Session {
public:
    Session(std::shared_ptr<DrainState> state, tcp::socket& socket, net::ConnectionHandle handle = {})
        : state_{std::move(state)},
          socket_{socket},
          list_{&state_->this_list()},
          handle_{std::move(handle)},
          watched_{handle_.attach(socket)} {
        next_ = list_->head;
        if (next_) next_->prev_ = this;
        list_->head = this;
    }
    ~Session() {
        if (prev_) prev_->next_ = next_;
        else list_->head = next_;
        if (next_) next_->prev_ = prev_;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    tcp::socket& socket() { return socket_; }
    Session* next() const { return next_; }

    // Runs on this session's worker: between requests the pending header read
    // is cancelled; otherwise the current answer is the last one.
    void on_stop() {
        if (notified_) return;
        notified_ = true;
        ZLOG_TRACE(k_server_target, "signal received in task, starting graceful shutdown");
        error_code ignored;
        if (idle_) socket_.cancel(ignored);
        if (h2_ != nullptr) h2_->request();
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
    void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }
    void expires_never() { deadline_ = Clock::time_point::max(); }
    void sweep(Clock::time_point now) {
        if (deadline_ <= now) {
            deadline_ = Clock::time_point::max();
            error_code ignored;
            socket_.cancel(ignored);
        }
    }

private:
    std::shared_ptr<DrainState> state_;
    tcp::socket& socket_;
    SessionList* list_;
    Session* prev_ = nullptr;
    Session* next_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
    H2Stop* h2_ = nullptr;
    bool idle_ = false;
    bool notified_ = false;
    bool started_ = false;
    const net::ConnectionHandle handle_;
    const net::SocketWatch watched_;
};

// Counts the connection task as open for exactly as long as it exists; the
// last one to end after the stop wakes the accept loop's wait.
class OpenGuard {
public:
    explicit OpenGuard(std::shared_ptr<DrainState> state) : state_{std::move(state)} {}
    ~OpenGuard() {
        if (state_->open.fetch_sub(1) == 1 && state_->stopping.load()) {
            asio::post(state_->main, [state = state_] {
                if (state->waiter) state->waiter->notify();
            });
        }
    }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

private:
    std::shared_ptr<DrainState> state_;
};

// Sets the stop going: the accept loop stops, each worker's sweep ends and
// its sessions are told.
void begin_stop(const std::shared_ptr<DrainState>& state);

// Starts worker `index`'s deadline sweep, every `interval`.
void start_sweep(const std::shared_ptr<DrainState>& state, std::size_t index, Clock::duration interval);

}  // namespace zelvane::http::detail
