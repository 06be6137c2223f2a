// The command line: the configuration path, --check-config, and the
// informational options --help and --version, answered before the service
// starts anything.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvane::cli {

// An argument that was not used as given, to be logged once the log is set up.
struct Warning {
    enum class Kind {
        MissingValue,     // "--config" last: the default path is used
        UnknownOption,    // "--cnofig": `suggestion` is the option it is near, if any
        IgnoredArgument,  // anything else that is not an option of ours
    };
    Kind kind;
    std::string arg;
    std::string suggestion{};
    bool operator==(const Warning&) const = default;
};

struct Command {
    std::string config_path = "config/default.toml";
    bool check_only = false;  // --check-config
    std::vector<Warning> warnings;
    bool operator==(const Command&) const = default;
};

// `args` from the program name on. The first "--config" decides: it takes
// the next argument, whatever it reads, as its path ("--config=PATH" too);
// later ones are ignored arguments. Options may come in any order.
Command parse(std::span<char* const> args);

// One WARN each: "command-line option without its value; the default is
// used", "unknown command-line option" or "ignored command-line argument".
void log_warnings(std::span<const Warning> warnings);

// When the command line holds --help or --version (the first of them decides),
// prints the usage or the version to standard output and gives the exit
// status; otherwise nullopt and nothing is printed. The argument that follows
// the first "--config" is its path and never an option, whatever it reads.
std::optional<int> answer_info_options(std::span<char* const> args);

}  // namespace zelvane::cli
