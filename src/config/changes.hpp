// What a reload changes: the settings that only a restart can change (they
// are kept as they run), and the few words the "configuration reloaded" line
// says of the rest.
#pragma once

#include "config/config.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::config {

// The keys, dotted ("dns.listen"), whose new value differs from the running
// one but takes a restart: the listen addresses of every front end and of
// the metrics, TLS turned on or off (the pair itself reloads), the
// bootstrap resolvers. In a fixed order.
std::vector<std::string_view> restart_keys(const AppConfig& running, const AppConfig& loaded);

// `loaded` with the restart keys' values taken from `running`: what the
// service runs with after the reload.
AppConfig keep_restart_settings(const AppConfig& running, AppConfig loaded);

// "resolvers, routes, cache", in a fixed order; "no change" when the two
// agree on everything a reload applies.
std::string change_summary(const AppConfig& running, const AppConfig& loaded);

}  // namespace zelvane::config
