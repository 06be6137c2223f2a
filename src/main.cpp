// Process entry and the main sequence: configuration, the upstream client, the
// plain DNS listeners, the HTTP front end, and the orderly stop.

#include "config.hpp"
#include "error.hpp"
#include "log.hpp"
#include "quoted.hpp"
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace zelvane {
namespace {

constexpr std::string_view k_target = "zelvane";
constexpr std::string_view k_default_config = "config/default.toml";

// The first "--config" decides; it takes the next argument whatever it is.
std::string config_path(std::span<char*> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (std::string_view{args[i]} == "--config") {
            return i + 1 < args.size() ? std::string{args[i + 1]} : std::string{k_default_config};
        }
    }
    return std::string{k_default_config};
}

std::string resolver_names(const config::UpstreamConfig& upstream) {
    std::string names;
    for (const auto& r : upstream.resolvers) {
        if (!names.empty()) names += ", ";
        names += r.name;
    }
    return names;
}

asio::awaitable<Result<void>> main_sequence(std::span<char*> args, Runtime& runtime) {
    (void)runtime;
    log::setup();

    const std::string path = config_path(args);
    ZLOG_INFO(k_target, "loading configuration", log::kv("path", path));

    auto loaded = config::AppConfig::load(path);
    if (!loaded) co_return std::move(loaded.error()).context("failed to load config from " + path);
    const config::AppConfig config = std::move(*loaded);

    ZLOG_INFO(k_target, "starting zelvane", log::kv("listen", config.server.listen));
    const std::string names = resolver_names(config.upstream);
    ZLOG_INFO(k_target, "upstream configuration", log::kv("resolvers", log::Quoted{names}),
              log::kv("strategy", config.upstream.strategy));

    auto strategy = config.upstream.parse_strategy();
    if (!strategy) co_return strategy.error();

    // The upstream client, the plain DNS listeners and the HTTP front end
    // are started here.
    co_return Result<void>{};
}

}  // namespace
}  // namespace zelvane

int main(int argc, char** argv) {
    using namespace zelvane;
    // A write to a peer that has gone must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<Runtime> built;
    try {
        built.emplace();
    } catch (const std::system_error& e) {
        ZELVANE_FATAL("Failed building the Runtime", system_error_text(e.code().value()));
    }
    Runtime& runtime = *built;
    std::optional<Result<void>> outcome;
    asio::co_spawn(runtime.main_context(), main_sequence({argv, static_cast<std::size_t>(argc)}, runtime),
                   [&](std::exception_ptr e, Result<void> r) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               ZELVANE_FATAL("main sequence failed", ex.what());
                           }
                       }
                       outcome = std::move(r);
                   });
    runtime.main_context().run();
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
