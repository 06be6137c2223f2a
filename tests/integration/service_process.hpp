// Runs the built service as a child process with a temporary configuration,
// collects its standard output as it comes, and signals it.
#pragma once

#include "child_process.hpp"
#include "core/bytes.hpp"
#include "helpers.hpp"
#include "notify_receiver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zelvane::test {

// RLIMIT_NOFILE for the service, set by a shell that then execs it; 0 keeps
// the test's own limits.
struct DescriptorLimits {
    std::size_t soft = 0;
    std::size_t hard = 0;
};

class ServiceProcess {
public:
    // `config` is the TOML text; `log_filter` goes to ZELVANE_LOG (nullopt: unset). Standard
    // error is captured for errors() and passed on to the test's unless
    // `capture_stderr`. Returns once the child is spawned.
    ServiceProcess(const std::string& config, const std::optional<std::string>& log_filter = "info",
                   DescriptorLimits limits = {}, bool capture_stderr = false)
        : log_filter_{log_filter}, limits_{limits}, capture_stderr_{capture_stderr} {
        start(config);
    }
    // The same, with the configuration made by `config` for each start: the
    // service is started again, with a new configuration, when one of its
    // listeners could not bind because the address was in use (so a test
    // whose `config` picks its ports with free_port() gets new ones). Returns
    // once the service is ready (its readiness notification), has exited, or
    // after 30 s. Without the retries when the test watches NOTIFY_SOCKET.
    ServiceProcess(const std::function<std::string()>& config, const std::optional<std::string>& log_filter = "info",
                   DescriptorLimits limits = {}, bool capture_stderr = false)
        : log_filter_{log_filter}, limits_{limits}, capture_stderr_{capture_stderr} {
        if (std::getenv("NOTIFY_SOCKET") != nullptr) {
            start(config());
            return;
        }
        for (int attempt = 1;; ++attempt) {
            manager_ = std::make_unique<NotifyReceiver>(NotifyReceiver::Kind::abstract);
            const std::string text = config();
            start(text, manager_->name());
            if (attempt == k_starts || !bind_failed(text)) break;
            std::fprintf(stderr, "service could not bind (attempt %d), starting again on new ports\n", attempt);
            child_.reset();
        }
    }
    ~ServiceProcess() {
        child_.reset();
        std::remove(config_path_.c_str());
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string output() const { return child_->output(); }
    std::string errors() const { return child_->errors(); }
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return child_->wait_for(text, timeout);
    }
    // The HTTP port from the "listening" line.
    std::uint16_t http_port() const {
        if (!wait_for(" zelvane: listening addr=")) return 0;
        const std::string out = output();
        const auto at = out.find(" zelvane: listening addr=");
        const auto colon = out.find(':', at + 25);
        return static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1)));
    }
    void signal(int sig) const { child_->signal(sig); }
    // Writes the configuration file anew (for a reload).
    void rewrite_config(const std::string& config) const { std::ofstream{config_path_, std::ios::trunc} << config; }
    const std::string& config_path() const { return config_path_; }
    pid_t pid() const { return child_->pid(); }
    bool running() { return child_->running(); }
    // The exit status (128 + signal when killed by one), or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return child_->wait_exit(timeout); }

private:
    static constexpr int k_starts = 5;
    static constexpr const char* k_in_use = "Address already in use";

    void start(const std::string& config, const std::string& notify_socket = {}) {
        if (config_path_.empty()) {
            char path[] = "/tmp/zelvane-test-XXXXXX.toml";
            ::close(::mkstemps(path, 5));
            config_path_ = path;
        }
        std::ofstream{config_path_, std::ios::trunc} << config;

        ChildOptions options{.argv = {ZELVANE_BINARY, "--config", config_path_},
                             .env = {{"NO_COLOR", "1"}, {"ZELVANE_LOG", log_filter_}},
                             .capture_stderr = true,
                             .echo_stderr = !capture_stderr_};
        if (!notify_socket.empty()) options.env["NOTIFY_SOCKET"] = notify_socket;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv{*e};
            if (kv.starts_with("DOH_")) options.env[kv.substr(0, kv.find('='))] = std::nullopt;
        }
        if (limits_.soft != 0) {
            // exec keeps the PID: signals and /proc/PID still reach the service.
            options.argv.insert(options.argv.begin(),
                                {"/bin/sh", "-c",
                                 "ulimit -Sn " + std::to_string(limits_.soft) + " && ulimit -Hn " +
                                     std::to_string(limits_.hard) + " && exec \"$0\" \"$@\""});
        }
        child_ = std::make_unique<ChildProcess>(std::move(options));
    }

    // Waits for the start to end and tells whether a listener found its
    // address in use: the DoH listener ends the process with "failed to bind
    // to"; a DNS listener's failure is in the readiness status; the metrics
    // and DoT listeners' only in the log, which may come a moment after
    // readiness.
    bool bind_failed(const std::string& config) {
        using namespace std::chrono_literals;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (const auto ready = manager_->receive(50ms)) {
                if (ready->find(k_in_use) != std::string::npos) return true;
                return logged_bind_failure(config);
            }
            if (!child_->running()) {
                child_->wait_exit(2s);
                const std::string err = errors();
                const auto failed = err.find("failed to bind to");
                return failed != std::string::npos && err.find(k_in_use, failed) != std::string::npos;
            }
        }
        return false;
    }

    bool logged_bind_failure(const std::string& config) const {
        struct Logged {
            const char* section;
            std::vector<std::string> started, failed;  // the parts of each line
        };
        const Logged listeners[] = {
            {"[metrics]", {"metrics listener started"}, {"failed to bind metrics listener", k_in_use}},
            {"[dot]",
             {"TCP DNS listener started", "transport=tls"},
             {"TCP listener failed", k_in_use, "transport=tls"}},
        };
        const auto has_line = [this](const std::vector<std::string>& parts) {
            const std::string out = output();
            for (std::size_t at = 0; at < out.size();) {
                const auto end = std::min(out.find('\n', at), out.size());
                const std::string_view line{out.data() + at, end - at};
                bool all = true;
                for (const auto& p : parts) all = all && line.find(p) != std::string_view::npos;
                if (all) return true;
                at = end + 1;
            }
            return false;
        };
        for (const auto& l : listeners) {
            if (config.find(l.section) == std::string::npos) continue;
            for (int i = 0; i < 100 && !has_line(l.started) && !has_line({l.failed[0]}); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{20});
            }
            if (has_line(l.failed)) return true;
        }
        return false;
    }

    std::optional<std::string> log_filter_;
    DescriptorLimits limits_;
    bool capture_stderr_;
    std::string config_path_;
    std::unique_ptr<NotifyReceiver> manager_;  // outlives the child: it also sends STOPPING=1
    std::unique_ptr<ChildProcess> child_;
};

