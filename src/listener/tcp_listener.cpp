// The TCP side: one acceptor, each connection handed to the next worker with
// a task of its own (tcp_connection.cpp). DNS over TLS is accepted the same
// way, with the handshake first in the connection's task.

#include "listener/listener.hpp"

#include "core/log.hpp"
#include "core/task.hpp"
#include "listener/relay.hpp"
#include "net/accept_loop.hpp"
#include "net/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvane::dns::listener {

namespace {

using asio::ip::tcp;

// The TLS listener's events carry transport=tls; the TCP one's are unchanged.
// ZLOG caches its level per call site, so each level has its own.
constexpr std::string_view k_tls = "tls";

// Only Info and Warn keep their level here; any other value, Error included, is written at DEBUG
// by the default case. A caller that needs another level must add a case with its own two call
// sites.
template <typename... Fields>
void log_event(log::Level level, bool is_tls, std::string_view message, const Fields&... fields) {
    switch (level) {
        case log::Level::Info:
            if (is_tls) ZLOG_INFO(k_target, message, fields..., log::kv("transport", k_tls));
            else ZLOG_INFO(k_target, message, fields...);
            break;
        case log::Level::Warn:
            if (is_tls) ZLOG_WARN(k_target, message, fields..., log::kv("transport", k_tls));
            else ZLOG_WARN(k_target, message, fields...);
            break;
        default:
            if (is_tls) ZLOG_DEBUG(k_target, message, fields..., log::kv("transport", k_tls));
            else ZLOG_DEBUG(k_target, message, fields...);
            break;
    }
}

// Runs one accepted connection to its end on the worker that owns the socket. The parameters are
// taken by value because the task outlives the accept callback that started it. A null `context`
// selects plain TCP, a set one DNS over TLS.
asio::awaitable<void> serve_connection(tcp::socket socket, upstream::UpstreamClient client, tcp::endpoint peer,
                                       ListenerOptions options, std::shared_ptr<tls::ServerContext> context,
                                       net::ConnectionHandle handle) {
    // Read now, because `context` is moved into the handler below while the log line at the end
    // still needs the answer.
    const bool is_tls = context != nullptr;
    // Held until this coroutine ends, so the time spent in the TLS handshake is included.
    const BurstGauge::Hold open{options.connections.get()};
    // Not a conditional expression: GCC 12 destroys a co_await's result
    // inside one too early.
    Result<void> done;
    if (is_tls) {
        // `peer` is copied, not moved, since the error event below still prints it.
        done = co_await handle_dot_connection(std::move(socket), std::move(client), peer, options, std::move(context),
                                              std::move(handle));
    } else {
        done = co_await handle_tcp_connection(std::move(socket), std::move(client), peer, options, std::move(handle));
    }
    // A failed connection ends here as a DEBUG event and goes no further, so one client's error
    // does not stop the listener.
    if (!done) {
        log_event(log::Level::Debug, is_tls, "TCP connection error", log::kv("error", done.error().message()),
                  log::kv("from", net::to_string(peer)));
    }
}

// The common body of both stream listeners: it binds, reports the bind, then accepts until the
// acceptor ends, and a non-null `tls` makes it DNS over TLS. `client` and `runtime` are held by
// reference across every suspension, so they must outlive the listener.
asio::awaitable<ListenerError> run_stream_listener(std::string listen, const upstream::UpstreamClient& client,
                                                   Runtime& runtime, ListenerOptions options,
                                                   std::shared_ptr<tls::ServerTls> tls,
                                                   std::shared_ptr<net::ConnectionTable> table) {
    const bool is_tls = tls != nullptr;
    const auto front = is_tls ? access::Front::Dot : access::Front::Tcp;
    // Must be taken before the next line fills `table`; afterwards a table made here would look
    // like one handed in, and its figures would not be registered below.
    const bool shared = table != nullptr;
    if (!shared) table = make_stream_table(options, is_tls);
    const auto ex = co_await asio::this_coro::executor;
    auto acceptor = co_await net::bind_tcp(ex, listen);
    // A bind failure is both added to the bind report and returned as this coroutine's result.
    // With the empty entry added on success, each listener adds exactly one entry whichever way
    // the bind goes.
    if (!acceptor) {
        ListenerError error{ListenerError::Kind::TcpBind, acceptor.error().message()};
        if (options.bind_report) options.bind_report->add(bind_status(error, listen));
        co_return error;
    }
    log_event(log::Level::Info, is_tls, "TCP DNS listener started", log::kv("addr", listen));
    if (options.bind_report) options.bind_report->add({});

    // Several handlers capture this coroutine's locals and parameters by reference. That holds
    // because `accepting` lives in the same frame and is awaited to its end below; a handler kept
    // beyond that would dangle.
    net::AcceptLoop accepting{
        *acceptor,
        net::AcceptOptions{.max_connections = options.tcp_max_connections,
                           .error_pause = options.tcp_accept_error_pause,
                           .table = table},
        net::AcceptHandlers{
            // The connection's socket belongs to the worker that will serve it.
            .next_executor = [&runtime] { return runtime.next_worker(); },
            .on_connection =
                [&](tcp::socket socket, const tcp::endpoint& peer, net::ConnectionSlot slot) {
                    // Taken before the socket is moved into the task, which must be spawned on
                    // this same executor because the connection's state is used without locks.
                    auto worker = socket.get_executor();
                    // The context of this moment: a reload later leaves this
                    // connection on the pair it started with.
                    auto context = tls ? tls->current(tls::Front::Dot) : nullptr;
                    // Also taken first: `slot` is moved in the call below, and the order in which
                    // that call's arguments are evaluated is not fixed.
                    auto handle = slot.handle();
                    // The slot travels with the task, not with this callback. `client` and
                    // `options` are copied into it, so each connection has its own.
                    // TaskFailureLogger is the completion handler for the task as a whole, while
                    // errors returned as a Result are logged in serve_connection.
                    asio::co_spawn(
                        worker,
                        net::holding(std::move(slot), serve_connection(std::move(socket), client, peer, options,
                                                                       std::move(context), std::move(handle))),
                        TaskFailureLogger{k_target, "TCP connection"});
                },
            .on_error =
                [is_tls](const boost::system::error_code& ec, std::size_t suppressed) {
                    // The `suppressed` field appears only when it says something: 0 gives the
                    // plain event, while 12 adds suppressed=12.
                    if (suppressed == 0) {
                        log_event(log::Level::Warn, is_tls, "TCP accept error",
                                  log::kv("error", system_error_text(ec)));
                    } else {
                        log_event(log::Level::Warn, is_tls, "TCP accept error", log::kv("error", system_error_text(ec)),
                                  log::kv("suppressed", suppressed));
                    }
                },
            .admit = [&](const asio::ip::address& peer) { return access::admitted(options.gate, peer, front); },
            .on_limited =
                [&](const asio::ip::address& peer, net::ConnectionTable::Verdict verdict) {
                    // The gate is optional. It is told true for a Refused verdict and false for
                    // any other.
                    if (options.gate)
                        options.gate->at_share(peer, front, verdict == net::ConnectionTable::Verdict::Refused);
                },
        }};
    // With its own table the listener registers two sources for one front. They fill different
    // fields: this one the open count and the cap, watch_table the per-client and handshake
    // figures.
    if (options.metrics) {
        options.metrics->watch_connections(
            is_tls ? metrics::Front::Dot : metrics::Front::Tcp, [figures = accepting.figures()] {
                // The callback owns the callable that figures() returned and does not refer to
                // `accepting` itself.
                const net::AcceptFigures f = figures();
                return metrics::ConnectionFigures{.open = f.open, .cap_reached = f.cap_reached};
            });
        // A table of its own; a shared one is counted where it was made.
        if (!shared) watch_table(*options.metrics, is_tls, table);
    }
    // run() ends only when the acceptor is closed, and nothing closes this one.
    const auto ended = co_await accepting.run();
    // The end of accepting is returned as a value, like a bind failure, so the caller tells the
    // two apart by Kind.
    co_return ListenerError{ListenerError::Kind::AcceptEnded, system_error_text(ended)};
}

}  // namespace

