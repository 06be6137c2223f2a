#include "cli.hpp"

#include <cstdio>
#include <string_view>

#ifndef ZELVANE_VERSION
#error "ZELVANE_VERSION comes from the build (the project version)"
#endif
#ifndef ZELVANE_DOC_DIR
#error "ZELVANE_DOC_DIR comes from the build (the installed documentation folder)"
#endif

namespace zelvane::cli {
namespace {

constexpr std::string_view k_usage =
    "Usage: zelvane [--config PATH]\n"
    "\n"
    "DNS forwarder: plain DNS (UDP, TCP), DNS over TLS and DoH (HTTP/1.1, HTTP/2, plain\n"
    "or TLS) in front, DoH resolvers behind, with an optional answer cache. Serves\n"
    "Prometheus metrics on GET /metrics when metrics.listen is set.\n"
    "Runs in the foreground, logs to standard output, stops on SIGINT or SIGTERM;\n"
    "SIGHUP reloads the TLS certificate and key when they are configured.\n"
    "\n"
    "Options:\n"
    "  --config PATH  configuration file (default: config/default.toml, relative\n"
    "                 to the working directory)\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  DOH_LISTEN              replaces server.listen\n"
    "  DOH_UPSTREAM_STRATEGY   replaces upstream.strategy\n"
    "  DOH_UPSTREAM_RESOLVERS  name=url,name=url,... replaces upstream.resolvers\n"
    "  HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY\n"
    "                          proxies for the upstream exchanges\n"
    "  ZELVANE_LOG             log filter, e.g. info,zelvane::upstream::doh_client=debug\n"
    "  NO_COLOR                any non-empty value turns off the log's colours\n"
    "  NOTIFY_SOCKET           set by systemd: readiness is reported there\n"
    "\n"
    "Documentation: " ZELVANE_DOC_DIR "/README.md and zelvane(1)\n";

// Exit status 0, or 1 when standard output could not take the text.
int print(std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
}

}  // namespace

std::optional<int> answer_info_options(std::span<char*> args) {
    bool config_seen = false;
    // Scanned like the --config rule, from the program name on.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg{args[i]};
        if (arg == "--config" && !config_seen) {
            config_seen = true;
            ++i;  // its path, whatever it looks like
        } else if (arg == "--help") {
            return print(k_usage);
        } else if (arg == "--version") {
            return print("zelvane " ZELVANE_VERSION "\n");
        }
    }
    return std::nullopt;
}

}  // namespace zelvane::cli
