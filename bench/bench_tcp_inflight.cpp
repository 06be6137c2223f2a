// Memory per query in flight through the plain-DNS TCP front: starts the
// built zelvane against a slow scripted upstream (HTTP/2 over TLS by default,
// in this process), opens N TCP connections and pipelines K queries on each,
// so that N x K queries wait on the upstream at once. Samples zelvane's VmRSS
// (/proc/PID/status) before the load, at its peak, when the answers are all
// in, and AFTER seconds after the connections closed; prints KB per query in
// flight. Loopback only; every wait is bounded and zelvane is stopped (by its
// PID) on the way out.
//
//   bench_tcp_inflight [--zelvane PATH] [--connections 900] [--queries 32]
//                      [--delay-ms 3000] [--after-s 10] [--streams 100000]
//                      [--transport h2|http1] [--log LEVEL] [--wrap heaptrack]
//
// --streams is the upstream's SETTINGS_MAX_CONCURRENT_STREAMS: the default
// lets every query reach the upstream; 100 (a common server value) leaves
// most of them waiting inside zelvane for a stream. --transport http1 uses a
// plain HTTP/1.1 upstream: one upstream connection per query in flight, so
// keep N x K well under the descriptor limit.
#include "scripted_upstream.hpp"
#include "test_pki.hpp"
#include "zelvane_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zelvane::bench::free_port;
using zelvane::bench::rss_kib;
using zelvane::bench::Zelvane;

// The defaults put 900 x 32 = 28800 queries in flight.
struct Args {
    std::string zelvane;
    std::size_t connections = 900;
    std::size_t queries = 32;
    unsigned delay_ms = 3000;
    unsigned after_s = 10;
    std::uint32_t streams = 100'000;
    std::string transport = "h2";
    std::string log = "warn";
    std::string wrap;  // e.g. "heaptrack": run zelvane under it
};

// The test support's query (A, RD set), behind its two-byte TCP length.
std::vector<std::uint8_t> framed_query(std::uint16_t id, const std::string& name) {
    const auto query = zelvane::test::make_query(id, name);
    // The length goes high byte first, as DNS over TCP requires: 300 bytes would be 0x01 0x2C.
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    q.insert(q.end(), query.begin(), query.end());
    return q;
}

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--zelvane") a.zelvane = value;
        else if (flag == "--connections") a.connections = std::stoul(value);
        else if (flag == "--queries") a.queries = std::stoul(value);
        else if (flag == "--delay-ms") a.delay_ms = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--after-s") a.after_s = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--streams") a.streams = static_cast<std::uint32_t>(std::stoul(value));
        else if (flag == "--transport") a.transport = value;
        else if (flag == "--log") a.log = value;
        else if (flag == "--wrap") a.wrap = value;
        else return false;
    }
    if ((argc - 1) % 2 != 0 || (a.transport != "h2" && a.transport != "http1")) return false;
    if (a.zelvane.empty()) a.zelvane = zelvane::bench::default_binary(argv[0]);
    return true;
}

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
// TCP_NODELAY stops the kernel from holding small writes back.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// `in` carries the bytes of a frame still incomplete after the last recv, and `answers` is a
// running total for the connection.
struct Client {
    int fd = -1;
    std::vector<std::uint8_t> in;
    std::size_t answers = 0;
};

