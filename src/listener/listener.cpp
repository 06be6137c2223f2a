#include "listener/listener.hpp"

#include "core/log.hpp"
#include "listener/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace zelvane::listener {

namespace {

asio::awaitable<void> udp_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options) {
    const ListenerError error = co_await run_udp_listener(std::move(listen), client, runtime, options);
    ZLOG_ERROR(k_target, "UDP listener failed", log::kv("error", error.display()));
}

asio::awaitable<void> tcp_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options) {
    const ListenerError error = co_await run_tcp_listener(std::move(listen), client, runtime, options);
    ZLOG_ERROR(k_target, "TCP listener failed", log::kv("error", error.display()));
}

}  // namespace

asio::awaitable<void> run_dns_listeners(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                                        ListenerOptions options) {
    // Both listener tasks run on this task's executor, so the timer that the
    // first one to end cancels is only ever touched from this thread.
    const auto ex = co_await asio::this_coro::executor;
    struct Ended {
        explicit Ended(const asio::any_io_executor& e) : timer{e, asio::steady_timer::time_point::max()} {}
        asio::steady_timer timer;
        bool done = false;
    };
    auto ended = std::make_shared<Ended>(ex);
    auto on_end = [ended](std::exception_ptr e) {
        log_task_failure("listener task failed", e);
        ended->done = true;
        ended->timer.cancel();
    };
    asio::co_spawn(ex, udp_task(client, listen, runtime, options), on_end);
    asio::co_spawn(ex, tcp_task(std::move(client), std::move(listen), runtime, options), on_end);
    // Returns when either ends; the other goes on serving, never awaited.
    while (!ended->done) co_await ended->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvane::listener
