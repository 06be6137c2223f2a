// The multi-threaded runtime: one io_context per worker thread, plus the main
// thread's own io_context for the main sequence and the HTTP accept loop.
//
// A task spawned on a worker stays on that worker's thread for its whole life,
// so what it runs is single-threaded and needs no locks. What it owns may still
// be bound to another context (a socket accepted onto another worker, the
// shared connection pool): that is why the destructor shuts every context's
// services down before any context is destroyed. Spreading work means picking
// a worker with next_worker().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zelvane {

namespace asio = boost::asio;

// CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

// Index of the calling worker thread; 0 on any thread that is not a worker.
std::size_t this_worker_index();

class Runtime;
// The runtime whose worker the calling thread is; null on any other thread.
const Runtime* this_worker_runtime();

// The signals only the main thread takes: the stops (SIGINT, SIGTERM) and the
// ones it logs and otherwise ignores (SIGHUP, SIGUSR1, SIGUSR2). While one of
// these exists, the calling thread has them blocked, so a thread it starts
// inherits them blocked; the previous mask comes back at the end of its scope.
class MainThreadSignalsBlocked {
public:
    MainThreadSignalsBlocked();
    ~MainThreadSignalsBlocked();
    MainThreadSignalsBlocked(const MainThreadSignalsBlocked&) = delete;
    MainThreadSignalsBlocked& operator=(const MainThreadSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Runs `context` until it is stopped. An exception that escapes one of its
// handlers is logged as an ERROR and the loop goes on: a bug in one
// connection's code must not end the process.
void run_guarded(asio::io_context& context);

class Runtime {
public:
    // `workers` 0 means one per available CPU.
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& main_context() { return main_; }
    asio::io_context& worker(std::size_t i) { return *workers_[i]; }
    std::size_t worker_count() const { return workers_.size(); }
    // Round robin over the workers; safe from any thread.
    asio::any_io_executor next_worker();

    // Stops every io_context and joins the worker threads. Tasks still
    // suspended are not resumed. Idempotent.
    void stop();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    asio::io_context main_{1};
    std::vector<std::unique_ptr<asio::io_context>> workers_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace zelvane
