// The bounded table that spaces a WARN about a client: due() says whether
// this client's WARN may be written now, at most once per k_interval per
// address. It remembers at most k_tracked addresses; past that, WARNs for
// addresses not yet in it wait until entries age out, so a flood of forged
// sources can grow neither memory nor the log.
//
// Thread-safe: due() takes a short lock, so callers on a path that may run
// per datagram thin their calls out first.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace zelvane::access {

// An IPv4 client seen through a dual-stack socket (::ffff:a.b.c.d) as
// itself; every other address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& seen);

class WarnSpacing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t k_tracked = 1024;
    static constexpr Clock::duration k_interval = std::chrono::minutes{1};

    bool due(const boost::asio::ip::address& client, Clock::time_point now);

private:
    std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, Clock::time_point> last_warned_;  // under mutex_
    Clock::time_point next_prune_{};                                               // under mutex_
};

}  // namespace zelvane::access
