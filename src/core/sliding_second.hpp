// Events in the last second, sliding: this second's count and the one
// before's, weighted by how much of that one the last second still overlaps.
// Two counters stand for a window that would otherwise keep a time per
// event; the estimate is within one event of a steady rate and off by at
// most the previous second's share for a burst at its edge, which bounds that
// only care whether a peer is far past a limit can take. One owner, no locking;
// time comes in as `now`.
#pragma once

#include <algorithm>
#include <chrono>

namespace zelvane {

class SlidingSecond {
public:
    using Clock = std::chrono::steady_clock;

    // Counts `amount` at `now` and returns the last second's count with it.
    double add(Clock::time_point now, double amount) {
        roll(now);
        current_ += amount;
        return estimate(now);
    }
    // The last second's count at `now`.
    double at(Clock::time_point now) {
        roll(now);
        return estimate(now);
    }

private:
    // Seconds stay aligned to the first event after a quiet spell: one
    // that has ended becomes the one before, two ended leave nothing.
    void roll(Clock::time_point now) {
        if (now - start_ >= std::chrono::seconds{2}) {
            before_ = current_ = 0;
            start_ = now;
        } else if (now - start_ >= std::chrono::seconds{1}) {
            before_ = current_;
            current_ = 0;
            start_ += std::chrono::seconds{1};
        }
    }
    double estimate(Clock::time_point now) const {
        const double into = std::clamp(std::chrono::duration<double>(now - start_).count(), 0.0, 1.0);
        return current_ + before_ * (1.0 - into);
    }

    Clock::time_point start_{};
    double current_ = 0;
    double before_ = 0;
};

}  // namespace zelvane
