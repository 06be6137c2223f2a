// The WARNs about a client, spaced per address (core/warn_spacing.hpp).
#pragma once

#include "core/warn_spacing.hpp"

#include <boost/asio/ip/address.hpp>

namespace zelvane::access {

// An IPv4 client seen through a dual-stack socket (::ffff:a.b.c.d) as
// itself; every other address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& seen);

using WarnSpacing = zelvane::WarnSpacing<boost::asio::ip::address>;

}  // namespace zelvane::access
