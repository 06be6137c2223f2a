// ns per rate-limit check, one thread and 15 (the service's workers), for the
// shapes of load the table meets: the check off (a null limiter: the branch
// every query pays when rate_limit is unset); many clients within the rate
// (a compare-and-swap on buckets spread over the table); one client over the
// rate (a load only: its bucket's line stays shared); and every thread's
// clients in one bucket, each check let through (a compare-and-swap fought
// over on one line: the worst case, which real traffic does not reach, since
// a bucket let through at most `rate` times a second is not written more often).
//
//   build/bench/bench/bench_ratelimit [calls per thread]
#include "core/log.hpp"
#include "ratelimit/limiter.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace zelvane;
using ratelimit::Clock;
namespace ip = boost::asio::ip;

struct Figures {
    double ns_per_call;  // wall time per call, per thread
    double mcalls;       // calls a second, all threads, in millions
    double allowed;      // share of calls let through
};

enum class Shape { Off, Many, OneOver, OneBucket };

Figures run(Shape shape, unsigned threads, long calls) {
    std::shared_ptr<ratelimit::RateLimiter> limiter;
    if (shape != Shape::Off) {
        limiter = std::make_shared<ratelimit::RateLimiter>(ratelimit::RateBuckets::k_max_rate,
                                                           shape == Shape::OneBucket ? 1 : 65'536);
    }
    std::atomic<long> allowed{0};
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // 4,096 clients a thread, all apart.
            std::vector<ip::address> clients;
            for (unsigned i = 0; i < 4096; ++i) {
                clients.emplace_back(ip::address_v4{(10u << 24) | (t << 12) | i});
            }
            const auto one = ip::make_address("192.0.2.1");
            ++ready;
            while (ready.load() < threads) {
            }
            long mine = 0;
            auto now = Clock::now();
            for (long i = 0; i < calls; ++i) {
                // The UDP front reads the clock once per batch of datagrams.
                if ((i & 31) == 0) now = Clock::now();
                const ip::address& client = shape == Shape::OneOver ? one : clients[static_cast<std::size_t>(i) & 4095];
                // One bucket let through every time: each thread a second later each call.
                const auto at = shape == Shape::OneBucket ? now + std::chrono::seconds{i} : now;
                mine += ratelimit::within_rate(limiter, client, access::Front::Udp, at) ? 1 : 0;
            }
            allowed += mine;
        });
    }
    for (auto& p : pool) p.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double total = static_cast<double>(calls) * threads;
    return {secs * 1e9 / static_cast<double>(calls), total / secs / 1e6, static_cast<double>(allowed) / total};
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 20'000'000;
    // As the service runs by default: WARN on, DEBUG off.
    log::install(log::Filter::parse("info"), false, [](std::string_view) {});
    const struct {
        Shape shape;
        const char* what;
    } shapes[] = {
        {Shape::Off, "off (rate_limit unset)"},
        {Shape::Many, "4,096 clients a thread, within the rate"},
        {Shape::OneOver, "one client, over the rate"},
        {Shape::OneBucket, "one bucket, every call let through"},
    };
    std::printf("%-42s %8s %10s %12s %9s\n", "", "threads", "ns/call", "Mcalls/s", "allowed");
    for (const auto& s : shapes) {
        for (const unsigned threads : {1u, 15u}) {
            const Figures f = run(s.shape, threads, calls);
            std::printf("%-42s %8u %10.2f %12.1f %8.1f%%\n", s.what, threads, f.ns_per_call, f.mcalls, 100 * f.allowed);
        }
    }
}
