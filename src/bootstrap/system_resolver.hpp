// Whether the system's resolver is this service itself: then a resolver's
// host name, looked up by getaddrinfo, would be sent to us, and we would
// need that very resolver to answer it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace zelvane::bootstrap {

// The first "nameserver" of resolv.conf(5) text: the one glibc asks first.
std::optional<boost::asio::ip::address> first_nameserver(std::string_view resolv_conf);

// Whether queries to `nameserver` port 53 reach one of `listen`: the same
// address, or a wildcard listener and a loopback or own-address nameserver
// (any loopback address counts as ours then).
bool reaches_listener(const boost::asio::ip::address& nameserver,
                      const std::vector<boost::asio::ip::udp::endpoint>& listen);

}  // namespace zelvane::bootstrap
