/*
 * Serves a self-contained status page and the JSON it polls, and keeps a history of when each
 * resolver entered its state. add_status_page() creates one Shared block, registers the two GET
 * handlers and spawns watch_states(), which scrapes the metrics at once and then every
 * k_read_every. The watch writes the history and the /status.json handler reads it, both under the
 * block's mutex. json_string() and status_json() touch no shared state, so they can be called from
 * anywhere.
 */
#include "status/status.hpp"

#include "core/task.hpp"
#include "metrics/process.hpp"
#include "metrics/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace zelvane::status {

namespace {

constexpr std::string_view k_target = "zelvane::status";

// A change of state is dated to within this; a reading is one scrape's work
// (about 0.1 ms). It goes on with health off, which a reload may turn on.
constexpr std::chrono::seconds k_read_every{1};

// The page's own inline script and styles, and fetches from this origin:
// a browser then loads nothing off the host, even if a name shown on the
// page (they are escaped) were to carry markup into it.
constexpr std::string_view k_page_policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Resolved against the working directory at the time of the call: from /srv, "./conf/../a.toml"
// gives "/srv/a.toml". The normalising is textual, so symbolic links stay as written; if the
// working directory cannot be had, the path is returned as given.
std::string absolute(const std::string& path) {
    std::error_code ec;
    const auto full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

// Owned jointly by the /status.json handler and the watch coroutine. `about` and `started` are
// const and need no lock; `started` also seeds the history, so states from the first reading carry
// the same start time that the page shows.
struct Shared {
    Shared(About a, double start) : about{std::move(a)}, started{start}, history{start} {}
    const About about;
    const double started;
    std::mutex mutex;  // guards history: read by the handlers, written by the watch
    StateHistory history;
};

// Takes `shared` by value so that the coroutine frame keeps it alive across suspensions; `metrics`
// is only borrowed.
asio::awaitable<void> watch_states(std::shared_ptr<Shared> shared, const metrics::Metrics& metrics) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        // The scrape and its parsing stay outside the lock, so a status request waits at most for
        // the short observe().
        const auto states = read_resolver_states(metrics.scrape());
        {
            const std::lock_guard lock{shared->mutex};
            shared->history.observe(states, unix_now());
        }
        timer.expires_after(k_read_every);
        // The error arrives as a value instead of an exception; a cancelled timer ends the watch
        // quietly.
        if (auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); ec) co_return;
    }
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    // Six characters of escape and the terminating NUL.
                    char escaped[7];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string status_json(const About& about, double started, double now, const std::vector<StateSince>& resolvers) {
    std::string out = "{\"version\":" + json_string(about.version) + ",\"config\":" + json_string(about.config_path) +
                      ",\"started\":" + metrics::format_value(started) + ",\"now\":" + metrics::format_value(now) +
                      ",\"resolvers\":[";
    for (std::size_t i = 0; i < resolvers.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":" + json_string(resolvers[i].name) + ",\"state\":" + json_string(resolvers[i].state) +
               ",\"since\":" + metrics::format_value(resolvers[i].since) + "}";
    }
    return out + "]}";
}

void add_status_page(http::Router& router, const asio::any_io_executor& ex, const metrics::Metrics& metrics,
                     About about) {
    // Must happen before the move below, since Shared holds its About as const.
    about.config_path = absolute(about.config_path);
    // The process's own start, so that the page and process_start_time_seconds agree.
    const double started = metrics::read_process_figures().start_time_seconds.value_or(unix_now());
    auto shared = std::make_shared<Shared>(std::move(about), started);

    router.add("/", http::bhttp::verb::get, [](http::Request&) -> asio::awaitable<http::Response> {
        http::Response res = http::make_response(http::bhttp::status::ok, "text/html; charset=utf-8", k_page);
        res.set("content-security-policy", k_page_policy);
        res.set("x-content-type-options", "nosniff");
        res.set("referrer-policy", "no-referrer");
        res.set(http::bhttp::field::cache_control, "no-cache");
        co_return res;
    });
    router.add("/status.json", http::bhttp::verb::get, [shared](http::Request&) -> asio::awaitable<http::Response> {
        std::string body;
        {
            // The lock spans the whole building of the body because resolvers() returns a
            // reference into the history, which the next observe() replaces.
            const std::lock_guard lock{shared->mutex};
            body = status_json(shared->about, shared->started, unix_now(), shared->history.resolvers());
        }
        http::Response res = http::make_response(http::bhttp::status::ok, "application/json", body);
        // Each poll must see the current time and states, so no cache may keep a copy; the page
        // itself may be stored but has to be revalidated.
        res.set(http::bhttp::field::cache_control, "no-store");
        co_return res;
    });
    asio::co_spawn(ex, watch_states(shared, metrics), TaskFailureLogger{k_target, "resolver state watch"});
}

}  // namespace zelvane::status
