// How an UpstreamClient picks resolvers. Both values select the same way:
// each forward starts one resolver further along the ring.
#pragma once

namespace zelvane::upstream {

enum class UpstreamStrategy { RoundRobin, Failover };

}  // namespace zelvane::upstream
