/*
 * Checks two promises of the worker threads: an exception that leaves a handler is logged without
 * ending the worker, and workers run with the service's signals blocked. Both tests post handlers
 * to a chosen worker and use a promise to wait until that worker has run them.
 */
#include "core/runtime.hpp"
#include "core/log.hpp"
#include "helpers.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

namespace log_capture = test::log_capture;

TEST(Runtime, AWorkerLogsAnEscapedExceptionAndKeepsRunning) {
    log_capture::install("error");
    Runtime runtime{1};
    asio::post(runtime.worker(0), [] { throw std::runtime_error("handler blew up"); });
    // An int has no what() text, so the log line can only say unknown.
    asio::post(runtime.worker(0), [] { throw 42; });
    std::promise<void> ran;
    asio::post(runtime.worker(0), [&] { ran.set_value(); });
    // The single worker takes handlers in the order posted, so this one runs only after both
    // throws. The time limit turns a dead worker into a failure instead of a hang.
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    runtime.stop();

    const std::string text = log_capture::text();
    EXPECT_NE(text.find("ERROR zelvane: uncaught exception in worker error=handler blew up"), std::string::npos)
        << text;
    EXPECT_NE(text.find("uncaught exception in worker error=unknown"), std::string::npos) << text;
}

// The main thread's signal set takes every signal the service handles; a
// worker that could take one would be interrupted mid-exchange by it. The
// creating thread's own mask is left as it was.
TEST(Runtime, WorkersStartWithTheMainThreadsSignalsBlocked) {
    // With a null new set, pthread_sigmask changes nothing and only reports the calling thread's
    // mask.
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Runtime runtime{2};
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        std::promise<sigset_t> mask;
        // A mask belongs to a thread, so the worker has to read its own. Waiting on get() below
        // also keeps the captured promise alive until the handler has set it.
        asio::post(runtime.worker(i), [&] {
            sigset_t m;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &m);
            mask.set_value(m);
        });
        const sigset_t m = mask.get_future().get();
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
            EXPECT_EQ(sigismember(&m, sig), 1) << "worker " << i << " signal " << sig;
        }
    }
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    }
}

}  // namespace
}  // namespace zelvane
