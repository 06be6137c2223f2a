#include "access/gate.hpp"

#include "core/log.hpp"

namespace zelvane::access {

std::string_view front_name(Front front) {
    switch (front) {
        case Front::Udp: return "udp";
        case Front::Tcp: return "tcp";
        case Front::Dot: return "dot";
        case Front::Doh: return "doh";
    }
    return "";
}

bool Gate::warn_due(const boost::asio::ip::address& client, Clock::time_point now) {
    const std::lock_guard lock{mutex_};
    if (const auto it = last_warned_.find(client); it != last_warned_.end()) {
        if (now - it->second < k_warn_interval) return false;
        it->second = now;
        return true;
    }
    if (last_warned_.size() >= k_tracked && now >= next_prune_) {
        // At most once a second: under a flood of new sources a scan per
        // refusal would cost more than the refusals themselves.
        next_prune_ = now + std::chrono::seconds{1};
        std::erase_if(last_warned_, [&](const auto& entry) { return now - entry.second >= k_warn_interval; });
    }
    if (last_warned_.size() >= k_tracked) return false;
    last_warned_.emplace(client, now);
    return true;
}

bool Gate::refuse(const boost::asio::ip::address& seen, Front front, Clock::time_point now) {
    // An IPv4 client through a dual-stack socket is logged and spaced as itself.
    const auto client =
        seen.is_v6() && seen.to_v6().is_v4_mapped()
            ? boost::asio::ip::address{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, seen.to_v6())}
            : seen;
    refused_[static_cast<std::size_t>(front)].fetch_add(1, std::memory_order_relaxed);
    const bool warn = ZLOG_ENABLED(log::Level::Warn, k_target) && warn_due(client, now);
    // A client text only when a line is written: a refused flood costs no formatting.
    if (warn) {
        ZLOG_WARN(k_target, "refused a client outside the allow list", log::kv("from", client.to_string()),
                  log::kv("front", front_name(front)));
    } else {
        ZLOG_DEBUG(k_target, "refused a client outside the allow list", log::kv("from", client.to_string()),
                   log::kv("front", front_name(front)));
    }
    return warn;
}

}  // namespace zelvane::access
