// What the benchmarks that run the built zelvane share: a loopback port free
// for TCP and UDP alike (the tests' own), zelvane's RSS and CPU time from /proc, and the
// process itself, started with a configuration of the bench's own and
// stopped (by its PID) on the way out.
#pragma once

#include "helpers.hpp"
#include "test_pki.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zelvane::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How to start zelvane: the binary, a wrapper to run it under (e.g.
// "heaptrack"; empty: none), and its log level.
struct ZelvaneRun {
    std::string binary;
    std::string wrap;
    std::string log = "warn";
};

// The bench build's own zelvane binary: build/bench/bench/../src/zelvane.
inline std::string default_binary(const char* argv0) {
    const std::string self{argv0};
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string{"."} : self.substr(0, slash)) + "/../src/zelvane";
}

// Outside the kernel's ephemeral range and reserved against other users of
// the same helper (see tests/support/helpers.hpp).
using zelvane::test::free_port;

// VmRSS of `pid` in KiB; 0 when it cannot be read.
inline std::size_t rss_kib(pid_t pid) {
    std::ifstream f{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

class Zelvane {
public:
    // Listens for DoH on a free port and for plain DNS on `dns_port`;
    // `rest` is the configuration from [upstream] on.
    Zelvane(const ZelvaneRun& run, std::uint16_t dns_port, const std::string& rest) {
        char dir_template[] = "/tmp/zelvane-bench-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        const std::string config = dir_ + "/zelvane.toml";
        http_port_ = free_port();
        std::ofstream{config} << "[server]\nlisten = \"127.0.0.1:" << http_port_
                              << "\"\n[dns]\nlisten = \"127.0.0.1:" << dns_port << "\"\n"
                              << rest;
        log_ = dir_ + "/zelvane.log";
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v{*e};
            if (v.rfind("DOH_", 0) == 0 || v.rfind("ZELVANE_", 0) == 0 || v.rfind("SSL_CERT_FILE=", 0) == 0) continue;
            env_text.emplace_back(v);
        }
        env_text.push_back("ZELVANE_LOG=" + run.log);
        env_text.push_back("NO_COLOR=1");
        env_text.push_back("SSL_CERT_FILE=" + zelvane::test::TestPki::get().ca_file());
        std::vector<char*> env;
        for (auto& s : env_text) env.push_back(s.data());
        env.push_back(nullptr);
        std::string bin = run.binary, flag = "--config", path = config, wrap = run.wrap;
        std::vector<char*> argv;
        if (!wrap.empty()) argv.push_back(wrap.data());
        argv.insert(argv.end(), {bin.data(), flag.data(), path.data(), nullptr});
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Zelvane() {
        if (pid_ > 0) {
            ::kill(measured(), SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        std::remove(log_.c_str());
        std::remove((dir_ + "/zelvane.toml").c_str());
        ::rmdir(dir_.c_str());
    }
    pid_t pid() const { return pid_; }
    std::uint16_t http_port() const { return http_port_; }
    // zelvane's log lines that hold `text`.
    std::vector<std::string> log_lines(std::string_view text) const {
        std::ifstream f{log_};
        std::vector<std::string> found;
        for (std::string line; std::getline(f, line);) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    // The process whose RSS counts: zelvane itself, also under a wrapper.
    pid_t measured() const {
        if (wrapped_ == 0) wrapped_ = find_zelvane();
        return wrapped_;
    }
    // Ready once its TCP DNS port accepts (the log may be quieter than INFO).
    bool wait_ready(std::uint16_t dns_port) const {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != 0) break;
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(dns_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return true;
            std::this_thread::sleep_for(50ms);
        }
        std::ifstream f{log_};
        std::fprintf(stderr, "zelvane did not start:\n%s\n",
                     std::string{std::istreambuf_iterator<char>{f}, {}}.c_str());
        return false;
    }

private:
    pid_t find_zelvane() const {
        for (const auto& entry : std::filesystem::directory_iterator{"/proc"}) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream comm{entry.path() / "comm"};
            std::string text;
            std::getline(comm, text);
            if (text != "zelvane") continue;
            // Ours when its parent chain reaches the spawned process.
            for (pid_t p = std::stoi(name); p > 1;) {
                if (p == pid_) return std::stoi(name);
                std::ifstream stat{"/proc/" + std::to_string(p) + "/stat"};
                std::string line;
                std::getline(stat, line);
                const auto close_paren = line.rfind(')');
                if (close_paren == std::string::npos) break;
                std::istringstream rest{line.substr(close_paren + 2)};
                char state = 0;
                pid_t parent = 0;
                rest >> state >> parent;
                p = parent;
            }
        }
        return pid_;
    }

    mutable pid_t wrapped_ = 0;
    std::uint16_t http_port_ = 0;
    std::string dir_;
    std::string log_;
    pid_t pid_ = 0;
};

// User plus system CPU time of `pid` in seconds (/proc/PID/stat); 0 when it
// cannot be read.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest{line.substr(close_paren + 2)};
    std::string field;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zelvane::bench
