// Process entry and the main sequence: configuration, the upstream client, the
// plain DNS listeners, the HTTP front end, and the orderly stop.

#include "access/allow_list.hpp"
#include "access/gate.hpp"
#include "cache/cache.hpp"
#include "check_config.hpp"
#include "cli.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/log.hpp"
#include "core/notify.hpp"
#include "core/quoted.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "forward/outage.hpp"
#include "forward/plan.hpp"
#include "generation.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http_client/http_client.hpp"
#include "listener/listener.hpp"
#include "metrics/metrics.hpp"
#include "metrics/text.hpp"
#include "net/bind.hpp"
#include "net/descriptors.hpp"
#include "net/host_lookup.hpp"
#include "ratelimit/limiter.hpp"
#include "reload.hpp"
#include "resolvers_setup.hpp"
#include "routes/routes.hpp"
#include "status/status.hpp"
#include "tls/server_tls.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zelvane {
namespace {

constexpr std::string_view k_target = "zelvane";

metrics::CacheFigures cache_figures(const cache::Cache& answers) {
    const cache::CacheFigures f = answers.figures();
    return {.entries = f.entries,
            .hits = f.hits,
            .misses = f.misses,
            .evictions = f.evictions,
            .stale_answers = f.stale_answers,
            .coalesced = f.coalesced,
            .prefetches = f.prefetches,
            .bytes = f.bytes,
            .coalesce_refused = f.coalesce_refused};
}

access::Front access_front(metrics::Front front) {
    switch (front) {
        case metrics::Front::Udp: return access::Front::Udp;
        case metrics::Front::Tcp: return access::Front::Tcp;
        case metrics::Front::Dot: return access::Front::Dot;
        case metrics::Front::Doh: return access::Front::Doh;
    }
    return access::Front::Udp;
}

std::string resolver_names(const config::UpstreamConfig& upstream) {
    std::string names;
    for (std::size_t i = 0; i < upstream.resolvers.size(); ++i) {
        if (i > 0) names += ", ";
        names += upstream.resolvers[i].name;
    }
    return names;
}

// "1 resolver", "2 resolvers".
std::string counted(std::size_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string{noun} + (n == 1 ? "" : "s");
}

asio::awaitable<http::Response> health(http::Request&) {
    co_return http::make_response(http::bhttp::status::ok, http::k_text_plain, std::string_view{"ok"});
}

// RFC 6585 section 4; a second is when the client's next query is due at the latest.
asio::awaitable<http::Response> too_many_requests() {
    auto res = http::make_response(http::bhttp::status::too_many_requests, http::k_text_plain,
                                   std::string_view{"query rate limit exceeded"});
    res.set(http::bhttp::field::retry_after, "1");
    co_return res;
}

// A DoH query handler behind the client's query rate, the plan's of the
// moment (none: no limit).
http::Handler rate_limited(std::shared_ptr<forward::CurrentPlan> plan, metrics::Metrics* counters,
                           http::Handler inner) {
    return [plan = std::move(plan), counters, inner = std::move(inner)](http::Request& req) {
        const auto& limiter = plan->current().rate_limit;
        if (limiter && !limiter->admit(req.peer.address(), access::Front::Doh, ratelimit::Clock::now())) {
            if (counters) counters->query(metrics::Front::Doh, metrics::Outcome::Ratelimited);
            return too_many_requests();
        }
        return inner(req);
    };
}

// The route table, behind the one layer that hands every request its state;
// the DoH queries behind the rate limit. The allow list is the accept loop's
// (http_options.admit): a client outside it never gets this far.
http::Service make_service(routes::AppState state) {
    auto router = std::make_shared<http::Router>();
    router->add("/dns-query", http::bhttp::verb::post, rate_limited(state.plan, state.metrics, routes::handle_doh_post))
        .add("/dns-query", http::bhttp::verb::get, rate_limited(state.plan, state.metrics, routes::handle_doh_get));
    router->add("/health", http::bhttp::verb::get, health);
    std::shared_ptr<const http::Router> frozen = std::move(router);
    return routes::with_state(std::move(state), [frozen](http::Request& req) { return (*frozen)(req); });
}

// The readiness notification: with the listeners that failed to bind as the
// status line, since the service runs on without them.
std::string readiness(const std::vector<std::string>& bind_failures) {
    if (bind_failures.empty()) return "READY=1";
    std::string state = "READY=1\nSTATUS=";
    for (std::size_t i = 0; i < bind_failures.size(); ++i) {
        if (i > 0) state += "; ";
        // One line per assignment: a newline in the text would end it.
        for (const char c : bind_failures[i]) state += c == '\n' ? ' ' : c;
    }
    return state;
}

// Connections the metrics listener keeps open at once: a scraper or two.
// At the cap the oldest one without a request in progress makes way for a
// new one, and a request head must come within a few seconds: clients that
// dribble bytes cannot keep a scraper out for longer than that.
constexpr std::size_t k_metrics_connections = 16;
constexpr std::chrono::milliseconds k_metrics_header_timeout{5'000};

// The connection figures of an accept loop as the metrics take them.
std::function<void(std::function<net::AcceptFigures()>)> watch_accepting(metrics::Metrics& m, metrics::Front front) {
    return [&m, front](std::function<net::AcceptFigures()> figures) {
        m.watch_connections(front, [figures = std::move(figures)] {
            const net::AcceptFigures f = figures();
            return metrics::ConnectionFigures{.open = f.open,
                                              .cap_reached = f.cap_reached,
                                              .client_closed_oldest = f.client_closed_oldest,
                                              .client_refused = f.client_refused,
                                              .handshakes_dropped = f.handshakes_dropped};
        });
    };
}

asio::awaitable<void> forever() {
    Event never{co_await asio::this_coro::executor};
    for (;;) co_await never.wait();
}

// GET /metrics on its own address, for the life of the process. A bind
// failure is an ERROR and the rest keeps running: the service does not stop
// serving DNS for want of its metrics.
asio::awaitable<void> run_metrics_listener(std::string listen, Runtime& runtime, metrics::Metrics& m,
                                           std::string config_path) {
    auto bound = co_await net::bind_tcp(co_await asio::this_coro::executor, listen);
    if (!bound) {
        ZLOG_ERROR(k_target, "failed to bind metrics listener", log::kv("addr", listen),
                   log::kv("error", bound.error().message()));
        co_return;
    }
    asio::ip::tcp::acceptor acceptor = std::move(*bound);
    boost::system::error_code ec;
    ZLOG_INFO(k_target, "metrics listener started", log::kv("addr", net::to_string(acceptor.local_endpoint(ec))));
    auto router = std::make_shared<http::Router>();
    router->add("/metrics", http::bhttp::verb::get, [&m](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::make_response(http::bhttp::status::ok, metrics::k_content_type, m.scrape());
    });
    // GET / and /status.json: the page that draws these figures.
    const auto ex = co_await asio::this_coro::executor;
    status::add_status_page(*router, ex, m, {.version = ZELVANE_VERSION, .config_path = std::move(config_path)});
    std::shared_ptr<const http::Router> frozen = std::move(router);
    auto served =
        co_await http::serve(acceptor, runtime, [frozen](http::Request& req) { return (*frozen)(req); }, forever(),
                             {.header_timeout = k_metrics_header_timeout,
                              .max_connections = k_metrics_connections,
                              .close_idle_at_cap = true});
    if (!served) ZLOG_ERROR(k_target, "metrics listener failed", log::kv("error", served.error().message()));
}

// Catches SIGINT and SIGTERM from here on (before, they keep the default
// action), and SIGHUP, SIGUSR1 and SIGUSR2 (before, ignored), for the rest of
// the process's life. A registration failure writes its message to standard
// error; for a stop signal it gives nullptr: the server then drains at once,
// as after a signal.
std::shared_ptr<asio::signal_set> arm_signals(const asio::any_io_executor& ex) {
    auto signals = std::make_shared<asio::signal_set>(ex);
    const auto failed = [](std::string_view message, const boost::system::error_code& e, int line) {
        const std::string text =
            std::string{message} + " at " + __FILE__ + ":" + std::to_string(line) + ": " + system_error_text(e) + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    };
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) {
        failed("failed to install Ctrl+C handler", ec, __LINE__);
        return nullptr;
    }
    signals->add(SIGTERM, ec);
    if (ec) {
        failed("failed to install signal handler", ec, __LINE__);
        return nullptr;
    }
    // One that cannot be caught stays ignored.
    for (const int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
        signals->add(sig, ec);
        if (ec) failed("failed to install signal handler", ec, __LINE__);
    }
    return signals;
}

// A terminal's hang-up or a reflexive `kill -HUP` must not end the service:
// SIGHUP reloads the configuration, the other two are logged and change
// nothing.
void on_stray_signal(int signal, const std::shared_ptr<Reloader>& reloader) {
    switch (signal) {
        case SIGHUP:
            ZLOG_INFO(k_target, "received SIGHUP; reloading the configuration");
            reloader->reload();
            break;
        case SIGUSR1: ZLOG_INFO(k_target, "received SIGUSR1; ignored"); break;
        case SIGUSR2: ZLOG_INFO(k_target, "received SIGUSR2; ignored"); break;
        default: break;
    }
}

// Completes on the first SIGINT or SIGTERM caught by `signals` (one that came
// before this runs is held by the set); later ones are caught and ignored.
// The others are logged, before and after.
asio::awaitable<void> shutdown_signal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<Reloader> reloader) {
    if (!signals) co_return;
    for (;;) {
        auto [wait_ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (wait_ec) break;
        if (signal != SIGINT && signal != SIGTERM) {
            on_stray_signal(signal, reloader);
            continue;
        }
        if (signal == SIGINT) ZLOG_INFO(k_target, "received SIGINT, shutting down");
        else ZLOG_INFO(k_target, "received SIGTERM, shutting down");
        break;
    }
    // Keep them all caught until the process ends; the set holds itself alive.
    struct Rearm {
        std::shared_ptr<asio::signal_set> set;
        std::shared_ptr<Reloader> reloader;
        void operator()(const boost::system::error_code& e, int signal) const {
            if (e) return;
            on_stray_signal(signal, reloader);
            set->async_wait(Rearm{set, reloader});
        }
    };
    signals->async_wait(Rearm{signals, std::move(reloader)});
}

// Fresh ticket keys for new handshakes, on the thread that reloads, so the
// two never overlap.
asio::awaitable<void> rotate_ticket_keys(std::shared_ptr<tls::ServerTls> tls) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        timer.expires_after(tls::k_ticket_key_lifetime);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        tls->rotate_ticket_keys();
    }
}