// Used for a listener that was given no table. A caller that wants several listeners to share one
// makes it first and passes it to each.
std::shared_ptr<net::ConnectionTable> make_stream_table(const ListenerOptions& options, bool is_tls) {
    // Plain TCP has no handshake to limit, so its table gets 0 whatever the options say: with
    // max_tls_handshakes at 64, a TLS table gets 64 and a TCP one 0.
    return std::make_shared<net::ConnectionTable>(net::TableOptions{
        .per_client = options.max_connections_per_client,
        .max_handshakes = is_tls ? options.max_tls_handshakes : 0,
        .tls = is_tls,
    });
}

// To be called once for a table, by whoever made it; run_stream_listener skips it for a table it
// was handed, which would otherwise be registered again by each listener sharing it.
void watch_table(metrics::Metrics& metrics, bool is_tls, const std::shared_ptr<net::ConnectionTable>& table) {
    // The table is captured by shared pointer, so it stays alive for as long as the callback is
    // kept, even after the listener has ended.
    metrics.watch_connections(is_tls ? metrics::Front::Dot : metrics::Front::Tcp, [table] {
        const net::TableFigures f = table->figures();
        return metrics::ConnectionFigures{.client_closed_oldest = f.client_closed_oldest,
                                          .client_refused = f.client_refused,
                                          .handshakes_dropped = f.handshakes_dropped};
    });
}

asio::awaitable<ListenerError> run_tcp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options,
                                                std::shared_ptr<net::ConnectionTable> table) {
    // The null `tls` is what makes this plain TCP; options.tls is not consulted for that choice,
    // so the same options can serve both listeners.
    co_return co_await run_stream_listener(std::move(listen), client, runtime, std::move(options), nullptr,
                                           std::move(table));
}

asio::awaitable<ListenerError> run_dot_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options,
                                                std::shared_ptr<net::ConnectionTable> table) {
    // Copied out first, because reading options.tls in the same call that moves `options` could
    // find it already emptied. It must be set: the shared body takes a null pointer to mean plain
    // TCP.
    auto tls = options.tls;
    co_return co_await run_stream_listener(std::move(listen), client, runtime, std::move(options), std::move(tls),
                                           std::move(table));
}

}  // namespace zelvane::dns::listener
