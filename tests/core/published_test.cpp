#include "core/published.hpp"
#include "core/runtime.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

// What each worker reads, read on that worker.
template <class F>
auto on_worker(Runtime& runtime, std::size_t i, F f) {
    std::promise<decltype(f())> result;
    asio::post(runtime.worker(i), [&] { result.set_value(f()); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

TEST(Published, EveryWorkerTakesTheNewValueAndAHeldOneLivesOnUntilReleased) {
    Runtime runtime{3};
    Published<int> value{runtime, std::make_shared<const int>(1)};
    std::shared_ptr<const int> held = on_worker(runtime, 1, [&] { return value.hold(); });
    std::weak_ptr<const int> first = held;

    value.publish(std::make_shared<const int>(2));
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        // The post that swaps the value came before this one.
        EXPECT_EQ(on_worker(runtime, i, [&] { return value.current(); }), 2) << "worker " << i;
    }
    EXPECT_EQ(value.current(), 2);  // off the workers: the latest
    EXPECT_EQ(*held, 1);            // what a task held is still what it began with
    held.reset();
    EXPECT_TRUE(first.expired());
    runtime.stop();
}

// Readers on every worker while the main thread republishes: a read never
// sees a freed value (under the sanitizers) and values only move forward.
TEST(Published, ReadsOnEveryWorkerWhileRepublishing) {
    Runtime runtime{4};
    Published<std::vector<int>> value{runtime, std::make_shared<const std::vector<int>>(64, 0)};
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::promise<void>> done(runtime.worker_count());
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        asio::post(runtime.worker(i), [&, i] {
            // A loop of posts, so the worker runs the publisher's posts between reads.
            struct Reader {
                Published<std::vector<int>>& value;
                std::atomic<bool>& stop;
                std::atomic<int>& backwards;
                std::promise<void>& done;
                asio::io_context& context;
                int last = 0;
                void operator()() {
                    const auto held = value.hold();
                    const int now = value.current().back();
                    if (now < last || held->back() < last) backwards.fetch_add(1);
                    last = now;
                    if (stop.load()) return done.set_value();
                    asio::post(context, *this);
                }
            };
            Reader{value, stop, backwards, done[i], runtime.worker(i)}();
        });
    }
    for (int v = 1; v <= 500; ++v) value.publish(std::make_shared<const std::vector<int>>(64, v));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(backwards.load(), 0);
    runtime.stop();
}

// The main context's thread has its slot too (the DoH accept loop reads
// there), and `applied` runs once every thread has taken the value.
TEST(Published, TheMainContextReadsItsOwnAndAppliedComesLast) {
    Runtime runtime{2};
    Published<int> value{runtime, std::make_shared<const int>(1)};
    std::promise<void> applied;
    value.publish(std::make_shared<const int>(2), [&] { applied.set_value(); });
    auto done = applied.get_future();
    std::promise<int> on_main;
    asio::post(runtime.main_context(), [&] { on_main.set_value(value.current()); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) runtime.main_context().run_one();
    runtime.main_context().restart();
    runtime.main_context().poll();
    EXPECT_EQ(on_main.get_future().get(), 2);
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        EXPECT_EQ(on_worker(runtime, i, [&] { return value.current(); }), 2);
    }
    runtime.stop();
}

TEST(Published, AFixedValueIsReadAsItIs) {
    const Published<int> value{std::make_shared<const int>(7)};
    EXPECT_EQ(value.current(), 7);
    EXPECT_EQ(*value.hold(), 7);
}

}  // namespace
}  // namespace zelvane
