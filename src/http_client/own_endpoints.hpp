// The process's own listen endpoints, so that the upstream client can refuse
// a request that would come straight back into this process (a forwarding
// loop through ourselves).
//
// A listener on an unspecified address (0.0.0.0, ::) stands for every local
// address with its port: the interface addresses read when the set is built,
// all of 127.0.0.0/8 and ::1. "::" counts for IPv4 too (dual-stack is the
// Linux default). Immutable once built, so safe to share between threads.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelvane::http_client {

class OwnEndpoints {
public:
    // Reads the interface addresses with getifaddrs.
    explicit OwnEndpoints(std::vector<boost::asio::ip::tcp::endpoint> listeners);
    OwnEndpoints(std::vector<boost::asio::ip::tcp::endpoint> listeners,
                 std::vector<boost::asio::ip::address> local_addresses);

    // A connection to `destination` would reach one of our listeners. An
    // unspecified destination counts as loopback: Linux connects it to the
    // local host.
    bool reaches(const boost::asio::ip::tcp::endpoint& destination) const;
    // The same for a URL host before resolution: a literal address, or
    // "localhost" and names under it (RFC 6761 6.3: always loopback). Any
    // other name is not known here; it is checked once resolved.
    bool reaches(std::string_view host, std::uint16_t port) const;

    const std::vector<boost::asio::ip::tcp::endpoint>& listeners() const { return listeners_; }

private:
    bool is_local(const boost::asio::ip::address& a) const;

    std::vector<boost::asio::ip::tcp::endpoint> listeners_;  // addresses normalised
    std::vector<boost::asio::ip::address> local_;
};

}  // namespace zelvane::http_client
