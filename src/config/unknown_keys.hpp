// Keys of a configuration file that the service does not read: a mistyped
// key is otherwise silently left at its default. Loading goes on; each is
// reported with where it is and, when a known key is close, which one was
// probably meant.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace zelvane::config {

struct UnknownKey {
    // The dotted path: "dsn", "upstream.helth", "route[1].zonez" (an array
    // of tables by its 0-based index), a key that is not a bare TOML key in
    // double quotes.
    std::string key;
    std::size_t line = 0;  // 1-based, in the TOML source
    // The known key of the same table one or two edits away, when there is one.
    std::optional<std::string> did_you_mean;
    bool operator==(const UnknownKey&) const = default;
};

// One WARN "unknown configuration key" each, in file order.
void log_unknown_keys(std::span<const UnknownKey> keys);

}  // namespace zelvane::config
