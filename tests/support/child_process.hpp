// A child process for tests: the built service, a peer server or a tool. Its
// standard output (and standard error, when captured) is read as it comes by a
// thread per stream, so a test can wait for a line, send signals and read the
// exit status; run() drives one to the end under a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::test {

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
    // Changes to this process's environment: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> env{};
    std::string cwd{};            // empty: inherit
    bool stdin_pipe = false;      // else /dev/null; close_stdin() gives the child end of file
    bool capture_stderr = false;  // else inherited
    bool echo_stderr = false;     // with capture_stderr: also written to ours as it comes
};

// What run() returns.
struct Outcome {
    int status = -1;  // exit status, or -1 when killed (at the deadline or by a signal)
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // pid() is -1 when the spawn failed.
    explicit ChildProcess(ChildOptions options);
    // Closes stdin and kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs to the end; at the deadline the child is killed. `on_out` is called
    // with the PID and all standard output so far each time more arrives.
    static Outcome run(ChildOptions options, std::chrono::milliseconds deadline,
                       const std::function<void(pid_t, const std::string&)>& on_out = {});

    pid_t pid() const { return pid_; }
    std::string output() const;
    std::string errors() const;
    // Polls until the standard output contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The next line of standard output without its line end; empty at end of
    // file or at the timeout.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void write_stdin(const std::string& data);
    void close_stdin();
    void signal(int sig) const;
    bool running();
    // The exit status (128 + signal when killed by one), or nullopt at the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    struct Stream {
        std::string text;
        bool ended = false;
    };
    void read_into(int fd, Stream& stream);
    bool streams_ended() const;  // with mutex_ held

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;  // wait status once reaped
    std::vector<std::thread> readers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Stream out_, err_;
    bool capture_stderr_ = false;
    bool echo_stderr_ = false;
    std::size_t line_at_ = 0;  // read_line's position in out_
};

}  // namespace zelvane::test
