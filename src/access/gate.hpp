// The allow list at a front end's door: admit() says whether a client may be
// served, and for one that may not it counts the refusal, logs it at DEBUG
// and, at most once a minute per client address, at WARN. A client held to
// its connection share (at_share) is logged the same way.
//
// Thread-safe. An admitted client costs the list lookup and nothing else; a
// refused or limited one also takes a short lock on the table that spaces the WARNs
// (warn_spacing.hpp: at most k_tracked addresses, so a flood of forged
// sources cannot grow memory or the log). The list may be replaced while the
// gate serves (core/published.hpp: each of the runtime's threads reads its
// own copy, without a lock); the counts and the WARN spacing carry over.
#pragma once

#include "access/allow_list.hpp"
#include "access/warn_spacing.hpp"
#include "core/published.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zelvane::access {

inline constexpr std::string_view k_target = "zelvane::access";

enum class Front : std::uint8_t { Udp, Tcp, Dot, Doh };
inline constexpr std::size_t k_fronts = 4;

// "udp", "tcp", "dot", "doh": the front's name in the log and the metrics.
std::string_view front_name(Front front);

class Gate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t k_tracked = WarnSpacing::k_tracked;
    static constexpr Clock::duration k_warn_interval = WarnSpacing::k_interval;

    // The front ends run on `runtime`'s threads: each reads its own copy of
    // the list.
    Gate(AllowList list, Runtime& runtime) : list_{runtime, std::make_shared<const AllowList>(std::move(list))} {}
    // A list that is never replaced.
    explicit Gate(AllowList list) : list_{std::make_shared<const AllowList>(std::move(list))} {}

    // The one call a front end makes for each client (a datagram's sender, an
    // accepted connection's peer, a request's peer).
    bool admit(const boost::asio::ip::address& client, Front front) {
        if (list_.current().allows(client)) return true;
        refuse(client, front, Clock::now());
        return false;
    }

    // Each of the runtime's threads admits by `list` once it has run what it
    // had queued; `applied` (optional) runs when all of them do. From the
    // main thread, and only on a gate made with a runtime (Published::publish).
    void set_allow_list(AllowList list, std::function<void()> applied = {}) {
        list_.publish(std::make_shared<const AllowList>(std::move(list)), std::move(applied));
    }

    // Refusals so far at one front end (relaxed: for the metrics).
    std::uint64_t refused(Front front) const {
        return refused_[static_cast<std::size_t>(front)].load(std::memory_order_relaxed);
    }

    // The refusal path with the clock passed in (tests). True when it logged
    // at WARN.
    bool refuse(const boost::asio::ip::address& client, Front front, Clock::time_point now);

    // A client at its connection share on `front`: its oldest idle
    // connection closed for a new one, or (`refused`) the new one refused.
    // An IPv6 client is named and spaced as its /64; the spacing table is the
    // refusals' (no client is both outside the list and at a share). True
    // when it logged at WARN.
    bool at_share(const boost::asio::ip::address& client, Front front, bool refused, Clock::time_point now);
    void at_share(const boost::asio::ip::address& client, Front front, bool refused) {
        at_share(client, front, refused, Clock::now());
    }

private:
    Published<AllowList> list_;
    std::array<std::atomic<std::uint64_t>, k_fronts> refused_{};
    WarnSpacing warnings_;
};

// A front end's check, where no gate means every client is served.
inline bool admitted(const std::shared_ptr<Gate>& gate, const boost::asio::ip::address& client, Front front) {
    return !gate || gate->admit(client, front);
}

}  // namespace zelvane::access
