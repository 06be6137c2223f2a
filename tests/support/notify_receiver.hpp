// A Unix datagram socket standing in for the service manager's notification
// socket: bound to a fresh path or to a fresh abstract name.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace zelvane::test {

class NotifyReceiver {
public:
    enum class Kind { path, abstract };

    explicit NotifyReceiver(Kind kind) {
        static std::atomic<unsigned> serial{0};
        const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(serial++);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (kind == Kind::path) {
            path_ = "/tmp/zelvane-notify-" + unique;
            ::unlink(path_.c_str());
            name_ = path_;
            std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
        } else {
            name_ = "@zelvane-notify-" + unique;
            std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    }
    ~NotifyReceiver() {
        ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    bool bound() const { return bound_; }
    // The NOTIFY_SOCKET value that reaches this socket.
    const std::string& name() const { return name_; }

    // The next datagram, or nullopt when none comes within `timeout` (zero:
    // only one already queued).
    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string path_;
    std::string name_;
};

}  // namespace zelvane::test
