// What a walk over the resolvers reads and what one exchange of it comes
// to: shared by the walk (walk.hpp) and what health adds to it
// (health_walk.hpp), below both.
#pragma once

#include "metrics/metrics.hpp"
#include "upstream/health.hpp"
#include "upstream/resolver.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace zelvane::upstream {

// What the walk reads: made once with the client (by make_shared: the hedge
// and the probes hold it), then shared by every copy of it and every worker.
struct WalkState : std::enable_shared_from_this<WalkState> {
    std::vector<ResolverEntry> resolvers;
    // How each resolver is asked, in resolver order.
    // Shared: a list built anew by a reload takes over the plain DNS and DoT
    // kinds of the resolvers that stay, and with them their connections.
    std::vector<std::shared_ptr<const Resolver>> kinds;
    std::unique_ptr<ResolverHealth> health;  // null with health off
    bool hedge = false;                      // only with health
    metrics::Metrics* metrics = nullptr;
    // Each resolver's index in `metrics`, in resolver order (k_no_index: not counted).
    std::vector<std::size_t> metric_indices;
};

// One exchange of a walk: the answer or the failure, and the answer's time.
struct Exchanged {
    ForwardResult result = Failure::no_resolvers();
    std::chrono::microseconds latency{0};
    // Requests the query's request budget counts (Failure::requests); 0 for
    // an answer, which ends the query anyway.
    unsigned requests() const { return result ? 0 : result.error().requests; }
    bool cancelled() const { return !result && result.error().cancelled; }
};

// How long since `began`, for an answer's time.
inline std::chrono::microseconds since(Clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
}

// `result`, asked at `began`: an answer timed as it comes.
inline Exchanged timed(ForwardResult result, Clock::time_point began) {
    Exchanged x{.result = std::move(result)};
    if (x.result) x.latency = since(began);
    return x;
}

}  // namespace zelvane::upstream