// `metrics_slot` is the caller's, so that it outlives this sequence: the workers
// still count after the sequence has returned, until the runtime stops.
asio::awaitable<Result<void>> main_sequence(std::span<char*> args, Runtime& runtime,
                                            std::optional<metrics::Metrics>& metrics_slot) {
    log::setup();
    const cli::Command command = cli::parse(args);
    cli::log_warnings(command.warnings);

    const std::string& path = command.config_path;
    ZLOG_INFO(k_target, "loading configuration", log::kv("path", path));

    auto loaded = config::AppConfig::load(path);
    if (!loaded) co_return std::move(loaded.error()).context("failed to load config from " + path);
    config::log_unknown_keys(loaded->unknown_keys);
    const config::AppConfig config = std::move(loaded->config);
    // A refused value is reported once the log shows what was configured,
    // and the allow list's once the TLS pair is loaded.
    const std::optional<config::Refusal> refusal = std::move(loaded->refusal);

    apply_log_filter(config);
    ZLOG_INFO(k_target, "starting zelvane", log::kv("listen", config.server.listen));
    const std::string names = resolver_names(config.upstream);
    ZLOG_INFO(k_target, "upstream configuration", log::kv("resolvers", log::Quoted{names}),
              log::kv("strategy", config.upstream.strategy));

    if (refusal && refusal->check != config::Refusal::Check::Allow) co_return refusal->error;

    std::shared_ptr<tls::ServerTls> server_tls;
    if (config.server.tls_certificate) {
        auto pair = tls::ServerTls::load({*config.server.tls_certificate, *config.server.tls_private_key});
        if (!pair) co_return pair.error().error();
        server_tls = std::move(*pair);
        ZLOG_INFO(k_target, "TLS certificate loaded", log::kv("not_after", server_tls->not_after()));
        asio::co_spawn(co_await asio::this_coro::executor, rotate_ticket_keys(server_tls),
                       TaskFailureLogger{k_target, "ticket key rotation"});
    }
    if (refusal) co_return refusal->error;
    // Replaceable by a reload, each of the runtime's threads reading its own copy.
    auto gate = std::make_shared<access::Gate>(
        access::AllowList{config.server.allow_networks ? *config.server.allow_networks
                                                       : access::AllowList::default_networks()},
        runtime);

    // Before anything binds: under the minimum the service would announce
    // itself and then fail queries for want of descriptors.
    const std::size_t workers = runtime.worker_count();
    const std::size_t resolvers = config.upstream.resolvers.size();
    const std::size_t held = net::held_descriptors(
        net::open_descriptors(), {.io_contexts = workers + 1, .pooled_upstream = workers * resolvers});
    const std::size_t limit = net::descriptor_limit();
    if (const std::size_t needed = net::minimum_descriptors(held); limit < needed) {
        co_return Error{"the descriptor limit " + std::to_string(limit) + " is below the " + std::to_string(needed) +
                        " this service needs with " + counted(workers, "worker thread") + " and " +
                        counted(resolvers, "resolver") + " (raise LimitNOFILE or ulimit -n)"};
    }
    const net::DescriptorBudget budget = net::split_descriptors(limit, held);
    ZLOG_DEBUG(k_target, "connection caps", log::kv("descriptors", limit), log::kv("http", budget.http_connections),
               log::kv("tcp", budget.tcp_dns_connections), log::kv("udp_in_flight", budget.udp_in_flight),
               log::kv("upstream", budget.upstream_connections));

    // Counted whether or not anything scrapes: the cost is a few relaxed adds a query.
    metrics::Metrics& counters = metrics_slot.emplace(workers);
    // One HTTP client for the life of the process, whatever reloads change:
    // a resolver that stays keeps its pooled connections.
    auto http = http_client::HttpClient::build({.max_connections = budget.upstream_connections});
    if (!http) co_return std::move(http.error()).context("failed to build the HTTP client");
    const GenerationContext context{.metrics = &counters, .http = std::move(*http)};
    auto first = build_generation(config, context, nullptr);
    if (!first) co_return first.error();
    if (auto shown = show_in_metrics(config, &counters); !shown) co_return shown.error();
    // Installed before anything connects: every resolver and proxy host name
    // is then looked up through the bootstrap resolvers.
    auto boot = make_bootstrap(config.upstream, first->doh);
    if (!boot) co_return boot.error();
    if (*boot) {
        (*boot)->start_refreshing(runtime.next_worker());
        net::install_host_lookup(*boot);
    }
    const auto plan = std::make_shared<forward::CurrentPlan>(runtime, first->plan);
    dns::listener::ListenerOptions dns_options;
    dns_options.plan = plan;
    dns_options.tcp_max_connections = budget.tcp_dns_connections;
    dns_options.udp_max_in_flight = std::min(dns_options.udp_max_in_flight, budget.udp_in_flight);
    if (config.dot.listen) {
        dns_options.dot_listen = *config.dot.listen;
        dns_options.tls = server_tls;
    }
    dns_options.gate = gate;
    const auto per_client = static_cast<std::size_t>(config.server.max_connections_per_client);
    dns_options.max_connections_per_client = per_client;
    dns_options.bind_report =
        std::make_shared<dns::listener::BindReport>(co_await asio::this_coro::executor, 2 * config.dns.listen.size());
    dns_options.metrics = &counters;
    http::ServerOptions http_options;
    http_options.max_connections = budget.http_connections;
    // Every front's connections on one count, which the DNS side's trim watches.
    dns_options.connections = std::make_shared<BurstGauge>();
    http_options.connections = dns_options.connections;
    http_options.watch_connections = watch_accepting(counters, metrics::Front::Doh);
    http_options.max_connections_per_client = per_client;
    http_options.admit = [gate](const asio::ip::address& client) { return gate->admit(client, access::Front::Doh); };
    http_options.on_client_limited = [gate](const asio::ip::address& client, bool refused) {
        gate->at_share(client, access::Front::Doh, refused);
    };
    // The cache of the moment: a reload may turn it on or off.
    counters.watch_cache([plan] {
        const auto now = plan->hold();
        return now->cache ? cache_figures(*now->cache) : metrics::CacheFigures{};
    });
    counters.watch_refused([gate](metrics::Front front) { return gate->refused(access_front(front)); });
    http_options.tls = server_tls;
    // Kept, so that a reload can change the per-client share of every front.
    http_options.table = http::make_connection_table(http_options);
    dns_options.tcp_table = dns::listener::make_stream_table(dns_options, false);
    dns_options.dot_table = dns::listener::make_stream_table(dns_options, true);
    if (config.metrics.listen) {
        asio::co_spawn(runtime.main_context(), run_metrics_listener(*config.metrics.listen, runtime, counters, path),
                       TaskFailureLogger{k_target, "metrics listener"});
    }

    asio::co_spawn(runtime.next_worker(),
                   dns::listener::run_dns_listeners(first->plan->upstream, config.dns.listen, runtime, dns_options),
                   // A bug, not an input: say so rather than lose plain DNS silently.
                   TaskFailureLogger{k_target, "DNS listeners"});
    for (const auto& addr : config.dns.listen) ZLOG_INFO(k_target, "DNS listener starting", log::kv("addr", addr));
    forward::start_outage_summaries(runtime.main_context().get_executor());
    warn_if_resolved_through_self(config);
    warn_if_no_resolvers(config);

    http::Service service = make_service(routes::AppState{.plan = plan, .metrics = &counters});

    auto bound = co_await net::bind_tcp(co_await asio::this_coro::executor, config.server.listen);
    if (!bound) co_return std::move(bound.error()).context("failed to bind to " + config.server.listen);
    asio::ip::tcp::acceptor acceptor = std::move(*bound);

    boost::system::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return Error{system_error_text(ec)};
    first->doh.set_own_endpoints({local});  // a resolver that is this listener would loop
    auto reloader = std::make_shared<Reloader>(Reloadable{.path = path,
                                                          .context = context,
                                                          .plan = plan,
                                                          .gate = gate,
                                                          .tls = server_tls,
                                                          .set_connection_share =
                       [tables = std::vector{http_options.table, dns_options.tcp_table, dns_options.dot_table}](
                           std::size_t share) {
                           for (const auto& table : tables) table->set_per_client(share);
                       },
                                                          .own_endpoints = {local}},
                                               std::move(*first));
    // Armed before the readiness line, so a supervisor that stops the service
    // as soon as it reads it gets the orderly stop.
    auto signals = arm_signals(co_await asio::this_coro::executor);
    ZLOG_INFO(k_target, "listening", log::kv("addr", net::to_string(local)));
    // The DNS binds run alongside the HTTP one and take no longer; what they
    // came to goes into the notification.
    notify::send(readiness(co_await dns_options.bind_report->wait()));

    auto served =
        co_await http::serve(acceptor, runtime, std::move(service),
                             notify::stopping_after(shutdown_signal(std::move(signals), reloader)), http_options);
    if (!served) co_return std::move(served.error()).context("server error");
    if (const auto& answers = plan->current().cache) {
        const cache::CacheFigures f = answers->figures();
        ZLOG_INFO(k_target, "answer cache figures", log::kv("entries", f.entries), log::kv("hits", f.hits),
                  log::kv("misses", f.misses), log::kv("evictions", f.evictions),
                  log::kv("stale_answers", f.stale_answers), log::kv("coalesced", f.coalesced),
                  log::kv("prefetches", f.prefetches), log::kv("shard_waits", f.shard_waits), log::kv("bytes", f.bytes),
                  log::kv("coalesce_refused", f.coalesce_refused));
    }

    ZLOG_INFO(k_target, "shutdown complete");
    co_return Result<void>{};
}

}  // namespace
}  // namespace zelvane

