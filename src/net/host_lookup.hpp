// Where lookup_host (bind.hpp) finds a host name's addresses: getaddrinfo,
// unless the service installs its own lookup at startup (the bootstrap
// resolvers), so that every connection to a named resolver or proxy, from
// any client module, goes the same way without knowing which.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zelvane::net {

namespace asio = boost::asio;

class HostLookup {
public:
    virtual ~HostLookup() = default;
    // The addresses to connect to, in the order to try them; an error as
    // Asio's resolver gives one (asio::error::host_not_found, ...). Emitting
    // on `cancel` ends the wait at once with operation_aborted. Called from
    // any worker thread at once.
    virtual asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> lookup(
        std::string host, asio::cancellation_slot cancel) = 0;
};

// Before anything connects: from then on lookup_host asks `lookup` (null:
// getaddrinfo again). A lookup once installed lives as long as the process,
// so a connection under way may go on using the one it loaded.
void install_host_lookup(std::shared_ptr<HostLookup> lookup);
// The installed lookup, or null.
HostLookup* installed_host_lookup();

}  // namespace zelvane::net
