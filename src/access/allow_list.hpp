// Which client networks may use the service: one list for every front end.
//
// AllowList is immutable once built and answers allows() without allocating
// or locking, so the query path can ask it for every datagram. An IPv4
// network also matches the same clients seen through an IPv6 socket as
// v4-mapped addresses (::ffff:a.b.c.d), and a network written inside
// ::ffff:0:0/96 is taken as the IPv4 network it maps.
#pragma once

#include "core/network.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace zelvane::access {

class AllowList {
public:
    // Loopback, the RFC 1918 ranges, shared address space (RFC 6598),
    // IPv4 and IPv6 link-local and IPv6 unique-local (RFC 4193): the
    // networks a service that nobody configured may answer without becoming
    // an open resolver.
    static const std::vector<Network>& default_networks();

    // Host bits under a network's prefix are ignored. The configuration has
    // checked the networks, so this cannot fail.
    explicit AllowList(std::span<const Network> networks);

    bool allows(const boost::asio::ip::address& client) const noexcept;

private:
    struct V4 {
        std::uint32_t net;
        std::uint32_t mask;
    };
    struct V6 {
        std::uint64_t net[2];
        std::uint64_t mask[2];
    };
    std::vector<V4> v4_;
    std::vector<V6> v6_;
};

}  // namespace zelvane::access
