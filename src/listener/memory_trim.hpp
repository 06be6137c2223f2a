// Giving back the memory of a burst. What the queries of a burst allocated
// returns to glibc's per-thread arenas as they complete, but glibc gives the
// system only the free top of each heap, which anything still live above it
// pins: without help the RSS of the peak stays after the load. malloc_trim(0)
// returns every whole free page of every arena.
//
// The same holds for connections: each costs a few to some tens of
// kilobytes while open (TLS ones the most), and a burst of them leaves the
// same pinned heaps as a burst of queries.
//
// The listeners count the queries they hold on a QueryGauge, and every
// front its open connections on another, from any thread (an atomic add and
// subtract each). A task looks at both once a period and trims when either
// count has fallen from a high-water mark of at least its minimum to an
// eighth of it or less: one trim per burst, none under a steady load, none
// while idle.
#pragma once

#include "core/gauge.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace zelvane::dns::listener {

namespace asio = boost::asio;

// The listeners count the queries they hold on it.
using QueryGauge = BurstGauge;

// When to trim, apart from the timer: fed the count now and the high water
// since the last look, once a period.
class TrimPolicy {
public:
    explicit TrimPolicy(std::size_t min_burst) : min_burst_{min_burst} {}
    // The burst's peak when one of at least min_burst has fallen to an
    // eighth of it: time to trim.
    std::optional<std::size_t> tick(std::size_t in_flight, std::size_t high_water);

private:
    std::size_t min_burst_;
    std::size_t peak_ = 0;  // since the last trim
};

struct TrimOptions {
    std::chrono::milliseconds period{1'000};
    // Below this many queries in flight at the peak (some 10 MB) glibc's own
    // trimming of the heap tops is enough.
    std::size_t min_burst = 1'024;
    // The same for connections open at once: 256 are some 2 to 8 MB.
    std::size_t min_connection_burst = 256;
};

// Looks at both gauges every period and trims by a TrimPolicy for each, for
// ever, on the caller's executor. Does nothing where malloc_trim does not
// exist.
asio::awaitable<void> trim_after_bursts(std::shared_ptr<QueryGauge> queries, std::shared_ptr<BurstGauge> connections,
                                        TrimOptions options);

}  // namespace zelvane::dns::listener
