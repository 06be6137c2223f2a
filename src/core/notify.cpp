/*
 * Sends service state text as a single datagram to a Unix socket. send_to() does the socket work
 * and returns failures as values; send() takes the address from the environment and turns a
 * failure into a warning, so its callers have nothing to check. stopping_after() calls send() once
 * its trigger has completed.
 */
#include "core/notify.hpp"

#include "core/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace zelvane::notify {
namespace {

constexpr std::string_view k_target = "zelvane";

}  // namespace

Result<void> send_to(std::optional<std::string_view> socket_name, std::string_view state) {
    if (!socket_name || socket_name->empty()) return {};
    const std::string_view name = *socket_name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract address has no terminating NUL: its length is exactly the
    // name's, '@' turned into the leading zero byte.
    if (name.front() != '/' && name.front() != '@') return Error{"unsupported notification socket address"};
    // The >= keeps one byte free for a path's terminating NUL, which the zeroed struct already
    // provides.
    if (name.size() >= sizeof addr.sun_path) return Error{"notification socket address too long"};
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name.front() == '@') addr.sun_path[0] = '\0';
    // A path counts its NUL and an abstract name does not: "/run/x" adds 7 to the offset, "@x"
    // adds 2.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '/' ? 1 : 0));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{system_error_text(errno)};
    const ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), length);
    // Saved before close(), which may overwrite errno.
    const int sent_errno = errno;
    ::close(fd);
    if (sent < 0) return Error{system_error_text(sent_errno)};
    return {};
}

void send(std::string_view state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    auto sent = send_to(name != nullptr ? std::optional<std::string_view>{name} : std::nullopt, state);
    if (!sent) {
        ZLOG_WARN(k_target, "failed to notify the service manager", log::kv("state", state),
                  log::kv("error", sent.error().message()));
    }
}

boost::asio::awaitable<void> stopping_after(boost::asio::awaitable<void> trigger) {
    // If the trigger throws, the exception leaves here and no notification is sent.
    co_await std::move(trigger);
    send("STOPPING=1");
}

}  // namespace zelvane::notify
