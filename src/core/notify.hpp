// Service-manager notifications (READY=1, STOPPING=1): one datagram to the
// Unix socket named by NOTIFY_SOCKET, as systemd's Type=notify expects.
#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace zelvane::notify {

// Sends `state` to `socket_name`: a path, or an abstract-namespace name
// written with a leading '@'. nullopt or empty: no service manager, nothing
// is sent and the result is success.
Result<void> send_to(std::optional<std::string_view> socket_name, std::string_view state);

// send_to with NOTIFY_SOCKET; a failure is logged as a WARN event, since the
// service itself works on without it.
void send(std::string_view state);

// Awaits `trigger`, then sends STOPPING=1: wrapped around the HTTP server's
// shutdown trigger, it tells the service manager the drain has begun.
boost::asio::awaitable<void> stopping_after(boost::asio::awaitable<void> trigger);

}  // namespace zelvane::notify
