/*
 * Runs a configuration file through the steps a start would take, drops what they build and turns
 * the outcome into an exit status. The stages in check() run from cheap to complete: load,
 * resolver URLs, TLS pair, then the generation and its bootstrap. The first failure ends the run,
 * so one run reports one error. check_config() prints that error or the success line.
 */
#include "check_config.hpp"

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "generation.hpp"
#include "http_client/http_client.hpp"
#include "resolvers_setup.hpp"
#include "tls/server_tls.hpp"

#include <unistd.h>

#include <cstdio>

namespace zelvane {

namespace {

Result<void> check(const std::string& path) {
    auto loaded = config::AppConfig::load(path);
    if (!loaded) return std::move(loaded.error()).context("failed to load config from " + path);
    config::log_unknown_keys(loaded->unknown_keys);
    // Returned only after the unknown keys are logged, so a misspelt key shows up even when the
    // file is refused.
    if (loaded->refusal) return std::move(loaded->refusal->error);
    const config::AppConfig& config = loaded->config;
    // What startup only warns about, as every query to that resolver would fail.
    if (auto urls = check_resolver_urls(config); !urls) return urls.error();
    if (config.server.tls_certificate) {
        auto pair = tls::ServerTls::load({*config.server.tls_certificate, *config.server.tls_private_key});
        if (!pair) return pair.error().error();
    }
    // What the start builds from the file, built and dropped: routes, local
    // records, hosts files, the bootstrap entries.
    auto http = http_client::HttpClient::build();
    if (!http) return std::move(http.error()).context("failed to build the HTTP client");
    auto built = build_generation(config, {.metrics = nullptr, .http = std::move(*http)}, nullptr);
    if (!built) return built.error();
    // Needs `built->doh`, so it can only follow a successful build_generation().
    auto boot = make_bootstrap(config.upstream, built->doh);
    if (!boot) return boot.error();
    return Result<void>{};
}

}  // namespace

int check_config(const std::string& path) {
    const auto checked = check(path);
    // The report goes out through write(), which bypasses stdio; flushing first keeps text already
    // buffered for standard output ahead of it.
    std::fflush(stdout);
    if (!checked) {
        const std::string report = checked.error().report();
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
        return 1;
    }
    std::puts("configuration OK");
    std::fflush(stdout);
    return 0;
}

}  // namespace zelvane
