// A blocking loopback TCP client for tests that need to send exact bytes and
// see exactly what comes back (limits, framing, closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::test {

struct RawResponse {
    std::string head;  // status line and fields, up to the empty line
    std::string body;
    int status = 0;
    // Value of the first field with this name (case-insensitive), or "".
    std::string field(std::string_view name) const {
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", pos + 2);
            const std::string_view line{head.data() + pos + 2,
                                        (end == std::string::npos ? head.size() : end) - pos - 2};
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && colon == name.size() &&
                strncasecmp(line.data(), name.data(), name.size()) == 0) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                return std::string{v};
            }
            pos = end;
        }
        return {};
    }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One response; `head_request` for an answer to HEAD (no body follows).
    // nullopt when the connection closes (or `timeout` passes) first.
    std::optional<RawResponse> read_response(bool head_request = false,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(timeout)) return std::nullopt;
        }
        RawResponse res;
        res.head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        if (res.head.size() >= 12) res.status = std::stoi(res.head.substr(9, 3));
        const std::string cl = res.field("content-length");
        const std::size_t length = head_request || cl.empty() ? 0 : std::stoul(cl);
        while (buf_.size() < length) {
            if (!fill(timeout)) return std::nullopt;
        }
        res.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return res;
    }

    // True when the peer closes (EOF or reset) within `timeout` with no more
    // bytes; false when bytes arrive or the time passes.
    bool closed_within(std::chrono::milliseconds timeout) {
        if (!buf_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        const auto n = ::recv(fd_, &c, 1, 0);
        return n <= 0;
    }

    // True when the peer closes (EOF or reset) within `timeout`, whatever it
    // sends before (read and dropped); false when the time passes.
    bool ends_within(std::chrono::milliseconds timeout) {
        buf_.clear();
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[65536];
            if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
        }
    }

private:
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

}  // namespace zelvane::test
