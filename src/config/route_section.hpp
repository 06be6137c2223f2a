// The rules a [[route]] keeps beyond the types of its keys, worded like the
// mapping's own errors and positioned by it: each returns the first problem's
// message, or nothing.
#pragma once

#include "config/config.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvane::config {

// "nxdomain" or "refused", byte for byte; unknown_route_answer words the
// error for any other text.
std::optional<RouteAnswer> parse_route_answer(std::string_view text);
std::string unknown_route_answer(std::string_view text);

// A name is not empty, not "default" or "local" (the metrics' names for the
// queries no route takes and for those answered locally) and not the name of
// a route before it.
std::optional<std::string> route_name_problem(std::string_view name, std::span<const RouteConfig> earlier);

// Zones or clients or both; resolvers or an answer, not both.
std::optional<std::string> route_shape_problem(const RouteConfig& route);

}  // namespace zelvane::config
