// How an UpstreamClient picks resolvers. Both values select the same way:
// each forward starts one resolver further along the ring.
#pragma once

#include <string_view>

namespace zelvane::upstream {

enum class UpstreamStrategy { RoundRobin, Failover };

constexpr std::string_view to_string(UpstreamStrategy s) {
    return s == UpstreamStrategy::RoundRobin ? "round-robin" : "failover";
}

}  // namespace zelvane::upstream
