// Runs a coroutine on a test's io_context until it is done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace zelvane::test {

// Runs `ctx` until `task` is done, not until the context runs dry: idle pooled
// connections keep waits pending. A context that runs dry first fails the test.
template <typename T>
T run_task(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    ctx.restart();
    while (!out && ctx.run_one() > 0) {
    }
    if (!out) throw std::runtime_error("the io_context ran dry before the task ended");
    return std::move(*out);
}

}  // namespace zelvane::test
