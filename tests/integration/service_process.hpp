// Runs the built service as a child process with a temporary configuration,
// collects its standard output as it comes, and signals it.
#pragma once

#include "helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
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
    // `config` is the TOML text; `log_filter` goes to ZELVANE_LOG.
    ServiceProcess(const std::string& config, const std::string& log_filter = "info", DescriptorLimits limits = {}) {
        char path[] = "/tmp/zelvane-test-XXXXXX.toml";
        const int fd = ::mkstemps(path, 5);
        config_path_ = path;
        [[maybe_unused]] auto n = ::write(fd, config.data(), config.size());
        ::close(fd);

        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv{*e};
            if (kv.starts_with("ZELVANE_LOG=") || kv.starts_with("NO_COLOR=") || kv.starts_with("DOH_")) continue;
            env_strings.push_back(kv);
        }
        env_strings.push_back("NO_COLOR=1");
        env_strings.push_back("ZELVANE_LOG=" + log_filter);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string binary = ZELVANE_BINARY, flag = "--config";
        std::vector<char*> argv{binary.data(), flag.data(), config_path_.data(), nullptr};
        std::string shell = "/bin/sh", dash_c = "-c", script;
        if (limits.soft != 0) {
            // exec keeps the PID: signals and /proc/PID still reach the service.
            script = "ulimit -Sn " + std::to_string(limits.soft) + " && ulimit -Hn " + std::to_string(limits.hard) +
                     " && exec \"$0\" \"$@\"";
            argv.insert(argv.begin(), {shell.data(), dash_c.data(), script.data()});
        }

        int out[2];
        [[maybe_unused]] int rc = ::pipe2(out, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            for (;;) {
                const auto got = ::read(fd, buf, sizeof buf);
                if (got <= 0) break;
                std::lock_guard lock{mutex_};
                out_.append(buf, static_cast<std::size_t>(got));
            }
            ::close(fd);
        });
    }
    ~ServiceProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
        if (reader_.joinable()) reader_.join();
        std::remove(config_path_.c_str());
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string output() const {
        std::lock_guard lock{mutex_};
        return out_;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The HTTP port from the "listening" line.
    std::uint16_t http_port() const {
        if (!wait_for(" zelvane: listening addr=")) return 0;
        const std::string out = output();
        const auto at = out.find(" zelvane: listening addr=");
        const auto colon = out.find(':', at + 25);
        return static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1)));
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    bool running() {
        if (status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    // The exit status (128 + signal when killed by one), or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (status_ && reader_.joinable()) reader_.join();
        return status_;
    }

private:
    std::string config_path_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string out_;
    std::optional<int> status_;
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

}  // namespace zelvane::test
