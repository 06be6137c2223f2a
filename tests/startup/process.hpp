// Runs the built binary to the end and collects what it wrote.
#pragma once

#include "child_process.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

struct Run {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::string cwd;                            // empty: inherit
    std::chrono::milliseconds deadline{20'000};
    // Called with the child's PID and all of its standard output so far,
    // each time more arrives.
    std::function<void(pid_t, const std::string&)> on_out{};
};

// Without ZELVANE_LOG and with NO_COLOR=1 unless `run.env` says otherwise.
inline Outcome run_binary(const std::string& binary, const Run& run) {
    ChildOptions options{.argv = {binary}, .env = {{"ZELVANE_LOG", std::nullopt}, {"NO_COLOR", "1"}}, .cwd = run.cwd};
    options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
    for (const auto& [k, v] : run.env) options.env[k] = v;
    return ChildProcess::run(std::move(options), run.deadline, run.on_out);
}

// The log lines without their timestamps.
inline std::vector<std::string> log_bodies(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        const auto sp = line.find(' ');
        lines.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace zelvane::test
