#include "helpers.hpp"

#include "core/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelvane::test {

PortRange ephemeral_ports() {
    // The kernel's default when the file cannot be read.
    PortRange range{32768, 60999};
    std::ifstream file{"/proc/sys/net/ipv4/ip_local_port_range"};
    unsigned first = 0, last = 0;
    if (file >> first >> last && first <= last && last <= 65535) {
        range = {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
    }
    return range;
}

PortRange test_ports(PortRange ephemeral) {
    // Below 10000 sit the well-known services a developer's machine runs.
    constexpr std::uint32_t k_low = 10000, k_enough = 2000;
    if (ephemeral.first > k_low && ephemeral.first - k_low >= k_enough) {
        return {static_cast<std::uint16_t>(k_low), static_cast<std::uint16_t>(ephemeral.first - 1)};
    }
    if (65535u - ephemeral.last >= k_enough) return {static_cast<std::uint16_t>(ephemeral.last + 1), 65535};
    // No room outside it: the checks below are all there is.
    return {static_cast<std::uint16_t>(k_low), 65535};
}

namespace {

// Binds `type` on the wildcard address, IPv6 with IPv4 mapped where the host
// has IPv6: the bind fails for a port any address of either family holds.
bool binds(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (fd >= 0) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        sa.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    } else {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(port);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    if (fd >= 0) ::close(fd);
    return ok;
}

// The reservations this process holds: an abstract Unix socket per port,
// named after it, which no other process can bind while we hold it and which
// the kernel releases when we exit, however we exit. The oldest go once there
// are many: by then their users have long bound the ports themselves.
class Reservations {
public:
    ~Reservations() {
        for (const int fd : held_) ::close(fd);
    }
    // False when another process holds `port`.
    bool take(std::uint16_t port) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;  // nothing to coordinate with
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        const std::string name = "zelvane-test-port-" + std::to_string(port);
        std::memcpy(sa.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
            ::close(fd);
            return false;
        }
        held_.push_back(fd);
        last_ = port;
        if (held_.size() > k_kept) {
            ::close(held_.front());
            held_.pop_front();
        }
        return true;
    }
    // Gives `port` back when take() reserved it last.
    void give_back(std::uint16_t port) {
        if (held_.empty() || last_ != port) return;
        ::close(held_.back());
        held_.pop_back();
        last_ = 0;
    }

private:
    static constexpr std::size_t k_kept = 256;
    std::deque<int> held_;
    std::uint16_t last_ = 0;
};

}  // namespace

std::uint16_t free_port() {
    static std::mutex mutex;
    static Reservations reservations;
    static const PortRange range = test_ports(ephemeral_ports());
    static std::uint32_t next = 0;
    std::lock_guard lock{mutex};
    const std::uint32_t size = std::uint32_t{range.last} - range.first + 1;
    // Parallel test processes start far apart in the range (Knuth's
    // multiplicative hash of the PID), each then walking on from where its
    // last call stopped, so they rarely even try the same ports.
    const std::uint32_t start = (static_cast<std::uint32_t>(::getpid()) * 2654435761u) % size;
    for (std::uint32_t tries = 0; tries < size; ++tries) {
        const auto port = static_cast<std::uint16_t>(range.first + (start + next++) % size);
        // Reserved before the probe: a probe of a port another process has
        // just handed out could make its listener's bind fail.
        if (!reservations.take(port)) continue;
        if (binds(SOCK_STREAM, port) && binds(SOCK_DGRAM, port)) return port;
        reservations.give_back(port);
    }
    throw std::runtime_error{"no free port"};
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // A pipe that could not be opened yields an empty string, the same as a command that prints
    // nothing.
    if (p == nullptr) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

namespace log_capture {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

// One call per line: the capture is installed unbuffered.
void sink(std::string_view line) {
    std::lock_guard lock{g_mutex};
    g_lines.emplace_back(line);
}

}  // namespace

// Unbuffered: a test reads the log as soon as the work it looks for is done.
// The buffering itself has tests of its own.
void install(std::string_view filter, bool color) {
    log::install(log::Filter::parse(filter), color, sink, /*buffered=*/false);
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] { install(); });
}

void clear() {
    std::lock_guard lock{g_mutex};
    g_lines.clear();
}

std::vector<std::string> lines() {
    std::lock_guard lock{g_mutex};
    return g_lines;
}

std::vector<std::string> take() {
    std::lock_guard lock{g_mutex};
    // Copying and clearing happen under one lock, so a line logged meanwhile lands in this result
    // or in the next.
    return std::exchange(g_lines, {});
}

std::string text() {
    std::lock_guard lock{g_mutex};
    std::string out;
    for (const auto& l : g_lines) out += l;
    return out;
}

std::vector<std::string> lines_with(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock{g_mutex};
    std::vector<std::string> out;
    for (const auto& l : g_lines) {
        bool all = true;
        for (auto p : parts) all = all && l.find(p) != std::string::npos;
        if (all) out.push_back(l);
    }
    return out;
}

// text() holds the lock just for its copy, so workers can log between the 5 ms polls.
bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return false;
}

}  // namespace log_capture

}  // namespace zelvane::test
