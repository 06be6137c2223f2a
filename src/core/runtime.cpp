#include "core/runtime.hpp"

#include "core/log.hpp"
#include "core/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

namespace zelvane {

namespace {
thread_local std::size_t t_worker_index = 0;
thread_local const Runtime* t_worker_runtime = nullptr;

// When a worker writes the log lines it holds: once its loop has run out of
// ready work (a post queues behind that work), but not sooner than
// k_flush_interval after its last write; a flush that comes too soon waits
// on a timer for the rest. A busy worker so writes at most a hundred times
// a second, whatever the query rate, and an idle one writes within 10 ms.
class LogFlusher {
public:
    explicit LogFlusher(asio::io_context& context) : context_{context} {}

    static void schedule(void* self) {
        auto* f = static_cast<LogFlusher*>(self);
        asio::post(f->context_, [f] { f->out_of_work(); });
    }

private:
    static constexpr std::chrono::milliseconds k_flush_interval{10};
    using Clock = std::chrono::steady_clock;

    void out_of_work() {
        const auto now = Clock::now();
        if (now - last_ >= k_flush_interval) {
            flush(now);
            return;
        }
        if (timer_armed_) return;
        // Made on first need: a timer opens the loop's reactor, which a
        // worker that never waits on anything would otherwise never hold.
        if (!timer_) {
            try {
                timer_.emplace(context_);
            } catch (const std::exception&) {
                flush(now);  // no descriptor for the reactor: write now
                return;
            }
        }
        timer_armed_ = true;
        timer_->expires_at(last_ + k_flush_interval);
        timer_->async_wait([this](const boost::system::error_code&) {
            timer_armed_ = false;
            flush(Clock::now());
        });
    }
    void flush(Clock::time_point now) {
        log::flush_this_thread();
        last_ = now;
    }

    asio::io_context& context_;
    std::optional<asio::steady_timer> timer_;
    Clock::time_point last_{};
    bool timer_armed_ = false;
};

}  // namespace

// The last line of defence: an exception that escaped a handler is logged
// and the loop goes on. io_context::run may be called again after one
// without a restart; it returns normally only when stopped.
void run_guarded(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            ZLOG_ERROR("zelvane", "uncaught exception in worker",
                       log::kv("error", exception_text(std::current_exception())));
        }
    }
}

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const auto hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

std::size_t this_worker_index() { return t_worker_index; }

const Runtime* this_worker_runtime() { return t_worker_runtime; }

MainThreadSignalsBlocked::MainThreadSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

MainThreadSignalsBlocked::~MainThreadSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = available_cpus();
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // Concurrency hint 1: each context is run by exactly one thread, so the
        // scheduler takes its single-thread paths.
        workers_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*workers_.back()));
    }
    // The signals are taken by the main thread only: workers start with them
    // blocked, so a signal never interrupts a worker in the middle of an
    // exchange, and the one thread that handles it is the one whose loop
    // waits for it.
    const MainThreadSignalsBlocked blocked;
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this, i] {
            t_worker_index = i;
            t_worker_runtime = this;
            LogFlusher flusher{*workers_[i]};
            log::buffer_this_thread(LogFlusher::schedule, &flusher);
            run_guarded(*workers_[i]);
            log::buffer_this_thread(nullptr, nullptr);
        });
    }
}

namespace {
// execution_context::shutdown is protected; this reaches it without changing
// the type the workers are held as.
struct ServiceShutdown : asio::io_context {
    static void run(asio::io_context& ctx) {
        void (asio::execution_context::*shutdown_services)() = &ServiceShutdown::shutdown;
        (ctx.*shutdown_services)();
    }
};
}  // namespace

Runtime::~Runtime() {
    stop();
    // Tasks left suspended are destroyed with their contexts, and a task on one
    // worker may own objects of another (a shared connection pool, a socket
    // accepted onto another worker). Shutting every context's services down
    // first destroys all pending work while every context still exists;
    // destroying the contexts one by one would leave those objects pointing
    // into a context already freed.
    ServiceShutdown::run(main_);
    for (auto& w : workers_) ServiceShutdown::run(*w);
}

asio::any_io_executor Runtime::next_worker() {
    const auto i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->get_executor();
}

void Runtime::stop() {
    guards_.clear();
    main_.stop();
    for (auto& w : workers_) w->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace zelvane
