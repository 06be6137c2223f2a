// The real binary under a low descriptor limit, with more idle connections
// held on each TCP front end than it may keep open: it must neither spin nor
// flood its log, UDP must still be forwarded, and once the clients let go
// both front ends must serve again.
#include "../http/raw_client.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// Connections opened without waiting for the handshake: past the server's
// cap and its listen backlog, connect() would block on SYN retries.
class HeldConnections {
public:
    HeldConnections(std::uint16_t port, std::size_t n) {
        const auto addr = loopback(port);
        for (std::size_t i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            fds_.push_back(fd);
        }
    }
    ~HeldConnections() { release(); }
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

// utime + stime of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat{std::istreambuf_iterator<char>{in}, {}};
    std::istringstream fields{stat.substr(stat.rfind(')') + 2)};
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

std::string soft_file_limit(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/limits"};
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Max open files")) {
            std::istringstream words{line.substr(14)};
            std::string soft;
            words >> soft;
            return soft;
        }
    }
    return {};
}

// Slow (about 3 s): the CPU use is sampled over two seconds.
TEST(DescriptorExhaustion, IdleConnectionsBeyondTheCapsStarveNothing) {
    // This side holds 1,200 sockets.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_cur, 1500u) << "the test needs a hard descriptor limit of 1500 or more";

    ScriptedUpstream up;
    const std::uint16_t dns_port = free_port();
    // The soft limit is raised to the hard one at startup; the caps come
    // from the 512, and 600 idle clients on each side exceed the whole table.
    ServiceProcess service{make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), {{"u", up.url()}}),
                           "info", DescriptorLimits{.soft = 128, .hard = 512}};
    const std::uint16_t http_port = service.http_port();
    ASSERT_NE(http_port, 0) << service.output();
    ASSERT_TRUE(service.wait_for("TCP DNS listener started")) << service.output();
    EXPECT_EQ(soft_file_limit(service.pid()), "512");

    HeldConnections doh_clients{http_port, 600};
    HeldConnections dns_clients{dns_port, 600};
    const std::size_t log_before = service.output().size();

    // A spinning acceptor burns a whole core; an idle one next to nothing.
    const long ticks_before = cpu_ticks(service.pid());
    std::this_thread::sleep_for(2s);
    const long ticks = cpu_ticks(service.pid()) - ticks_before;
    EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 2 s";

    // UDP still has descriptors for its upstream connection.
    const Bytes udp_q = make_query(1, "udp.while.full");
    EXPECT_EQ(udp_query(dns_port, udp_q), make_echo_answer(udp_q));

    const std::string held_log = service.output().substr(log_before);
    EXPECT_LT(std::count(held_log.begin(), held_log.end(), '\n'), 10) << held_log.substr(0, 2000);

    doh_clients.release();
    dns_clients.release();

    const Bytes tcp_q = make_query(2, "tcp.after.release");
    EXPECT_EQ(tcp_query(dns_port, tcp_q), make_echo_answer(tcp_q));

    const Bytes doh_q = make_query(3, "doh.after.release");
    RawClient doh{http_port};
    ASSERT_TRUE(
        doh.send("POST /dns-query HTTP/1.1\r\nHost: t\r\nContent-Type: application/dns-message\r\n"
                 "Content-Length: " +
                 std::to_string(doh_q.size()) + "\r\n\r\n" + std::string(doh_q.begin(), doh_q.end())));
    const auto res = doh.read_response(false, 10s);
    ASSERT_TRUE(res) << service.output().substr(log_before, 2000);
    EXPECT_EQ(res->status, 200);
    const Bytes expected = make_echo_answer(doh_q);
    EXPECT_EQ(res->body, std::string(expected.begin(), expected.end()));
    EXPECT_TRUE(service.running());
}

// Pins the calling thread to at most two of its CPUs while it exists. A child
// spawned meanwhile inherits the mask and so runs that many workers: the
// service's minimum is then the same on any machine.
class PinnedCpus {
public:
    PinnedCpus() {
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0; cpu < CPU_SETSIZE && count_ < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++count_;
            }
        }
        ::sched_setaffinity(0, sizeof two, &two);
    }
    ~PinnedCpus() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    PinnedCpus(const PinnedCpus&) = delete;
    PinnedCpus& operator=(const PinnedCpus&) = delete;
    std::size_t count() const { return count_; }

private:
    cpu_set_t saved_{};
    std::size_t count_ = 0;
};

// Under a limit too low to work with, the service refuses to start (rather
// than announcing itself and then failing queries for want of descriptors),
// one below the minimum it names too; at that minimum it starts and serves.
TEST(DescriptorLimit, BelowTheMinimumStartIsRefusedAndAtItTheServiceServes) {
    ScriptedUpstream up;
    const std::uint16_t dns_port = free_port();
    const std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), {{"u", up.url()}});
    std::size_t workers = 0;
    const auto start = [&](std::size_t limit) {
        const PinnedCpus pinned;
        workers = pinned.count();
        return std::make_unique<ServiceProcess>(config, "info", DescriptorLimits{.soft = limit, .hard = limit}, true);
    };
    const auto refusal = [&](std::size_t limit, std::size_t minimum) {
        return "Error: the descriptor limit " + std::to_string(limit) + " is below the " + std::to_string(minimum) +
               " this service needs with " + std::to_string(workers) +
               (workers == 1 ? " worker thread" : " worker threads") +
               " and 1 resolver (raise LimitNOFILE or ulimit -n)\n";
    };

    std::size_t minimum = 0;
    {
        auto low = start(32);
        ASSERT_EQ(low->wait_exit(10s), 1) << low->output() << low->errors();
        const std::string err = low->errors();
        const auto at = err.find(" is below the ");
        ASSERT_NE(at, std::string::npos) << err;
        minimum = std::stoul(err.substr(at + 14));
        EXPECT_EQ(err, refusal(32, minimum));
        EXPECT_EQ(low->output().find("listening"), std::string::npos) << low->output();
    }
    ASSERT_GT(minimum, 32u);
    {
        auto below = start(minimum - 1);
        EXPECT_EQ(below->wait_exit(10s), 1) << below->output() << below->errors();
        EXPECT_EQ(below->errors(), refusal(minimum - 1, minimum));
    }

    auto service = start(minimum);
    const std::uint16_t http_port = service->http_port();
    ASSERT_NE(http_port, 0) << service->output() << service->errors();
    ASSERT_TRUE(service->wait_for("UDP DNS listener started")) << service->output();
    for (std::uint16_t id = 1; id <= 3; ++id) {
        const Bytes q = make_query(id, "at.the.minimum");
        EXPECT_EQ(udp_query(dns_port, q), make_echo_answer(q)) << id << service->output();
    }
    const Bytes doh_q = make_query(4, "doh.at.the.minimum");
    RawClient doh{http_port};
    ASSERT_TRUE(doh.send(post_request(doh_q)));
    const auto res = doh.read_response(false, 10s);
    ASSERT_TRUE(res) << service->output();
    EXPECT_EQ(res->status, 200);
    const Bytes expected = make_echo_answer(doh_q);
    EXPECT_EQ(res->body, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(service->output().find("ERROR"), std::string::npos) << service->output();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(10s), 0) << service->output();
}

}  // namespace
}  // namespace zelvane::test
