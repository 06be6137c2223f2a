/*
 * Turns an IPv4-mapped IPv6 address back into plain IPv4, so both spellings compare equal.
 */
#include "access/warn_spacing.hpp"

namespace zelvane::access {

boost::asio::ip::address unmapped(const boost::asio::ip::address& seen) {
    if (!seen.is_v6() || !seen.to_v6().is_v4_mapped()) return seen;
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, seen.to_v6());
}

}  // namespace zelvane::access
