// Upstream client throughput and cost: forwards per second, CPU microseconds
// per forward (getrusage of this process) and connections opened, against the
// scripted upstream running in a forked child process (so its CPU is not
// ours), at 1, 64 and 256 concurrent forwards on one worker, then with every
// worker busy. `--transport h2` takes HTTP/2 over TLS (the test CA trusted)
// in place of HTTP/1.1 over TCP.
//
//   bench_upstream [--seconds S] [--workers N] [--upstream-threads M] [--transport http1|h2]
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "http_client/http_client.hpp"
#include "scripted_upstream.hpp"
#include "test_pki.hpp"
#include "upstream/doh_client.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace zelvane;
using namespace zelvane::upstream;
using namespace zelvane::http_client;
using Clock = std::chrono::steady_clock;

// User and system time of all threads in this process. The upstream child is not in it, which is
// why it has a reader of its own below.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

// getrusage reports on a child only after it has been waited for, so a running one has to be read
// from /proc.
double child_cpu_seconds(pid_t pid) {
    std::ifstream f{fmt::format("/proc/{}/stat", pid)};
    std::string line;
    std::getline(f, line);
    // The second field is the command name in parentheses and may itself hold spaces or brackets.
    // Starting two characters after the last ')' lands on field 3, where the count below begins.
    std::istringstream in{line.substr(line.rfind(')') + 2)};
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both fields are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Upstream {
    pid_t pid = -1;
    std::uint16_t port = 0;
    int hold_fd = -1;  // closing it ends the child
};

// Forks before any thread exists; the child serves until our end of the pipe closes.
Upstream start_upstream(std::size_t threads, zelvane::test::Transport transport) {
    // The first pipe carries the port from child to parent. Nothing is ever written to the second:
    // its closing is the signal to stop. Each side closes the ends it does not use, since a child
    // that kept the write end of the second would never see it close.
    int port_pipe[2], hold_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) std::exit(1);
    // A fork copies only the calling thread, so a lock held by another one at that moment would
    // stay locked in the child for good.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(port_pipe[0]);
        ::close(hold_pipe[1]);
        {
            // In a block of its own so that the server is destroyed before _exit, which runs no
            // destructors. Port 0 lets the kernel choose a free port.
            zelvane::test::ScriptedUpstream up{
                {.threads = threads, .port = 0, .record = false, .transport = transport}};
            const std::uint16_t port = up.port();
            // Sent only once the server has been constructed, so the parent's read below holds it
            // back until there is a port to connect to.
            if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
            char c;
            // Blocks until the parent closes its end or dies, as the kernel then closes it too, so
            // the child does not outlive the benchmark.
            while (::read(hold_pipe[0], &c, 1) > 0) {
            }
        }
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    Upstream u;
    u.pid = pid;
    u.hold_fd = hold_pipe[1];
    // If the child exits before sending its port, the last write end is gone and the read returns
    // 0, which ends the program here instead of hanging.
    if (::read(port_pipe[0], &u.port, sizeof u.port) != sizeof u.port) std::exit(1);
    ::close(port_pipe[0]);
    return u;
}

// What one run() measured. Both CPU figures are in seconds and cover the same span as `seconds`;
// print() turns them into microseconds per forward.
struct Figures {
    double seconds = 0;
    std::uint64_t forwards = 0;
    std::uint64_t failures = 0;
    double cpu = 0;
    double upstream_cpu = 0;
    std::uint64_t connections = 0;
};

// One forward in flight at a time, so the number of these coroutines is the concurrency. The
// client is taken by value and lives in the coroutine's frame; the flag and counters are
// references to locals of run(), which must not return before `done` has counted every loop.
asio::awaitable<void> loop(UpstreamClient client, std::uint16_t id, const std::atomic<bool>& stop,
                           std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& failed,
                           std::atomic<std::size_t>& done) {
    const Bytes query = zelvane::test::make_query(id, "example.com");
    std::uint64_t ok = 0, bad = 0;
    // The flag is looked at only between forwards, so one already under way is finished and
    // counted.
    while (!stop.load(std::memory_order_relaxed)) {
        auto r = co_await client.forward(query);
        if (r) {
            ++ok;
        } else {
            ++bad;
        }
    }
    // Tallies are kept local while running, so the workers do not contend for a shared counter.
    // They are added before `done`, so the totals are complete once run() sees every loop
    // finished.
    total.fetch_add(ok);
    failed.fetch_add(bad);
    done.fetch_add(1);
}

