// An IP network as an operator writes one: "10.0.0.0/8", "fd00::/8", or an
// address alone (one host). A pure parser, shared by the configuration, which
// checks the networks it is given, and the access module, which matches them.
#pragma once

#include "core/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace zelvane {

struct Network {
    boost::asio::ip::address address;  // host bits under the prefix left as written
    unsigned prefix_length = 0;        // 0 to 32 (IPv4) or 0 to 128 (IPv6)
};

// The error is the reason alone ("not an IPv4 or IPv6 address", "the prefix
// length is not 0 to 32"): the caller names the entry and where it was.
Result<Network> parse_network(std::string_view text);

}  // namespace zelvane
