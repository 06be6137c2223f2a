// Cost of the local answers: building 100,000 records (and the 100,000
// PTR records made for them) with the private zones on, the memory that
// takes, and answer() per query for each shape, with the heap allocations
// it makes (a counting operator new). One thread; the queries are decoded
// beforehand, as the front ends hand them over. Build with the bench preset
// and run build/bench/bench/bench_local [RECORDS].
#include "local/local_data.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace {

// A running total that is never reset. measure() reads it before and after a round and uses the
// difference, so what the build allocated does not show in the figures.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Replaces the global allocator for the whole program, so the standard containers and strings are
// counted too. Zero bytes are asked for as one, because malloc(0) may return null and that would
// be taken for running out of memory.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc{};
}
// Has to pair with the malloc above. The sized form below frees the same way and needs no size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelvane;
using Clock = std::chrono::steady_clock;

// Reads word by word: the first word of a line is its key, and the value of VmRSS is in kB, so
// 20480 gives 20 MB. Returns 0 if the key is never met.
double rss_mb() {
    std::ifstream status{"/proc/self/status"};
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        // Drops the rest of the line, so that the next word read is a key again and not a value.
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Twelve header bytes (ID 0x1234, recursion desired, one question), then the name as
// length-prefixed labels: "host7.lan" becomes 5 host7 3 lan 0. The length is one byte and DNS
// allows 63 at most, so names passed in must keep to that.
Bytes make_query(const std::string& name, std::uint16_t type) {
    Bytes out{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        const auto dot = name.find('.', start);
        const auto end = dot == std::string::npos ? name.size() : dot;
        out.push_back(static_cast<std::uint8_t>(end - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(end));
        // Steps over the dot. After the last label this is size + 1, which ends the loop.
        start = end + 1;
    }
    out.push_back(0);
    // Type, then class IN, each high byte first: type 12 (PTR) goes out as 0, 12, 0, 1.
    for (const std::uint8_t b :
         {std::uint8_t(type >> 8), std::uint8_t(type & 0xFF), std::uint8_t{0}, std::uint8_t{1}}) {
        out.push_back(b);
    }
    return out;
}

// Spreads the index over the low three octets: 70000 is 1 * 65536 + 17 * 256 + 112, so
// 10.1.17.112. Addresses stay distinct up to 2^24 records.
std::string address(std::size_t i) { return fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255); }

// Volatile, so the store counts as a side effect and the compiler cannot drop the timed loop that
// feeds it.
volatile std::size_t g_sink;

// Best of rounds over about 0.3 s, in ns per call, cycling through `queries`.
void measure(const char* what, const local::LocalData& data, const std::vector<Bytes>& queries,
             local::Answer::Kind expected) {
    std::vector<dns::MessageView> parsed;
    for (const auto& q : queries) parsed.push_back(*dns::parse_dns_message(q));
    // Stops a shape from being timed on the wrong path. Only the first query is checked, since the
    // others in a set are built to the same pattern.
    if (data.answer(parsed[0]).kind != expected) {
        std::fprintf(stderr, "%s: not the expected kind of answer\n", what);
        std::exit(1);
    }
    constexpr int k_per_round = 100'000;
    double best = 1e30;
    std::size_t allocations = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    do {
        const std::size_t before = g_allocations.load();
        const auto start = Clock::now();
        std::size_t sink = 0;
        // The answer is a temporary, so the cost of destroying it falls inside the timed loop as
        // well.
        for (int i = 0; i < k_per_round; ++i) sink += data.answer(parsed[i % parsed.size()]).reply.size();
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        allocations = g_allocations.load() - before;
        g_sink = sink;
        best = std::min(best, took.count() / k_per_round);
    } while (Clock::now() < deadline);
    std::printf("%-44s %8.1f ns/query %5.2f allocations/query\n", what, best,
                static_cast<double>(allocations) / k_per_round);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
    local::Sources sources;
    sources.private_zones = true;
    for (std::size_t i = 0; i < count; ++i) sources.records.push_back(fmt::format("host{}.lan A {}", i, address(i)));
    ::malloc_trim(0);
    // Read with the record lines already in memory, so that they are not charged to the build.
    const double rss_before = rss_mb();
    const auto start = Clock::now();
    auto built = local::LocalData::build(sources);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().report().c_str());
        return 1;
    }
    sources = {};
    const double rss_built = rss_mb();
    const local::LocalData& data = **built;
    std::printf("%zu record lines: %zu records (PTRs made included), %zu names, built in %.0f ms\n", count,
                data.record_count(), data.name_count(), took.count() * 1000);
    std::printf("RSS: %.1f MB before the build, %.1f MB after it (+%.1f MB)\n", rss_before, rss_built,
                rss_built - rss_before);

    std::vector<Bytes> hits, ptrs, misses, nxdomains, localhost;
    for (std::size_t i = 0; i < 1024; ++i) {
        // Strides through the records instead of taking neighbours: with 100,000 of them, i = 1
        // gives 7919 and i = 13 gives 2947. The two share no factor, so the 1024 picks all differ.
        const std::size_t n = (i * 7919) % count;
        hits.push_back(make_query(fmt::format("host{}.lan", n), 1));
        // The octets of address(n) in reverse, as reverse names are written: 70000 gives
        // 112.17.1.10.in-addr.arpa.
        ptrs.push_back(make_query(fmt::format("{}.{}.{}.10.in-addr.arpa", n & 255, n >> 8 & 255, n >> 16 & 255), 12));
        misses.push_back(make_query(fmt::format("www{}.example.com", i), 1));
        nxdomains.push_back(make_query(fmt::format("{}.{}.168.192.in-addr.arpa", i & 255, i >> 8), 12));
        localhost.push_back(make_query("localhost", 1));
    }
    using Kind = local::Answer::Kind;
    measure("local A (hit, one of 100,000)", data, hits, Kind::Local);
    measure("PTR made for an address (hit)", data, ptrs, Kind::Local);
    measure("not local (www<i>.example.com)", data, misses, Kind::NotLocal);
    measure("private zone NXDOMAIN (192.168.x.y)", data, nxdomains, Kind::Private);
    measure("localhost A", data, localhost, Kind::Private);
}