int main(int argc, char** argv) {
    using namespace zelvane;
    if (const auto status = cli::answer_info_options({argv, static_cast<std::size_t>(argc)})) return *status;
    if (const cli::Command command = cli::parse({argv, static_cast<std::size_t>(argc)}); command.check_only) {
        log::setup();
        cli::log_warnings(command.warnings);
        return check_config(command.config_path);
    }
    // A write to a peer that has gone must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing here sets an alarm; a stray SIGALRM is no reason to stop. The
    // three that are logged once the signal set is armed are ignored until then.
    for (const int sig : {SIGALRM, SIGHUP, SIGUSR1, SIGUSR2}) std::signal(sig, SIG_IGN);
    // Before any thread exists; the minimum and the connection caps are taken
    // from the raised limit.
    net::raise_descriptor_limit();

    std::optional<Runtime> built;
    try {
        built.emplace();
    } catch (const std::system_error& e) {
        ZELVANE_FATAL("Failed building the Runtime", system_error_text(e.code().value()));
    }
    Runtime& runtime = *built;
    std::optional<Result<void>> outcome;
    std::optional<metrics::Metrics> counters;
    asio::co_spawn(runtime.main_context(), main_sequence({argv, static_cast<std::size_t>(argc)}, runtime, counters),
                   [&](std::exception_ptr e, Result<void> r) {
                       if (e) ZELVANE_FATAL("main sequence failed", exception_text(e));
                       outcome = std::move(r);
                       // The signal set stays armed on this context; end the
                       // loop here rather than waiting for it to run dry.
                       runtime.main_context().stop();
                   });
    run_guarded(runtime.main_context());
    runtime.stop();

    std::fflush(stdout);
    if (outcome && !outcome->has_value()) {
        const auto report = outcome->error().report();
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
        std::_Exit(1);
    }
    // Tasks still suspended (the DNS listeners and whatever they hold) are
    // dropped with the process rather than unwound one by one.
    std::_Exit(0);
}
