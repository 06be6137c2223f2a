// Listen-address resolution and socket binding shared by the HTTP server and
// the plain DNS listeners.
//
// "host:port": a literal IPv4 address or a bracketed IPv6 address is used as
// is; a host name is resolved with getaddrinfo on a helper thread, never on a
// worker thread. The addresses are tried in order and the first that binds is
// used; with none left, the error of the last attempt.
#pragma once

#include "core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::net {

namespace asio = boost::asio;

// Error texts: "invalid socket address", "invalid port value",
// "failed to lookup address information: <resolver text>",
// "could not resolve to any address" (no address at all).
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_host(std::string_view host);
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_listen(std::string_view text);

// A host name's addresses for connecting, by getaddrinfo on the lookup
// threads (or by the lookup installed in its place, host_lookup.hpp). The error is the code Asio's resolver gives for the same failure
// (asio::error::host_not_found, ...). Emitting on `cancel` completes the
// lookup at once with operation_aborted (the getaddrinfo under way finishes
// on its thread, unseen): how a connect deadline cuts a slow lookup.
asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> lookup_host(std::string host,
                                                                                   asio::cancellation_slot cancel = {});

// SO_REUSEADDR, backlog SOMAXCONN (the kernel's ceiling), close-on-exec. The error is the system error
// text ("Address already in use (os error 98)") or a resolution error above.
asio::awaitable<Result<asio::ip::tcp::acceptor>> bind_tcp(asio::any_io_executor ex, std::string_view text);
// No socket options.
asio::awaitable<Result<asio::ip::udp::socket>> bind_udp(asio::any_io_executor ex, std::string_view text);

// "127.0.0.1:8080", "[::1]:8080".
std::string to_string(const asio::ip::tcp::endpoint& ep);
std::string to_string(const asio::ip::udp::endpoint& ep);

}  // namespace zelvane::net
