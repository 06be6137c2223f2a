#include "access/gate.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <string>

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

namespace {

namespace ip = boost::asio::ip;

// An IPv4 client through a dual-stack socket is logged and spaced as itself.
ip::address unmapped(const ip::address& seen) {
    return seen.is_v6() && seen.to_v6().is_v4_mapped() ? ip::address{ip::make_address_v4(ip::v4_mapped, seen.to_v6())}
                                                       : seen;
}

}  // namespace

bool Gate::warn_due(const Key& key, Clock::time_point now) {
    const std::lock_guard lock{mutex_};
    if (const auto it = last_warned_.find(key); it != last_warned_.end()) {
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
    last_warned_.emplace(key, now);
    return true;
}

bool Gate::refuse(const boost::asio::ip::address& seen, Front front, Clock::time_point now) {
    const auto client = unmapped(seen);
    refused_[static_cast<std::size_t>(front)].fetch_add(1, std::memory_order_relaxed);
    const bool warn = ZLOG_ENABLED(log::Level::Warn, k_target) && warn_due({client, Reason::Outside}, now);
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

bool Gate::at_share(const boost::asio::ip::address& seen, Front front, bool refused, Clock::time_point now) {
    auto client = unmapped(seen);
    bool v6 = false;
    if (client.is_v6()) {
        // One /64 is one client to the share, and one to the WARN spacing.
        auto bytes = client.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
        client = ip::address_v6{bytes};
        v6 = true;
    }
    const bool warn = ZLOG_ENABLED(log::Level::Warn, k_target) && warn_due({client, Reason::AtShare}, now);
    if (!warn && !ZLOG_ENABLED(log::Level::Debug, k_target)) return false;
    const std::string from = v6 ? client.to_string() + "/64" : client.to_string();
    const std::string_view action = refused ? "refused" : "closed_oldest";
    if (warn) {
        ZLOG_WARN(k_target, "client at its connection share", log::kv("from", from),
                  log::kv("front", front_name(front)), log::kv("action", action));
    } else {
        ZLOG_DEBUG(k_target, "client at its connection share", log::kv("from", from),
                   log::kv("front", front_name(front)), log::kv("action", action));
    }
    return warn;
}

}  // namespace zelvane::access
