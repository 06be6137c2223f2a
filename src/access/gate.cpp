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

}  // namespace zelvane::access
