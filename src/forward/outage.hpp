// The log of an outage, for both front ends. While every resolver is down,
// each query gets its SERVFAIL at once; one line per query would fill the
// log (and journald's rate limit) within a second. So a front writes the
// first such query's failure at ERROR and the others at DEBUG, and every
// period one ERROR line per front says how many queries it answered so since
// its last line. An outage ends with a period without any such query: the
// next one starts with its own ERROR again.
//
// Process-wide, as the log's per-call-site caches are: one count per front,
// shared by all its listeners and workers, each a single atomic word, so the
// query path takes no lock.
#pragma once

#include "forward/forward.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelvane::forward {

inline constexpr std::chrono::seconds k_outage_period{10};

// One front's count of the queries answered SERVFAIL with every resolver
// down. Safe from any thread.
class OutageCount {
public:
    // Counts one; true for the first of an outage, the one logged at ERROR.
    bool note() { return word_.fetch_add(1, std::memory_order_relaxed) == 0; }
    // Closes the period: the queries counted in it, less the outage's first
    // if it came in it (its ERROR said so). A period with none ends the
    // outage. Called once a period.
    std::uint64_t close_period();

private:
    // An outage under way; the low bits count the period's queries.
    static constexpr std::uint64_t k_ongoing = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> word_{0};
};

// The count of `front`.
OutageCount& outage_count(metrics::Front front);

// Whether the query's SERVFAIL comes from every resolver being down (a
// stale answer in its place is not one).
inline bool all_down(const Forwarded& f) {
    return f.failure && f.failure->code == Failure::Code::AllDown && f.source != Forwarded::Source::Stale;
}

// Closes each front's period and writes its line, ERROR "N queries answered
// SERVFAIL: every resolver is down" (`front`), when N is not 0.
void write_outage_summaries();

// Runs write_outage_summaries() every period on `ex` (the main context),
// until that context stops.
void start_outage_summaries(const boost::asio::any_io_executor& ex);

}  // namespace zelvane::forward
