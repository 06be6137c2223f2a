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

bool Gate::refuse(const boost::asio::ip::address& seen, Front front, Clock::time_point now) {
    // An IPv4 client through a dual-stack socket is logged and spaced as itself.
    const auto client = unmapped(seen);
    refused_[static_cast<std::size_t>(front)].fetch_add(1, std::memory_order_relaxed);
    const bool warn = ZLOG_ENABLED(log::Level::Warn, k_target) && warnings_.due(client, now);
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
        client = boost::asio::ip::address_v6{bytes};
        v6 = true;
    }
    const bool warn = ZLOG_ENABLED(log::Level::Warn, k_target) && warnings_.due(client, now);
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
