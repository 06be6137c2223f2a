/*
 * Starts the DNS front end and reports how its listeners end. run_dns_listeners fills in the
 * shared plan, gauges and connection tables, splits the connection cap, then spawns one task per
 * listener with its own copy of the options; the shared pointers inside keep those copies on the
 * same state. A plain UDP or TCP task that ends logs its error and wakes the coroutine through a
 * shared flag and event. BindReport gathers bind results separately, posting each onto its
 * waiter's executor. ListenerError and the hint functions turn a failure into text for logs and
 * the status line.
 */
#include "listener/listener.hpp"

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "listener/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

bool ListenerError::permission_denied() const {
    // The error keeps only text, so this matches it against the system's wording for EACCES; text
    // worded differently would not match.
    return kind_ != Kind::AcceptEnded && text_ == system_error_text(EACCES);
}

std::string_view bind_hint(const ListenerError& error, std::string_view listen) {
    if (!error.permission_denied()) return {};
    // The last colon, so that an IPv6 address such as [::1]:53 still yields 53.
    const auto colon = listen.rfind(':');
    unsigned port = 0;
    if (colon == std::string_view::npos) return {};
    const auto digits = listen.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port >= 1024) return {};
    return "ports below 1024 need root or CAP_NET_BIND_SERVICE";
}

std::string bind_status(const ListenerError& error, std::string_view listen) {
    std::string text = std::string{listen} + ": " + error.message();
    if (const auto hint = bind_hint(error, listen); !hint.empty()) text += " (" + std::string{hint} + ")";
    return text;
}

void BindReport::add(std::string failure) {
    // Posting puts each change on the waiter's executor, so the counter and the list need no lock
    // while that executor runs one handler at a time. The captured shared pointer keeps the report
    // alive until the handler runs, so a shared_ptr must own the report before add is called.
    asio::post(waiter_, [self = shared_from_this(), failure = std::move(failure)]() mutable {
        ++self->reported_;
        if (!failure.empty()) self->failures_.push_back(std::move(failure));
        self->event_.notify();
    });
}

// Returns at once when nothing is expected. The count is tested again after each wake, since a
// notification may stand for one bind and not the last.
asio::awaitable<std::vector<std::string>> BindReport::wait() {
    while (reported_ < expected_) co_await event_.wait();
    co_return failures_;
}

namespace {

// The ERROR event of a listener that ended; the address only when there are
// several to tell apart, the hint only when there is one to give.
void log_listener_failed(std::string_view message, const ListenerError& error, std::string_view listen, bool several) {
    const auto hint = bind_hint(error, listen);
    if (several && !hint.empty()) {
        ZLOG_ERROR(k_target, message, log::kv("error", error.message()), log::kv("addr", listen),
                   log::kv("hint", hint));
    } else if (several) {
        ZLOG_ERROR(k_target, message, log::kv("error", error.message()), log::kv("addr", listen));
    } else if (!hint.empty()) {
        ZLOG_ERROR(k_target, message, log::kv("error", error.message()), log::kv("hint", hint));
    } else {
        ZLOG_ERROR(k_target, message, log::kv("error", error.message()));
    }
}

// The client is held by value because run_udp_listener takes it by reference and may run on after
// run_dns_listeners has returned; runtime is only referenced and must outlive the task.
asio::awaitable<void> udp_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options, bool several) {
    const ListenerError error = co_await run_udp_listener(listen, client, runtime, options);
    log_listener_failed("UDP listener failed", error, listen, several);
}

asio::awaitable<void> tcp_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options, bool several, std::shared_ptr<net::ConnectionTable> table) {
    const ListenerError error = co_await run_tcp_listener(listen, client, runtime, options, std::move(table));
    log_listener_failed("TCP listener failed", error, listen, several);
}

asio::awaitable<void> dot_task(upstream::UpstreamClient client, std::string listen, Runtime& runtime,
                               ListenerOptions options, bool several, std::shared_ptr<net::ConnectionTable> table) {
    const ListenerError error =
        co_await run_dot_listener(listen, client, runtime, std::move(options), std::move(table));
    const auto hint = bind_hint(error, listen);
    if (several) {
        ZLOG_ERROR(k_target, "TCP listener failed", log::kv("error", error.message()), log::kv("addr", listen),
                   log::kv("transport", std::string_view{"tls"}));
    } else if (!hint.empty()) {
        ZLOG_ERROR(k_target, "TCP listener failed", log::kv("error", error.message()), log::kv("hint", hint),
                   log::kv("transport", std::string_view{"tls"}));
    } else {
        ZLOG_ERROR(k_target, "TCP listener failed", log::kv("error", error.message()),
                   log::kv("transport", std::string_view{"tls"}));
    }
}

}  // namespace

