// The checks of a mapped record: what the TOML mapping cannot say about a
// value (a strategy name, TLS keys that come as a pair, a network's text).
// Pure: no file, no environment, nothing logged.
#pragma once

#include "config/config.hpp"

#include <optional>

namespace zelvane::config {

// Runs every check in the order of Refusal::Check and fills in the parsed
// forms of the values; the first refusal ends it.
std::optional<Refusal> check(AppConfig& config);

}  // namespace zelvane::config
