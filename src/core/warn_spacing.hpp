// The bounded table that spaces a repeated WARN: due() says whether the WARN
// about `key` (a client, a name) may be written now, at most once per
// k_interval per key. It remembers at most k_tracked keys; past that, WARNs
// for keys not yet in it wait until entries age out, so a flood of forged
// sources or fresh names can grow neither memory nor the log.
//
// Thread-safe: due() takes a short lock, so callers on a path that may run
// per datagram thin their calls out first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace zelvane {

template <typename Key, typename Hash = std::hash<Key>>
class WarnSpacing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t k_tracked = 1024;
    static constexpr Clock::duration k_interval = std::chrono::minutes{1};

    bool due(const Key& key, Clock::time_point now) {
        const std::lock_guard lock{mutex_};
        if (const auto it = last_warned_.find(key); it != last_warned_.end()) {
            if (now - it->second < k_interval) return false;
            it->second = now;
            return true;
        }
        if (last_warned_.size() >= k_tracked && now >= next_prune_) {
            // At most once a second: under a flood of new keys a scan per
            // call would cost more than the events themselves.
            next_prune_ = now + std::chrono::seconds{1};
            std::erase_if(last_warned_, [&](const auto& entry) { return now - entry.second >= k_interval; });
        }
        if (last_warned_.size() >= k_tracked) return false;
        last_warned_.emplace(key, now);
        return true;
    }

private:
    std::mutex mutex_;
    std::unordered_map<Key, Clock::time_point, Hash> last_warned_;  // under mutex_
    Clock::time_point next_prune_{};                                // under mutex_
};

}  // namespace zelvane
