/*
 * Turns the argument list into a Command, a list of warnings and, for --help or --version, printed
 * text with an exit status. One pass, scan(), does all the reading; parse() and
 * answer_info_options() each run it and keep a different half, so they cannot disagree on which
 * argument is the configuration path. Warnings are gathered as data during the pass and become log
 * lines only when log_warnings() is called.
 */
#include "cli.hpp"

#include "core/edit_distance.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <array>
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

// One literal joined from adjacent pieces, so ZELVANE_DOC_DIR has to expand to a string literal.
// The default path is spelled out here and must be kept equal to the initial value of
// Command::config_path.
constexpr std::string_view k_usage =
    "Usage: zelvane [--config PATH] [--check-config]\n"
    "\n"
    "DNS forwarder: plain DNS (UDP, TCP), DNS over TLS and DoH (HTTP/1.1, HTTP/2, plain\n"
    "or TLS) in front, DoH resolvers behind, with an optional answer cache. Serves\n"
    "Prometheus metrics on GET /metrics when metrics.listen is set.\n"
    "Runs in the foreground, logs to standard output, stops on SIGINT or SIGTERM;\n"
    "SIGHUP reloads the configuration.\n"
    "\n"
    "Options:\n"
    "  --config PATH   configuration file (default: config/default.toml, relative\n"
    "                  to the working directory)\n"
    "  --check-config  load and check the configuration as startup does (and every\n"
    "                  resolver URL), bind nothing, print \"configuration OK\" and\n"
    "                  exit 0, or print the error and exit 1\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n"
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

constexpr std::string_view k_target = "zelvane";
constexpr std::string_view k_config = "--config";
constexpr std::string_view k_check_config = "--check-config";
constexpr std::string_view k_help = "--help";
constexpr std::string_view k_version = "--version";
// Used to recognise a flag given a value and to find a near name for a misspelling. A new option
// needs an entry here as well as its own branch in scan().
constexpr std::array<std::string_view, 4> k_options{k_config, k_check_config, k_help, k_version};

// Exit status 0, or 1 when standard output could not take the text.
int print(std::string_view text) {
    // fwrite may only fill the buffer, so the flush below is what reveals a failed write. It
    // stands first in its condition so that it runs even after a short write.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
}

// `info` points into the argument strings, not into the Scan, so it stays valid after the Scan is
// gone.
struct Scan {
    Command command;
    std::string_view info;  // the first of --help and --version, or empty
};

// The one reading of the command line, for the service and the info options alike.
Scan scan(std::span<char* const> args) {
    Scan out;
    Command& c = out.command;
    // Set by the first --config even when its value is missing; from then on both spellings fall
    // through to the ignored arguments.
    bool config_seen = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg{args[i]};
        // Without an '=' this is the whole argument. Only the first '=' splits: "--config=a=b" has
        // the name "--config" and gives the path "a=b".
        const std::string_view name = arg.substr(0, arg.find('='));
        if (arg == k_config && !config_seen) {
            config_seen = true;
            if (i + 1 < args.size()) {
                // Advancing `i` consumes the value, so in "--config --help" the path is "--help"
                // and no help is printed.
                c.config_path = args[++i];  // its path, whatever it looks like
            } else {
                c.warnings.push_back({Warning::Kind::MissingValue, std::string{arg}});
            }
        } else if (name == k_config && !config_seen) {
            config_seen = true;
            // An argument equal to "--config" was taken by the branch above, so an '=' is certain
            // here and the + 1 skips it. "--config=" gives an empty path.
            c.config_path = arg.substr(k_config.size() + 1);
        } else if (arg == k_check_config) {
            c.check_only = true;
        } else if (arg == k_help || arg == k_version) {
            // Later ones are dropped without a warning: "--version --help" prints the version.
            if (out.info.empty()) out.info = arg;
        } else if (arg.starts_with("--") && arg.size() > 2 && name != k_config) {
            // "--help=x": a flag given a value is named as the flag.
            const bool flag = std::find(k_options.begin(), k_options.end(), name) != k_options.end();
            // "--help=x" suggests "--help" directly; any other name goes through nearest_name(),
            // and no match leaves the suggestion empty.
            const auto near = flag ? name : nearest_name(name, k_options).value_or("");
            c.warnings.push_back({Warning::Kind::UnknownOption, std::string{arg}, std::string{near}});
        } else {
            // Reached by plain words, single-dash arguments, a bare "--" and any later --config. A
            // later one does not consume its value, so "--config a --config b" warns twice, for
            // "--config" and for "b".
            c.warnings.push_back({Warning::Kind::IgnoredArgument, std::string{arg}});
        }
    }
    return out;
}

}  // namespace

Command parse(std::span<char* const> args) { return scan(args).command; }

void log_warnings(std::span<const Warning> warnings) {
    // Read from a fresh Command, so the path logged is the one scan() leaves in place when the
    // value is missing.
    const std::string default_path = Command{}.config_path;
    for (const auto& w : warnings) {
        switch (w.kind) {
            case Warning::Kind::MissingValue:
                ZLOG_WARN(k_target, "command-line option without its value; the default is used",
                          log::kv("option", w.arg), log::kv("path", default_path));
                break;
            case Warning::Kind::UnknownOption:
                // Without a near option the did_you_mean field is left out rather than logged
                // empty.
                if (w.suggestion.empty()) {
                    ZLOG_WARN(k_target, "unknown command-line option", log::kv("option", w.arg));
                } else {
                    ZLOG_WARN(k_target, "unknown command-line option", log::kv("option", w.arg),
                              log::kv("did_you_mean", w.suggestion));
                }
                break;
            case Warning::Kind::IgnoredArgument:
                ZLOG_WARN(k_target, "ignored command-line argument", log::kv("arg", w.arg));
                break;
        }
    }
}

// Scans the arguments afresh and discards the Command, warnings included, so it neither needs
// parse() to have run nor affects its result.
std::optional<int> answer_info_options(std::span<char* const> args) {
    const std::string_view info = scan(args).info;
    if (info == k_help) return print(k_usage);
    if (info == k_version) return print("zelvane " ZELVANE_VERSION "\n");
    return std::nullopt;
}

}  // namespace zelvane::cli
