/*
 * Spawns a child with its standard streams on pipes and collects what it writes. One reader thread
 * per captured stream appends to a shared text under mutex_ and signals changed_, on which the
 * waiting calls sleep. The exit status is reaped once, into status_, and from then on the PID is
 * no longer waited for. The threads use members of the object, so they are joined before it goes
 * away.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace zelvane::test {

ChildProcess::ChildProcess(ChildOptions options)
    : capture_stderr_{options.capture_stderr}, echo_stderr_{options.echo_stderr} {
    // Keyed by name, so a change from the options replaces the inherited entry instead of adding a
    // second one.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv{*e};
        const auto eq = kv.find('=');
        // Split at the first '=': "A=b=c" gives "A" and "b=c". An entry without one becomes a name
        // with an empty value.
        env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete, since its growth would move the
    // strings. They must stay valid until the spawn returns.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The terminating null is counted, so a size of 1 means no program was given. pid_ stays -1
    // and no reader starts.
    if (argv.size() < 2) return;

    // O_CLOEXEC: a child spawned meanwhile by another test thread must not
    // hold our pipe ends open (the dup2 below clears it on the child's copy).
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
        (capture_stderr_ && ::pipe2(err, O_CLOEXEC) != 0)) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_pipe) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (capture_stderr_) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the child's ends must go: while we held a write end, the readers would never
    // see end of file. Pipes not asked for are still -1.
    for (const int fd : {in[0], out[1], err[1]}) {
        if (fd >= 0) ::close(fd);
    }
    stdin_ = in[1];
    // After a failed spawn the PID is unspecified. The readers still start; with no writer left
    // they meet end of file at once and close their descriptors.
    if (rc != 0) pid_ = -1;
    readers_.emplace_back([this, fd = out[0]] { read_into(fd, out_); });
    if (capture_stderr_) readers_.emplace_back([this, fd = err[0]] { read_into(fd, err_); });
}

ChildProcess::~ChildProcess() {
    close_stdin();
    // Once status_ is set the PID has been reaped and may belong to another process, so it is not
    // signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    for (auto& r : readers_) r.join();
}

void ChildProcess::read_into(int fd, Stream& stream) {
    char buf[4096];
    for (;;) {
        const auto got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        // Echoed before the lock is taken, so a slow standard error of ours does not hold up
        // callers waiting for the mutex.
        if (echo_stderr_ && &stream == &err_) [[maybe_unused]]
            auto n = ::write(STDERR_FILENO, buf, static_cast<std::size_t>(got));
        std::lock_guard lock{mutex_};
        stream.text.append(buf, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock{mutex_};
    stream.ended = true;
    changed_.notify_all();
}

// An uncaptured standard error has no reader to mark it ended, so it counts as ended.
bool ChildProcess::streams_ended() const { return out_.ended && (!capture_stderr_ || err_.ended); }

Outcome ChildProcess::run(ChildOptions options, std::chrono::milliseconds deadline,
                          const std::function<void(pid_t, const std::string&)>& on_out) {
    options.capture_stderr = true;
    ChildProcess child{std::move(options)};
    Outcome outcome;
    if (child.pid_ < 0) return outcome;
    // One deadline for the whole run; new output does not extend it.
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool killed = false;
    std::size_t seen = 0;
    for (;;) {
        std::unique_lock lock{child.mutex_};
        const bool woke = child.changed_.wait_until(
            lock, until, [&] { return child.out_.text.size() != seen || child.streams_ended(); });
        // The wait gives false only when the deadline has passed with no new output and a stream
        // still open.
        if (!woke) {
            ::kill(child.pid_, SIGKILL);
            killed = true;
            break;
        }
        // Looked at before the end of the streams, so the last output reaches on_out too. If 10
        // bytes were seen and 25 are there now, the callback gets all 25.
        if (child.out_.text.size() != seen) {
            seen = child.out_.text.size();
            const std::string so_far = child.out_.text;
            // The callback runs unlocked on its own copy, so the reader can go on appending
            // meanwhile.
            lock.unlock();
            if (on_out) on_out(child.pid_, so_far);
            continue;
        }
        break;  // both streams at end of file
    }
    int status = 0;
    ::waitpid(child.pid_, &status, 0);
    child.status_ = status;
    // After the join no other thread touches the streams, so their text is moved out without the
    // lock. The list is cleared because the destructor would join the threads again.
    for (auto& r : child.readers_) r.join();
    child.readers_.clear();
    outcome.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    outcome.out = std::move(child.out_.text);
    outcome.err = std::move(child.err_.text);
    return outcome;
}

std::string ChildProcess::output() const {
    std::lock_guard lock{mutex_};
    return out_.text;
}

std::string ChildProcess::errors() const {
    std::lock_guard lock{mutex_};
    return err_.text;
}

bool ChildProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, timeout, [&] { return out_.text.find(text) != std::string::npos; });
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock{mutex_};
    // Given "ab\r\ncd\n", the first call returns "ab" and leaves line_at_ at 4, the next returns
    // "cd". An unfinished last line is not returned.
    changed_.wait_for(lock, timeout, [&] { return out_.text.find('\n', line_at_) != std::string::npos || out_.ended; });
    auto nl = out_.text.find('\n', line_at_);
    if (nl == std::string::npos) return {};
    std::string line = out_.text.substr(line_at_, nl - line_at_);
    line_at_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void ChildProcess::write_stdin(const std::string& data) {
    if (stdin_ >= 0) [[maybe_unused]]
        auto n = ::write(stdin_, data.data(), data.size());
}

void ChildProcess::close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

void ChildProcess::signal(int sig) const {
    // A PID of -1 would make kill() signal every process we may signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    // This reaps the child, which can happen only once, so the status is kept for later calls.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!status_) return std::nullopt;
    {
        // What it wrote last is read before the caller looks at it.
        std::unique_lock lock{mutex_};
        // Allows at least two seconds from here, even when the exit used up the timeout. It is
        // bounded because a grandchild may still hold the pipes open.
        changed_.wait_until(lock, std::max(until, std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                            [&] { return streams_ended(); });
    }
    // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

}  // namespace zelvane::test