// The clients are kept in `clients`: idle pooled connections have waits
// pending on the workers, so a client goes only once they have stopped.
Figures run(Runtime& rt, std::vector<std::shared_ptr<HttpClient>>& clients, const Upstream& up, std::size_t workers,
            std::size_t concurrency, double seconds, bool h2) {
    HttpClientOptions options;
    if (h2) options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
    // A new client for each run, so its count of opened connections belongs to that run alone and
    // no warm connection is carried over.
    const std::shared_ptr<HttpClient> http = *HttpClient::build(options, ProxyConfig{});
    clients.push_back(http);
    const std::string url = fmt::format("{}://127.0.0.1:{}/dns-query", h2 ? "https" : "http", up.port);
    UpstreamClient client{DohClient{{{"bench", url}}, http}};

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0}, failed{0};
    std::atomic<std::size_t> done{0};
    // Taken after the client is built, which leaves that cost out, and before the first loop is
    // started.
    const double cpu0 = cpu_seconds();
    const double up0 = child_cpu_seconds(up.pid);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < concurrency; ++i) {
        // Deals the loops out in turn: 256 over 4 workers is 64 each. `workers` may be lower than
        // the runtime has: with 1, everything lands on worker 0.
        asio::co_spawn(rt.worker(i % workers), loop(client, static_cast<std::uint16_t>(i), stop, total, failed, done),
                       asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    while (done.load() < concurrency) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Figures f;
    // Read after the last loop has ended and not when the flag is set, so the time also covers the
    // forwards that were finishing, which are in the totals.
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpu_seconds() - cpu0;
    f.upstream_cpu = child_cpu_seconds(up.pid) - up0;
    f.forwards = total.load();
    f.failures = failed.load();
    f.connections = http->connections_opened();
    return f;
}

void print(std::string_view label, std::size_t workers, std::size_t concurrency, const Figures& f) {
    // At least 1, so that a run in which every forward failed prints figures instead of dividing
    // by zero.
    const double n = static_cast<double>(std::max<std::uint64_t>(f.forwards, 1));
    fmt::print(
        "{:<12} workers={:<3} concurrent={:<4} forwards/s={:>9.0f}  cpu_us/forward={:>6.2f}  "
        "upstream_cpu_us/forward={:>6.2f}  connections={:<4} failures={}\n",
        label, workers, concurrency, static_cast<double>(f.forwards) / f.seconds, f.cpu * 1e6 / n,
        f.upstream_cpu * 1e6 / n, f.connections, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    std::size_t workers = 0;
    std::size_t upstream_threads = 0;
    bool h2 = false;
    // Flags come in pairs with their values. Unknown flags are skipped, and so is a last flag
    // without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* v = argv[i + 1];
        if (flag == "--seconds") {
            seconds = std::atof(v);
        } else if (flag == "--workers") {
            workers = std::strtoul(v, nullptr, 10);
        } else if (flag == "--upstream-threads") {
            upstream_threads = std::strtoul(v, nullptr, 10);
        } else if (flag == "--transport") {
            h2 = std::string_view{v} == "h2";
        }
    }
    const std::size_t cpus = available_cpus();
    // By default the CPUs are shared between the two processes, with at least one thread each: 8
    // CPUs give 4 and 4, 3 give 1 upstream thread and 2 workers, 1 gives 1 and 1.
    if (upstream_threads == 0) upstream_threads = std::max<std::size_t>(1, cpus / 2);
    if (workers == 0) workers = std::max<std::size_t>(1, cpus - upstream_threads);

    // The certificates are made before the fork, so that both sides hold the same.
    if (h2) zelvane::test::TestPki::get();
    // Has to stay ahead of the Runtime below, whose workers are threads.
    const Upstream up =
        start_upstream(upstream_threads, h2 ? zelvane::test::Transport::H2 : zelvane::test::Transport::Plain);
    log::install(log::Filter::parse("warn"), false);
    {
        // The block ends the runtime and the clients while the upstream is still serving; only
        // then is the child told to stop.
        Runtime rt{workers};
        std::vector<std::shared_ptr<HttpClient>> clients;
        fmt::print("cpus={} client_workers={} upstream_threads={} seconds={} transport={}\n", cpus, workers,
                   upstream_threads, seconds, h2 ? "h2" : "http1");
        for (std::size_t c : {1, 64, 256}) print("one worker", 1, c, run(rt, clients, up, 1, c, seconds, h2));
        // Scaled by the worker count so that each worker carries the same 64 or 256 loops as in
        // the single-worker runs.
        for (std::size_t c : {64 * workers, 256 * workers}) {
            print("all workers", workers, c, run(rt, clients, up, workers, c, seconds, h2));
        }
        rt.stop();
        clients.clear();
    }
    ::close(up.hold_fd);
    // Reaps the child. The pipe must be closed first, or the child would go on waiting for it and
    // this call would not return.
    int status = 0;
    ::waitpid(up.pid, &status, 0);
    return 0;
}
