// What the UDP exchange's socket costs: CPU per exchange on loopback against
// an echo-style responder (a thread of its own that sets QR and sends every
// datagram back), for three ways of picking the exchange's socket:
//
//   fresh     a new socket per exchange, connected to the resolver (what
//             udp_exchange does: a random port from the kernel every time)
//   pool64    64 sockets opened once per worker, connected, picked at random
//             and kept (cheapest; only 64 ports for a forger to try)
//   pool64r   the same 64, each closed after its exchange and replaced by a
//             new one: what RFC 5452 asks of a pool, the same system calls
//             as `fresh` plus the pool's own work
//
// and the whole client (DnsClient) over udp:// and over tcp://, pipelined
// on one connection to a TCP echo responder. Prints µs of this thread's CPU (user + system) and of wall
// time per exchange, at 1 and at 32 exchanges in flight.
//
//   bench_dns_client [--exchanges N]     (default 20000 per row)
#include "dns_client/client.hpp"
#include "dns_client/udp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zelvane;
using namespace zelvane::dns_client;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

Bytes make_query(std::uint16_t id) {
    Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const char name[] =
        "\x07"
        "example"
        "\x03"
        "com";
    q.insert(q.end(), name, name + sizeof name);  // with the root byte
    q.insert(q.end(), {0, 1, 0, 1});
    return q;
}

// Answers every datagram with itself, QR set, until `stop`.
void udp_responder(int fd, const std::atomic<bool>& stop) {
    std::array<std::uint8_t, 2048> buf{};
    while (!stop.load()) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 3) continue;
        buf[2] |= 0x80;
        ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

bool read_all(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const auto r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Serves TCP connections one after another: each framed query back, QR set.
void tcp_responder(int listener) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::array<std::uint8_t, 2 + 65535> buf{};
        while (read_all(fd, buf.data(), 2)) {
            const std::size_t len = static_cast<std::size_t>(buf[0] << 8 | buf[1]);
            if (!read_all(fd, buf.data() + 2, len) || len < 3) break;
            buf[4] |= 0x80;
            if (::send(fd, buf.data(), len + 2, MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    }
}

double thread_cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

enum class Mode { Fresh, Pool, PoolReplaced };

// Workers of the current row that have finished.
int done = 0;

struct Pool {
    Pool(asio::io_context& ctx, udp::endpoint to) : ctx_{ctx}, to_{to} {
        for (auto& s : sockets) s = open();
    }
    std::unique_ptr<udp::socket> open() {
        auto s = std::make_unique<udp::socket>(ctx_);
        s->open(to_.protocol());
        s->connect(to_);
        return s;
    }
    std::array<std::unique_ptr<udp::socket>, 64> sockets;
    std::vector<bool> busy = std::vector<bool>(64, false);
    std::mt19937 pick{42};
    asio::io_context& ctx_;
    udp::endpoint to_;
};

asio::awaitable<void> worker(Mode mode, Pool* pool, udp::endpoint to, int n, int& failures) {
    const Bytes q = make_query(0x1234);
    for (int i = 0; i < n; ++i) {
        const auto deadline = Clock::now() + std::chrono::seconds{5};
        UdpOutcome out;
        if (mode == Mode::Fresh) {
            out = co_await udp_exchange(to, q, deadline, std::chrono::seconds{1});
        } else {
            std::size_t at = pool->pick() % 64;
            while (pool->busy[at]) at = (at + 1) % 64;
            pool->busy[at] = true;
            auto* s = pool->sockets[at].get();
            out = co_await udp_exchange_on(*s, q, deadline, std::chrono::seconds{1});
            if (mode == Mode::PoolReplaced) pool->sockets[at] = pool->open();
            pool->busy[at] = false;
        }
        if (!out.result) ++failures;
    }
    ++done;
}

template <typename Start>
void row(const char* name, int in_flight, int total, Start start) {
    asio::io_context ctx{1};
    int failures = 0;
    done = 0;
    start(ctx, in_flight, total / in_flight, failures);
    const double cpu0 = thread_cpu_us();
    const auto t0 = Clock::now();
    // Until the exchanges are done: idle TCP connections would keep it busy
    // until their idle close.
    while (done < in_flight && ctx.run_one() > 0) {
    }
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const double cpu = thread_cpu_us() - cpu0;
    std::printf("%-10s in flight %3d: %6.2f us CPU, %6.2f us wall per exchange (%d failed)\n", name, in_flight,
                cpu / total, wall / total, failures);
}

}  // namespace

int main(int argc, char** argv) {
    int total = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--exchanges") == 0) total = std::atoi(argv[i + 1]);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread responder{udp_responder, fd, std::cref(stop)};
    const udp::endpoint to{asio::ip::make_address("127.0.0.1"), ntohs(sa.sin_port)};

    for (const int in_flight : {1, 32}) {
        for (const Mode mode : {Mode::Fresh, Mode::Pool, Mode::PoolReplaced}) {
            const char* name = mode == Mode::Fresh ? "fresh" : mode == Mode::Pool ? "pool64" : "pool64r";
            row(name, in_flight, total, [&](asio::io_context& ctx, int k, int each, int& failures) {
                auto pool = mode == Mode::Fresh ? nullptr : std::make_shared<Pool>(ctx, to);
                for (int i = 0; i < k; ++i) {
                    asio::co_spawn(
                        ctx,
                        [pool, mode, to, each, &failures]() -> asio::awaitable<void> {
                            co_await worker(mode, pool.get(), to, each, failures);
                        },
                        asio::detached);
                }
            });
        }
    }
    // The whole client, over UDP and over pipelined TCP.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&ta), sizeof ta);
    ::listen(listener, 16);
    len = sizeof ta;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&ta), &len);
    std::thread tcp_thread{tcp_responder, listener};
    const std::string udp_url = "udp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    const std::string tcp_url = "tcp://127.0.0.1:" + std::to_string(ntohs(ta.sin_port));
    for (const int in_flight : {1, 32}) {
        for (const auto& url : {udp_url, tcp_url}) {
            auto client = *DnsClient::make(*parse_resolver_url(url));
            row(url[0] == 'u' ? "client udp" : "client tcp", in_flight, total,
                [&](asio::io_context& ctx, int k, int each, int& failures) {
                    for (int i = 0; i < k; ++i) {
                        asio::co_spawn(
                            ctx,
                            [client, each, &failures]() -> asio::awaitable<void> {
                                const Bytes q = make_query(0x1234);
                                for (int j = 0; j < each; ++j) {
                                    auto r = co_await client->exchange(q, Clock::now() + std::chrono::seconds{5});
                                    if (!r) ++failures;
                                }
                                ++done;
                            },
                            asio::detached);
                    }
                });
        }
    }
    stop = true;
    responder.join();
    ::close(fd);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    tcp_thread.join();
}
