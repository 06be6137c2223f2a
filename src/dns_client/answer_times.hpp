// A resolver's recent answer times, for the UDP retransmission delay: the
// 95th percentile of the last 32 answers (those sent once only: an answer to
// a retransmitted query cannot tell which send it answers, RFC 6298 5 /
// Karn), clamped to 200 ms .. 1 s; 1 s until 8 answers came. One per resolver
// per worker thread: not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace zelvane::dns_client {

class AnswerTimes {
public:
    static constexpr std::chrono::milliseconds k_min{200};
    static constexpr std::chrono::milliseconds k_max{1000};

    void add(std::chrono::microseconds t) {
        samples_[next_] = t;
        next_ = (next_ + 1) % samples_.size();
        if (count_ < samples_.size()) ++count_;
        if (count_ >= k_min_samples) {
            auto sorted = samples_;
            const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
            const auto at = sorted.begin() + static_cast<std::ptrdiff_t>((count_ * 95 + 99) / 100 - 1);
            std::nth_element(sorted.begin(), at, end);
            p95_ = *at;
        }
    }
    // How long to wait for an answer before sending the query once more.
    std::chrono::microseconds retransmit_after() const {
        if (count_ < k_min_samples) return k_max;
        return std::clamp<std::chrono::microseconds>(p95_, k_min, k_max);
    }

private:
    static constexpr std::size_t k_min_samples = 8;
    std::array<std::chrono::microseconds, 32> samples_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::chrono::microseconds p95_{0};
};

}  // namespace zelvane::dns_client
