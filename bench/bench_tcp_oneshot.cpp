// Plain DNS over TCP, one query per connection (what a stub does when it
// retries a truncated answer): each client thread connects, writes one
// framed query, reads its answer, checks the ID and closes, again and again,
// for a fixed time. Prints queries per second, lost queries and latency.
//
//   bench_tcp_oneshot HOST PORT [--seconds S] [--clients N] [--timeout-ms T]
//
// Defaults: 5 s, 64 clients, 2000 ms. Loopback addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs client threads that each repeat a full TCP exchange for one DNS query until a common end
// time, then merges their results. main parses the options, starts the threads and joins them
// before it reads anything they wrote. Each thread builds a framed query, reads the two-byte
// length and then the body under one deadline, and accepts the answer only if the ID matches.
// Counters are shared atomics, while latencies go into one vector per thread.
std::vector<std::uint8_t> make_query(std::uint16_t id, const std::string& name, std::uint16_t qtype) {
    // The two leading zeros hold the place of the TCP length, filled in at the end. The ID
    // follows, then flags with recursion desired and a question count of 1.
    std::vector<std::uint8_t> q{
        0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // Writes each label behind its length: "host5.bench.example" becomes 5 host5, 5 bench, 7
    // example. For the last label `dot` is clamped to the name's size, so `start` moves past it
    // and the loop ends.
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = std::min(name.find('.', start), name.size());
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
    // The prefix does not count itself: host5.bench.example gives 12 + 21 + 4 = 37.
    const auto len = q.size() - 2;
    q[0] = static_cast<std::uint8_t>(len >> 8);
    q[1] = static_cast<std::uint8_t>(len);
    return q;
}

// Reads exactly n bytes before `deadline`; false on timeout, error or close.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        // Recomputed on each pass, so an answer arriving in many pieces cannot stretch the
        // deadline. Less than a full millisecond left counts as a timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        const auto r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

struct Totals {
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> connect_errors{0};
};

void client(const sockaddr_in& to, Clock::time_point end, std::chrono::milliseconds timeout, unsigned seed,
            Totals& totals, std::vector<std::uint32_t>& latencies_us) {
    // Spreads the starting IDs; the product wraps to 16 bits, so seed 1000 starts from 54680.
    std::uint16_t id = static_cast<std::uint16_t>(seed * 7919u);
    unsigned n = seed;
    while (Clock::now() < end) {
        ++n;
        ++id;
        // Names repeat after 400 values. Odd numbers ask for A (1) and even ones for AAAA (28),
        // and since 400 is even, a given name keeps its type.
        const auto query = make_query(id, "host" + std::to_string(n % 400) + ".bench.example", n % 2 ? 1 : 28);
        // Taken before the socket exists, so both latency and timeout include the connection
        // setup.
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ++totals.connect_errors;
            ::close(fd);
            // A short pause keeps refused connections from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        bool ok = ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size());
        std::uint8_t prefix[2];
        std::vector<std::uint8_t> answer;
        const auto deadline = start + timeout;
        ok = ok && read_exact(fd, prefix, 2, deadline);
        if (ok) {
            answer.resize(std::size_t{prefix[0]} << 8 | prefix[1]);
            // The size test comes first because the ID check reads two bytes; a length of 0 or 1
            // counts as lost.
            ok = answer.size() >= 2 && read_exact(fd, answer.data(), answer.size(), deadline) &&
                 (answer[0] << 8 | answer[1]) == id;
        }
        ::close(fd);
        if (!ok) {
            ++totals.lost;
            continue;
        }
        ++totals.answered;
        latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST PORT [--seconds S] [--clients N] [--timeout-ms T]\n", argv[0]);
        return 2;
    }
    double seconds = 5;
    int clients = 64;
    long timeout_ms = 2000;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
        if (flag == "--clients") clients = std::atoi(argv[i + 1]);
        if (flag == "--timeout-ms") timeout_ms = std::atol(argv[i + 1]);
    }
    // Bounds the run, so a duration of 0 still gives 0.1 s.
    seconds = std::clamp(seconds, 0.1, 300.0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        std::fprintf(stderr, "HOST must be an IPv4 address\n");
        return 2;
    }

    Totals totals;
    // Sized before any thread starts and never resized, so each thread's reference stays valid and
    // needs no lock.
    std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>{seconds});
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // std::thread copies its arguments, so the shared objects are wrapped in cref and ref.
        threads.emplace_back(client, std::cref(to), end, std::chrono::milliseconds{timeout_ms},
                             static_cast<unsigned>(c * 1000), std::ref(totals),
                             std::ref(latencies[static_cast<std::size_t>(c)]));
    }
    // A client finishes the query it has begun, so elapsed time can run past the requested
    // duration.
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<std::uint32_t> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Picks the value at the truncated rank: for 1000 samples, p99 is index 989. With no samples
    // it gives 0.
    const auto pct = [&](double p) {
        return all.empty() ? 0u : all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))];
    };
    std::printf("tcp one query per connection: %s:%s, %d clients, %.1f s\n", argv[1], argv[2], clients, elapsed);
    std::printf("  answered %llu, lost %llu, connect errors %llu\n",
                static_cast<unsigned long long>(totals.answered.load()),
                static_cast<unsigned long long>(totals.lost.load()),
                static_cast<unsigned long long>(totals.connect_errors.load()));
    std::printf("  queries/s %.0f, latency p50 %u us, p99 %u us\n", static_cast<double>(totals.answered) / elapsed,
                pct(0.50), pct(0.99));
    return 0;
}
