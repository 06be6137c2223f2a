#include "helpers.hpp"

#include "core/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelvane::test {

std::uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len);
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool ok = ::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(udp);
        ::close(tcp);
        if (ok) return ntohs(sa.sin_port);
    }
    throw std::runtime_error{"no free port"};
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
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
