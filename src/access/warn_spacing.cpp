#include "access/warn_spacing.hpp"

namespace zelvane::access {

boost::asio::ip::address unmapped(const boost::asio::ip::address& seen) {
    if (!seen.is_v6() || !seen.to_v6().is_v4_mapped()) return seen;
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, seen.to_v6());
}

bool WarnSpacing::due(const boost::asio::ip::address& client, Clock::time_point now) {
    const std::lock_guard lock{mutex_};
    if (const auto it = last_warned_.find(client); it != last_warned_.end()) {
        if (now - it->second < k_interval) return false;
        it->second = now;
        return true;
    }
    if (last_warned_.size() >= k_tracked && now >= next_prune_) {
        // At most once a second: under a flood of new sources a scan per
        // call would cost more than the refusals themselves.
        next_prune_ = now + std::chrono::seconds{1};
        std::erase_if(last_warned_, [&](const auto& entry) { return now - entry.second >= k_interval; });
    }
    if (last_warned_.size() >= k_tracked) return false;
    last_warned_.emplace(client, now);
    return true;
}

}  // namespace zelvane::access
