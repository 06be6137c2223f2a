// Giving back the memory of a burst. What the queries of a burst allocated
// returns to glibc's per-thread arenas as they complete, but glibc gives the
// system only the free top of each heap, which anything still live above it
// pins: without help the RSS of the peak stays after the load. malloc_trim(0)
// returns every whole free page of every arena.
//
// The listeners count the queries they hold on a QueryGauge, from any thread
// (an atomic add and subtract per query). A task looks at it once a period
// and trims when the count has fallen from a high-water mark of at least
// `min_burst` to an eighth of it or less: one trim per burst, none under a
// steady load, none while idle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace zelvane::dns::listener {

namespace asio = boost::asio;

class QueryGauge {
public:
    // Counts one query for as long as it lives; a null gauge counts nothing.
    class Hold {
    public:
        explicit Hold(QueryGauge* gauge) : gauge_{gauge} {
            if (gauge_ != nullptr) gauge_->enter();
        }
        ~Hold() {
            if (gauge_ != nullptr) gauge_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        QueryGauge* gauge_;
    };

    std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
    // The highest count since the last call (at least the present one); the
    // next call counts from now.
    std::size_t take_high_water();

private:
    void enter();

    std::atomic<std::size_t> in_flight_{0};
    // Raised by the query that passes it (approximate under races, which is
    // all the decision needs).
    std::atomic<std::size_t> high_water_{0};
};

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
};

// Looks at `gauge` every period and trims by TrimPolicy, for ever, on the
// caller's executor. Does nothing where malloc_trim does not exist.
asio::awaitable<void> trim_after_bursts(std::shared_ptr<QueryGauge> gauge, TrimOptions options);

}  // namespace zelvane::dns::listener
