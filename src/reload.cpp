/*
 * Replaces the running configuration in two phases: load, check and build everything new, then put
 * it in place. try_reload() does both and returns early with an error during the first phase,
 * while reload() turns the outcome into a metric and a log line. running_ is the baseline each new
 * file is compared with, and it is replaced last.
 */
#include "reload.hpp"

#include "config/changes.hpp"
#include "core/log.hpp"
#include "resolvers_setup.hpp"

#include <chrono>

namespace zelvane {

namespace {

constexpr std::string_view k_target = "zelvane";

// The causes of `error` on one line, for the log: "a: b: c".
std::string causes_text(const Error& error) {
    std::string out;
    for (const auto& cause : error.causes()) {
        if (!out.empty()) out += ": ";
        out += cause;
    }
    return out;
}

}  // namespace

void apply_log_filter(const config::AppConfig& config) {
    if (log::filter_value()) return;
    log::set_filter(config.log.filter ? std::optional<std::string_view>{*config.log.filter} : std::nullopt);
}

Reloader::Reloader(Reloadable parts, Generation running) : parts_{std::move(parts)}, running_{std::move(running)} {}

void Reloader::reload() {
    auto done = try_reload();
    // Stands before the early return so that successes and failures are both counted.
    if (parts_.context.metrics)
        parts_.context.metrics->config_reloaded(done.has_value(), std::chrono::system_clock::now());
    if (done) return;
    const Error& error = done.error();
    if (error.causes().empty()) {
        ZLOG_ERROR(k_target, "configuration reload failed", log::kv("path", parts_.path),
                   log::kv("error", error.message()));
    } else {
        ZLOG_ERROR(k_target, "configuration reload failed", log::kv("path", parts_.path),
                   log::kv("error", error.message()), log::kv("cause", causes_text(error)));
    }
}

Result<void> Reloader::try_reload() {
    auto loaded = config::AppConfig::load(parts_.path);
    if (!loaded) return std::move(loaded.error()).context("failed to load config from " + parts_.path);
    config::log_unknown_keys(loaded->unknown_keys);
    if (loaded->refusal) return std::move(loaded->refusal->error);
    const config::AppConfig& running = running_.config;
    // Must run before the move below, which takes loaded->config away.
    for (const auto key : config::restart_keys(running, loaded->config)) {
        ZLOG_WARN(k_target, "setting needs a restart", log::kv("key", key));
    }
    config::AppConfig next = config::keep_restart_settings(running, std::move(loaded->config));

    // Everything that can fail comes first; nothing is applied until all of it has passed.
    std::shared_ptr<tls::ServerTls> pair;
    // The new pair is held aside until the end. While parts_.tls is set, `next` must name both
    // files, since the paths are dereferenced here.
    if (parts_.tls) {
        auto read = tls::ServerTls::load({*next.server.tls_certificate, *next.server.tls_private_key});
        if (!read) return read.error().error();
        pair = std::move(*read);
    }
    auto built = build_generation(next, parts_.context, &running_);
    if (!built) return built.error();
    // The scrape runs on this thread too: it sees the names switch with the plan.
    if (auto shown = show_in_metrics(next, parts_.context.metrics); !shown) return shown.error();
    // `running` refers into running_, so the summary has to be made before running_ is
    // overwritten; later it would compare the new configuration with itself.
    const std::string changes = config::change_summary(running, next);
    warn_if_no_resolvers(next);

    // Endpoints and limits are set before publish(), because queries can take hold of the plan
    // from then on.
    if (!parts_.own_endpoints.empty()) built->doh.set_own_endpoints(parts_.own_endpoints);
    apply_limits(*built, running);
    parts_.plan->publish(built->plan);
    if (parts_.gate) {
        // An absent allow list goes back to the default networks; it does not keep the previous
        // list.
        parts_.gate->set_allow_list(access::AllowList{
            next.server.allow_networks ? *next.server.allow_networks : access::AllowList::default_networks()});
    }
    apply_log_filter(next);
    if (parts_.set_connection_share) {
        parts_.set_connection_share(static_cast<std::size_t>(next.server.max_connections_per_client));
    }
    if (pair) {
        const std::string not_after = parts_.tls->adopt(*pair);
        ZLOG_INFO(k_target, "TLS certificate reloaded", log::kv("not_after", not_after));
    }
    running_ = std::move(*built);
    ZLOG_INFO(k_target, "configuration reloaded", log::kv("path", parts_.path), log::kv("changes", changes));
    return Result<void>{};
}

}  // namespace zelvane
