// The informational options --help and --version, answered before the service
// starts anything.
#pragma once

#include <optional>
#include <span>

namespace zelvane::cli {

// When the command line holds --help or --version (the first of them decides),
// prints the usage or the version to standard output and gives the exit
// status; otherwise nullopt and nothing is printed. The argument that follows
// the first "--config" is its path and never an option, whatever it reads.
std::optional<int> answer_info_options(std::span<char*> args);

}  // namespace zelvane::cli