// Frames in `c.in` consumed; counts answers and SERVFAILs.
void take_answers(Client& c, std::size_t& servfail) {
    // Walks whole frames and leaves a partial one for the next call: with 62 bytes buffered and a
    // first length of 50, it consumes 52 and keeps 10. The erase is done once, after the loop, so
    // the remaining bytes move only once.
    std::size_t at = 0;
    while (c.in.size() - at >= 2) {
        const std::size_t len = (std::size_t{c.in[at]} << 8) | c.in[at + 1];
        if (c.in.size() - at < 2 + len) break;
        // The response code is the low four bits of the header's fourth byte, which sits behind
        // the two length bytes; 2 is SERVFAIL. Shorter frames count as answers but are not
        // inspected.
        if (len >= 4 && (c.in[at + 2 + 3] & 0x0f) == 2) ++servfail;
        ++c.answers;
        at += 2 + len;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
}

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: bench_tcp_inflight [--zelvane PATH] [--connections N] [--queries K] [--delay-ms MS]\n"
                     "       [--after-s S] [--streams N] [--transport h2|http1] [--log LEVEL] [--wrap CMD]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    zelvane::test::ScriptedUpstreamOptions up_options;
    up_options.threads = 4;
    up_options.record = false;
    up_options.transport = a.transport == "h2" ? zelvane::test::Transport::H2 : zelvane::test::Transport::Plain;
    up_options.h2_max_concurrent_streams = a.streams;
    zelvane::test::ScriptedUpstream upstream{up_options};
    upstream.set_default({.delay_head = std::chrono::milliseconds{a.delay_ms}});

    const std::uint16_t dns_port = free_port();
    Zelvane z{{.binary = a.zelvane, .wrap = a.wrap, .log = a.log},
              dns_port,
              "[upstream]\nstrategy = \"round-robin\"\n[[upstream.resolvers]]\nname = \"slow\"\nurl = \"" +
                  upstream.url("/dns-query") + "\"\n[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n"};
    if (z.pid() <= 0 || !z.wait_ready(dns_port)) return 1;

    // A query on each of 64 connections first: connections go round the
    // workers, so every worker then has its upstream connection, and that is
    // in the baseline rather than in the figure per query.
    {
        std::vector<Client> warm(64);
        for (std::size_t i = 0; i < warm.size(); ++i) {
            warm[i].fd = connect_to(dns_port);
            std::string name = "warm";
            name += std::to_string(i);
            name += ".bench.example";
            const auto q = framed_query(static_cast<std::uint16_t>(i), name);
            ::send(warm[i].fd, q.data(), q.size(), 0);
        }
        for (auto& c : warm) {
            std::uint8_t buf[512];
            pollfd p{c.fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(a.delay_ms) + 5000);
            ::recv(c.fd, buf, sizeof buf, 0);
            ::close(c.fd);
        }
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t baseline = rss_kib(z.measured());

    std::vector<Client> clients(a.connections);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].fd = connect_to(dns_port);
        if (clients[i].fd < 0) {
            std::fprintf(stderr, "connect %zu failed: %s\n", i, std::strerror(errno));
            return 1;
        }
    }
    const auto load_start = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::vector<std::uint8_t> batch;
        for (std::size_t k = 0; k < a.queries; ++k) {
            const auto n = i * a.queries + k;
            std::string name = "q";
            name += std::to_string(n);
            name += ".inflight.bench.example";
            const auto q = framed_query(static_cast<std::uint16_t>(n), name);
            batch.insert(batch.end(), q.begin(), q.end());
        }
        if (::send(clients[i].fd, batch.data(), batch.size(), 0) != static_cast<ssize_t>(batch.size())) {
            std::fprintf(stderr, "short write on connection %zu\n", i);
            return 1;
        }
    }
    const double sent_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();

    const std::size_t total = a.connections * a.queries;
    std::size_t answered = 0, servfail = 0, peak = 0;
    std::vector<pollfd> polls(clients.size());
    auto next_sample = Clock::now();
    const auto deadline = load_start + std::chrono::milliseconds{a.delay_ms} + 30s;
    while (answered < total && Clock::now() < deadline) {
        if (Clock::now() >= next_sample) {
            peak = std::max(peak, rss_kib(z.measured()));
            next_sample = Clock::now() + 20ms;
        }
        for (std::size_t i = 0; i < clients.size(); ++i) polls[i] = {clients[i].fd, POLLIN, 0};
        if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            std::uint8_t buf[16384];
            const auto r = ::recv(clients[i].fd, buf, sizeof buf, 0);
            if (r <= 0) continue;
            clients[i].in.insert(clients[i].in.end(), buf, buf + r);
            const std::size_t before = clients[i].answers;
            take_answers(clients[i], servfail);
            answered += clients[i].answers - before;
        }
    }
    const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
    const std::size_t at_end = rss_kib(z.measured());
    for (auto& c : clients) ::close(c.fd);
    std::this_thread::sleep_for(std::chrono::seconds{a.after_s});
    const std::size_t after = rss_kib(z.measured());

    std::printf("connections=%zu queries_per_connection=%zu in_flight=%zu upstream=%s streams=%u delay_ms=%u\n",
                a.connections, a.queries, total, a.transport.c_str(), a.streams, a.delay_ms);
    std::printf("sent in %.0f ms; answered %zu of %zu (SERVFAIL %zu) in %.2f s\n", sent_ms, answered, total, servfail,
                load_s);
    std::printf("RSS before %.1f MiB, peak %.1f MiB, answers in %.1f MiB, %u s after close %.1f MiB\n", mib(baseline),
                mib(peak), mib(at_end), a.after_s, mib(after));
    std::printf("per query in flight: %.2f KiB (peak - before) / in_flight\n",
                static_cast<double>(peak - std::min(peak, baseline)) / static_cast<double>(total));
    for (const auto& line : z.log_lines("memory trimmed")) std::printf("%s\n", line.c_str());
    return answered == total ? 0 : 1;
}
