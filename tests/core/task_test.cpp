/*
 * Checks the coroutine helpers on an io_context driven by hand in the test's own thread. Since
 * handlers run only inside run(), poll() or run_for(), a test can place a notify, disarm or re-arm
 * exactly between a completion being queued and being run. A context that has run out of work must
 * be restarted before it runs handlers again.
 */
#include "core/task.hpp"
#include "core/deadline.hpp"
#include "core/event.hpp"
#include "helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace zelvane {
namespace {

namespace log_capture = test::log_capture;
using namespace std::chrono_literals;

TEST(TaskBoundary, LogsWhatEscapedWithTheTaskName) {
    log_capture::install("error");
    asio::io_context io;
    // The logger is the completion handler of co_spawn, which hands it the exception that ended
    // the coroutine, so run() does not throw.
    asio::co_spawn(
        io, []() -> asio::awaitable<void> { throw std::runtime_error("handler blew up"); },
        TaskFailureLogger{"zelvane::test", "probe"});
    asio::co_spawn(
        io, []() -> asio::awaitable<void> { throw 42; }, TaskFailureLogger{"zelvane::test", "other"});
    asio::co_spawn(
        io, []() -> asio::awaitable<void> { co_return; }, TaskFailureLogger{"zelvane::test", "quiet"});
    io.run();
    const std::string text = log_capture::text();
    EXPECT_NE(text.find("ERROR zelvane::test: task failed task=probe error=handler blew up"), std::string::npos)
        << text;
    EXPECT_NE(text.find("task failed task=other error=unknown exception"), std::string::npos) << text;
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
}

TEST(Event, WakesEveryWaiterAndStaysReusable) {
    asio::io_context io;
    Event event{io.get_executor()};
    int woken = 0;
    // The closure needs a name that outlives the coroutines: a coroutine lambda reaches its
    // captures through the closure object, even after it resumes.
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await event.wait();
        ++woken;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    // poll() runs what is ready without blocking, which brings both waiters to their suspension
    // point before notify().
    io.poll();
    EXPECT_EQ(woken, 0);
    event.notify();
    io.poll();
    EXPECT_EQ(woken, 2);
    // A later wait waits again: cancelling kept the expiry at "never".
    io.restart();  // the context ran out of work
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();
    EXPECT_EQ(woken, 2);
    event.notify();
    io.poll();
    EXPECT_EQ(woken, 3);
}

TEST(Deadline, RunsOnceAtExpiryAndNeverAfterDisarmOrRearm) {
    asio::io_context io;
    // Each callback adds a different amount, so the sum tells which ones ran: 1001 is the first 1
    // plus the re-armed 1000, without the 10, 100 or 5 of the others.
    int fired = 0;
    {
        Deadline d{io.get_executor()};
        d.arm(Clock::now(), [&] { ++fired; });
        io.run_for(50ms);
        EXPECT_EQ(fired, 1);
        EXPECT_TRUE(d.expired());

        // Expired but not yet run when disarmed: the queued completion is stale.
        io.restart();
        d.arm(Clock::now() - 1s, [&] { fired += 10; });
        d.disarm();
        io.run_for(20ms);
        EXPECT_EQ(fired, 1);

        io.restart();
        d.arm(Clock::now() + 1h, [&] { fired += 100; });
        d.arm(Clock::now(), [&] { fired += 1000; });
        io.run_for(50ms);
        EXPECT_EQ(fired, 1001);

        io.restart();
        // Declared after d, the scope is destroyed before it, while the deadline it refers to
        // still exists.
        Deadline::Scope scope{d};
        d.arm(Clock::now() - 1s, [&] { fired += 5; });
    }
    // Destroyed with a completion queued: nothing runs.
    io.run_for(20ms);
    EXPECT_EQ(fired, 1001);
}

TEST(DurationText, WholeSecondsElseMilliseconds) {
    // 3000 divides evenly by 1000 and prints as seconds; 1500 would lose its half second, so it
    // stays in milliseconds.
    EXPECT_EQ(duration_text(3000ms), "3 s");
    EXPECT_EQ(duration_text(250ms), "250 ms");
    EXPECT_EQ(duration_text(1500ms), "1500 ms");
}

}  // namespace
}  // namespace zelvane
