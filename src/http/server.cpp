// Where a request goes: serve() here wires the accept loop, which hands
// each connection to session.cpp (the TLS handshake, then HTTP/1.x request
// by request, or HTTP/2 in h2_server.cpp); a request is read by
// request_reader.cpp, its head held to request_checks.cpp, and its answer
// written by response_writer.cpp. drain.cpp keeps the connections'
// deadlines and the graceful stop.
#include "http/server.hpp"

#include "core/log.hpp"
#include "core/task.hpp"
#include "http/drain.hpp"
#include "http/server_io.hpp"
#include "http/session.hpp"
#include "net/accept_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace zelvane::http {
namespace {

using detail::begin_stop;
using detail::Clock;
using detail::DrainState;
using detail::error_code;
using detail::run_session;
using detail::start_sweep;
using detail::take_watch;
using detail::tcp;
using detail::Watch;
using detail::WatchPlace;
using detail::WatchReturn;

bool skipped_accept_error(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

}  // namespace

std::shared_ptr<net::ConnectionTable> make_connection_table(const ServerOptions& options) {
    const bool is_tls = options.tls != nullptr;
    return std::make_shared<net::ConnectionTable>(net::TableOptions{
        .per_client = options.max_connections_per_client,
        .max_handshakes = is_tls ? options.max_tls_handshakes : 0,
        .tls = is_tls,
    });
}

asio::awaitable<void> serve_connection(tcp::socket socket, Service service, ServerOptions options) {
    auto state = std::make_shared<DrainState>(co_await asio::this_coro::executor);
    state->open.fetch_add(1);
    Watch watch;  // nothing emits on it
    co_await run_session(state, service, options, std::move(socket), watch);
}

asio::awaitable<Result<void>> serve(tcp::acceptor& acceptor, Runtime& runtime, Service service,
                                    asio::awaitable<void> shutdown, ServerOptions options) {
    auto state = std::make_shared<DrainState>(runtime, co_await asio::this_coro::executor);

    const auto shortest =
        std::min({options.header_timeout, options.body_timeout, options.send_timeout, options.tls_handshake_timeout});
    const auto interval =
        std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) start_sweep(state, i, interval);

    // The signal task: whether shutdown completes or fails, the trigger goes.
    // It starts on this thread, ahead of the first accept, so once any client
    // has been served the signals are certain to be caught.
    asio::co_spawn(state->main, std::move(shutdown), [state](std::exception_ptr e) {
        log_task_failure(k_server_target, "shutdown signal", e);
        begin_stop(state);
    });

    const auto table = options.table ? options.table : make_connection_table(options);
    net::AcceptLoop accepting{
        acceptor,
        net::AcceptOptions{.max_connections = options.max_connections,
                           .error_pause = options.accept_error_pause,
                           .table = table,
                           .close_idle_at_cap = options.close_idle_at_cap},
        net::AcceptHandlers{
            .next_executor = [&runtime] { return runtime.next_worker(); },
            .on_connection =
                [&](tcp::socket socket, const tcp::endpoint&, net::ConnectionSlot slot) {
                    state->open.fetch_add(1);
                    auto ex = socket.get_executor();
                    // The context of this moment: a reload later leaves this
                    // connection on the pair it started with.
                    auto context = options.tls ? options.tls->current(tls::Front::Doh) : nullptr;
                    // Spawned from its worker, whose thread alone binds and
                    // emits that worker's signals.
                    asio::post(ex, [&service, &options, state, ex, socket = std::move(socket), slot = std::move(slot),
                                    context = std::move(context)]() mutable {
                        const WatchPlace watch = take_watch(state);
                        auto handle = slot.handle();
                        asio::co_spawn(
                            ex,
                            net::holding(std::move(slot), run_session(state, service, options, std::move(socket),
                                                                      *watch, std::move(context), std::move(handle))),
                            asio::bind_cancellation_slot(watch->signal.slot(), WatchReturn{state, watch, ex}));
                    });
                },
            .on_error =
                [](const error_code& ec, std::size_t suppressed) {
                    if (suppressed == 0) {
                        ZLOG_ERROR(k_server_target, "accept error: " + system_error_text(ec));
                    } else {
                        ZLOG_ERROR(k_server_target, "accept error: " + system_error_text(ec),
                                   log::kv("suppressed", suppressed));
                    }
                },
            .is_quiet = skipped_accept_error,
            .admit = options.admit,
            .on_limited =
                [&options](const asio::ip::address& peer, net::ConnectionTable::Verdict verdict) {
                    if (options.on_client_limited) {
                        options.on_client_limited(peer, verdict == net::ConnectionTable::Verdict::Refused);
                    }
                },
        }};
    // The stop reaches the loop through this slot while the loop runs.
    state->accept_stop.slot().assign([&accepting](asio::cancellation_type) { accepting.stop(); });
    if (options.watch_connections) {
        options.watch_connections([figures = accepting.figures(), table] {
            net::AcceptFigures f = figures();
            const net::TableFigures t = table->figures();
            f.client_closed_oldest = t.client_closed_oldest;
            f.client_refused = t.client_refused;
            f.handshakes_dropped = t.handshakes_dropped;
            return f;
        });
    }
    const error_code ended = co_await accepting.run();
    state->accept_stop.slot().clear();
    if (ended) co_return Error{system_error_text(ended)};

    ZLOG_TRACE(k_server_target, "signal received, not accepting new connections");
    error_code ignored;
    acceptor.close(ignored);

    ZLOG_TRACE(k_server_target, "waiting for " + std::to_string(state->open.load()) + " task(s) to finish");
    while (state->open.load() != 0) co_await state->drained.wait();
    co_return Result<void>{};
}

}  // namespace zelvane::http