// A configuration with the given listen texts and resolvers ("name", "url").
inline std::string make_config(const std::string& http_listen, const std::string& dns_listen,
                               const std::vector<std::pair<std::string, std::string>>& resolvers) {
    std::string text = "[server]\nlisten = \"" + http_listen + "\"\n[dns]\nlisten = \"" + dns_listen +
                       "\"\n[upstream]\nstrategy = \"round-robin\"\n";
    for (const auto& [name, url] : resolvers) {
        text += "[[upstream.resolvers]]\nname = \"" + name + "\"\nurl = \"" + url + "\"\n";
    }
    if (resolvers.empty()) text += "resolvers = []\n";
    text += "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
    return text;
}

// 127.0.0.1:`port`, for the exchanges below.
inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// One UDP exchange with the plain DNS listener on 127.0.0.1: the reply, or
// nullopt when none came within `timeout`.
inline std::optional<Bytes> udp_query(std::uint16_t port, const Bytes& query,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLIN, 0};
    std::optional<Bytes> reply;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        Bytes buf(65535);
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) reply = Bytes(buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    return reply;
}

// One length-prefixed exchange with the plain DNS listener on 127.0.0.1 over
// a new TCP connection, read to the answer's end: the answer, or nullopt when
// no whole one came within `timeout`.
inline std::optional<Bytes> tcp_query(std::uint16_t port, const Bytes& query,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    Bytes framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size() & 0xff)};
    framed.insert(framed.end(), query.begin(), query.end());
    Bytes got;
    const auto whole = [&got] { return got.size() >= 2 && got.size() >= 2 + ((std::size_t{got[0]} << 8) | got[1]); };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size())) {
        pollfd p{fd, POLLIN, 0};
        std::uint8_t chunk[4096];
        while (!whole() && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    if (!whole() || got.size() != 2 + ((std::size_t{got[0]} << 8) | got[1])) return std::nullopt;
    return Bytes(got.begin() + 2, got.end());
}

// A DoH POST of `query` as one HTTP/1.1 request.
inline std::string post_request(const Bytes& query) {
    return "POST /dns-query HTTP/1.1\r\nHost: t\r\nContent-Type: application/dns-message\r\nContent-Length: " +
           std::to_string(query.size()) + "\r\n\r\n" + std::string(query.begin(), query.end());
}

// One exchange with 127.0.0.1:`port` from the source address 127.0.0.`host`
// (Linux routes all of 127/8 to lo): UDP, or TCP with its length prefix.
inline std::optional<Bytes> query_from(unsigned host, bool tcp, std::uint16_t port, const Bytes& query) {
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000000u | host);
    sockaddr_in to = loopback(port);
    timeval timeout{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes out(65537);
    Bytes sent = query;
    if (tcp)
        sent.insert(sent.begin(),
                    {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())});
    (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    // A small answer comes in one segment on loopback.
    const auto n = ::recv(fd, out.data(), out.size(), 0);
    ::close(fd);
    if (n <= (tcp ? 2 : 0)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (tcp) out.erase(out.begin(), out.begin() + 2);
    return out;
}

// One DoH POST over a new connection; the status of the answer.
inline int doh_status(std::uint16_t port, const Bytes& query) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string request = post_request(query);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    pollfd p{fd, POLLIN, 0};
    const auto n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, buf, sizeof buf - 1, 0) : 0;
    ::close(fd);
    return n >= 12 ? std::atoi(buf + 9) : 0;
}

}  // namespace zelvane::test
