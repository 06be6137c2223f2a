#include "config/route_section.hpp"

#include "core/quoted.hpp"

#include <algorithm>

namespace zelvane::config {

std::optional<RouteAnswer> parse_route_answer(std::string_view text) {
    if (text == "nxdomain") return RouteAnswer::Nxdomain;
    if (text == "refused") return RouteAnswer::Refused;
    return std::nullopt;
}

std::string unknown_route_answer(std::string_view text) {
    return "invalid value: string " + quoted(text) + ", expected " + quoted("nxdomain") + " or " + quoted("refused");
}

std::optional<std::string> route_name_problem(std::string_view name, std::span<const RouteConfig> earlier) {
    if (name.empty() || name == "default" || name == "local") {
        return "invalid value: string " + quoted(name) + ", expected a route name other than " + quoted("") + ", " +
               quoted("default") + " and " + quoted("local");
    }
    if (std::any_of(earlier.begin(), earlier.end(), [&](const RouteConfig& r) { return r.name == name; })) {
        return "invalid value: string " + quoted(name) + ", expected a route name not given before";
    }
    return std::nullopt;
}

std::optional<std::string> route_shape_problem(const RouteConfig& route) {
    if (route.zones.empty() && route.clients.empty()) return "missing field `zones` or `clients`";
    if (route.resolvers.empty() && !route.answer) return "missing field `resolvers` or `answer`";
    if (!route.resolvers.empty() && route.answer) return "`resolvers` and `answer` both given, expected one of them";
    return std::nullopt;
}

}  // namespace zelvane::config
