// A count of things alive now with the highest it reached between two looks:
// queries in flight, connections open. Any thread may hold and let go (an
// atomic add and subtract); one reader looks now and then.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace zelvane {

class BurstGauge {
public:
    // Counts one for as long as it lives; a null gauge counts nothing.
    class Hold {
    public:
        explicit Hold(BurstGauge* gauge) : gauge_{gauge} {
            if (gauge_ != nullptr) gauge_->enter();
        }
        ~Hold() {
            if (gauge_ != nullptr) gauge_->count_.fetch_sub(1, std::memory_order_relaxed);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        BurstGauge* gauge_;
    };

    std::size_t in_flight() const { return count_.load(std::memory_order_relaxed); }
    // The highest count since the last call (at least the present one); the
    // next call counts from now.
    std::size_t take_high_water() {
        const std::size_t now = in_flight();
        return std::max(now, high_water_.exchange(now, std::memory_order_relaxed));
    }

private:
    void enter() {
        const std::size_t now = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        // A load, and a store only while the count climbs past its mark
        // (approximate under races, which is all a reader's decision needs).
        if (now > high_water_.load(std::memory_order_relaxed)) high_water_.store(now, std::memory_order_relaxed);
    }

    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> high_water_{0};
};

}  // namespace zelvane