// A plan already set wins: the client and the options' router, cache and rate limit are then not
// put into it.
void with_plan(ListenerOptions& options, const upstream::UpstreamClient& client) {
    if (options.plan) return;
    options.plan = forward::fixed_plan(
        {.upstream = client, .router = options.router, .cache = options.cache, .rate_limit = options.rate_limit});
}

asio::awaitable<void> run_dns_listeners(upstream::UpstreamClient client, std::vector<std::string> listen,
                                        Runtime& runtime, ListenerOptions options) {
    // Every listener serves from the one plan.
    with_plan(options, client);
    // Both listener tasks run on this task's executor, so the event that the
    // first one to end signals is only ever touched from this thread.
    const auto ex = co_await asio::this_coro::executor;
    struct Ended {
        explicit Ended(const asio::any_io_executor& e) : event{e} {}
        Event event;
        bool done = false;
    };
    // Shared because listeners still running can end after this coroutine has returned, and their
    // handlers write to it.
    auto ended = std::make_shared<Ended>(ex);
    if (!options.connections) options.connections = std::make_shared<BurstGauge>();
    // Only a gauge made here brings a trim task with it; a caller passing its own gets none from
    // this function. The connection gauge must exist by now, as the task takes both.
    if (!options.gauge) {
        options.gauge = std::make_shared<QueryGauge>();
        asio::co_spawn(ex, trim_after_bursts(options.gauge, options.connections, options.trim),
                       TaskFailureLogger{k_target, "memory trim"});
    }
    const auto on_end = [ended](std::string_view task) {
        return [ended, task](std::exception_ptr e) {
            log_task_failure(k_target, task, e);
            // Set before notifying, and tested before waiting, so an end that comes before the
            // wait is not missed.
            ended->done = true;
            ended->event.notify();
        };
    };
    const bool dot = options.tls && !options.dot_listen.empty();
    // One cap for every TCP and TLS acceptor together, split between them:
    // each descriptor of the budget is spent once.
    const std::size_t acceptors = listen.size() + (dot ? options.dot_listen.size() : 0);
    // With 2 plain addresses and 1 TLS address, a cap of 1024 gives each acceptor 341. The inner
    // max avoids dividing by zero, and the outer one leaves each acceptor at least one connection.
    options.tcp_max_connections =
        std::max<std::size_t>(1, options.tcp_max_connections / std::max<std::size_t>(1, acceptors));
    // A client's share is of a front, whichever of its addresses it uses.
    const auto tcp_table = options.tcp_table ? options.tcp_table : make_stream_table(options, false);
    if (options.metrics) watch_table(*options.metrics, false, tcp_table);
    if (dot) {
        // Copied after the split, so the TLS listeners get the reduced cap.
        ListenerOptions dot_options = options;
        // The readiness status reports the plain DNS listeners only.
        dot_options.bind_report = nullptr;
        const auto dot_table = options.dot_table ? options.dot_table : make_stream_table(options, true);
        if (options.metrics) watch_table(*options.metrics, true, dot_table);
        for (const auto& addr : options.dot_listen) {
            // The handler is not on_end, so a TLS listener that ends does not wake this coroutine.
            asio::co_spawn(ex, dot_task(client, addr, runtime, dot_options, options.dot_listen.size() > 1, dot_table),
                           TaskFailureLogger{k_target, "TLS listener"});
        }
    }
    const bool several = listen.size() > 1;
    for (const auto& addr : listen) {
        asio::co_spawn(ex, udp_task(client, addr, runtime, options, several), on_end("UDP listener"));
        asio::co_spawn(ex, tcp_task(client, addr, runtime, options, several, tcp_table), on_end("TCP listener"));
    }
    // Returns when any ends; the others go on serving, never awaited.
    while (!ended->done) co_await ended->event.wait();
}

}  // namespace zelvane::dns::listener
