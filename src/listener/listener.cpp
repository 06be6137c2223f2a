#include "listener/listener.hpp"

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "listener/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>

namespace zelvane::dns::listener {

std::string ListenerError::message() const {
    switch (kind_) {
        case Kind::UdpBind: return "failed to bind UDP socket: " + text_;
        case Kind::TcpBind: return "failed to bind TCP listener: " + text_;
        case Kind::AcceptEnded: return "TCP listener stopped accepting: " + text_;
    }
    return text_;
}

namespace {

asio::awaitable<void> udp_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options) {
    const ListenerError error = co_await run_udp_listener(std::move(listen), client, runtime, options);
    ZLOG_ERROR(k_target, "UDP listener failed", log::kv("error", error.message()));
}

asio::awaitable<void> tcp_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options) {
    const ListenerError error = co_await run_tcp_listener(std::move(listen), client, runtime, options);
    ZLOG_ERROR(k_target, "TCP listener failed", log::kv("error", error.message()));
}

asio::awaitable<void> dot_task(upstream::UpstreamClient client, Runtime& runtime, ListenerOptions options) {
    const ListenerError error = co_await run_dot_listener(client, runtime, std::move(options));
    ZLOG_ERROR(k_target, "TCP listener failed", log::kv("error", error.message()),
               log::kv("transport", std::string_view{"tls"}));
}

}  // namespace

asio::awaitable<void> run_dns_listeners(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                                        ListenerOptions options) {
    // Both listener tasks run on this task's executor, so the event that the
    // first one to end signals is only ever touched from this thread.
    const auto ex = co_await asio::this_coro::executor;
    struct Ended {
        explicit Ended(const asio::any_io_executor& e) : event{e} {}
        Event event;
        bool done = false;
    };
    auto ended = std::make_shared<Ended>(ex);
    if (!options.gauge) {
        options.gauge = std::make_shared<QueryGauge>();
        asio::co_spawn(ex, trim_after_bursts(options.gauge, options.trim), TaskFailureLogger{k_target, "memory trim"});
    }
    const auto on_end = [ended](std::string_view task) {
        return [ended, task](std::exception_ptr e) {
            log_task_failure(k_target, task, e);
            ended->done = true;
            ended->event.notify();
        };
    };
    const bool dot = options.tls && !options.dot_listen.empty();
    if (dot) {
        // One cap for TCP and TLS connections together, split between the
        // two acceptors: each descriptor of the budget is spent once.
        options.tcp_max_connections = std::max<std::size_t>(1, options.tcp_max_connections / 2);
        asio::co_spawn(ex, dot_task(client, runtime, options), TaskFailureLogger{k_target, "TLS listener"});
    }
    asio::co_spawn(ex, udp_task(client, listen, runtime, options), on_end("UDP listener"));
    asio::co_spawn(ex, tcp_task(std::move(client), std::move(listen), runtime, options), on_end("TCP listener"));
    // Returns when either ends; the other goes on serving, never awaited.
    while (!ended->done) co_await ended->event.wait();
}

}  // namespace zelvane::dns::listener
