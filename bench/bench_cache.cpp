// Cost of the answer cache on the query path: a hit (lookup and the copy
// rewritten for the query) and a store, for a typical 56-byte answer and a
// 421-byte one with an OPT record holding a COOKIE, on one thread, with the
// shard lock uncontended. Build with the bench preset and run
// build/bench/bench/bench_cache.
#include "cache/cache.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace zelvane;
using Clock = std::chrono::steady_clock;

Bytes from_hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

volatile std::size_t g_sink;

// Best of rounds over about 0.3 s, in ns per call.
template <typename F>
void measure(const char* what, F&& f, int per_round = 100'000) {
    double best = 1e30;
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    do {
        const auto start = Clock::now();
        std::size_t sink = 0;
        for (int i = 0; i < per_round; ++i) sink += f(i);
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        g_sink = sink;
        best = std::min(best, took.count() / per_round);
    } while (Clock::now() < deadline);
    std::printf("%-52s %8.1f ns/op\n", what, best);
}

}  // namespace

int main() {
    // example.com. A with EDNS (payload 1232, DO) and a client COOKIE.
    const Bytes query = from_hex(
        "123401000001000000000001076578616d706c6503636f6d000001000100002904d000008000000c000a0008"
        "4141414141414141");
    // The 421-byte answer of bench_dns (16 records of 9 types, compressed),
    // its OPT record with a COOKIE (client and server cookies) added.
    const Bytes big = from_hex(
        "424281000001000a00030003076578616d706c6503636f6d0000010001c00c000500010000012c000603777777c00cc029000100010000"
        "012c0004c0000202c029000100010000012c0004c0000201c029001c00010000012c001020010db8000000000000000000000001c00c00"
        "0f00010000012c0009000a046d61696cc00cc00c001000010000012c00130b763d73706631202d616c6c067365636f6e64c00c00100001"
        "0000012c000100045f736970045f756470c00c002100010000012c000c000a003c13c403736970c00c0131013201300331393207696e2d"
        "61646472046172706100000c00010000012c0002c029c00c010100010000012c00110005697373756563612e6578616d706c65c00c0002"
        "00010000012c0011036e7332076578616d706c65036e657400c00c000200010000012c0006036e7331c00cc00c000600010000012c0023"
        "c1380a686f73746d6173746572c00c78a3f17500001c2000000e10001275000000012cc138000100010000012c0004c000023503737562"
        "c00c002700010000012c000d076578616d706c65036e657400000029200000008000001c000a00184141414141414141"
        "53535353535353535353535353535353");
    // example.com. A 192.0.2.1 with OPT (DO), 56 bytes.
    const Bytes small = from_hex(
        "123481800001000100000001076578616d706c6503636f6d0000010001c00c000100010000012c0004c0000201"
        "00002904d0000080000000");
    const auto parsed = dns::parse_dns_message(query);
    if (!parsed || !dns::parse_dns_message(big) || !dns::parse_dns_message(small)) {
        std::fprintf(stderr, "bench messages do not parse\n");
        return 1;
    }
    const auto key = cache::cache_key(*parsed);
    const auto t0 = cache::Clock::now();
    for (const auto& named : {std::pair{"56-byte answer", &small}, std::pair{"421-byte answer", &big}}) {
        const char* label = named.first;
        const Bytes* answer = named.second;
        cache::Cache c{{.max_entries = 10000}};
        if (!c.store(*key, *answer, *parsed, t0)) {
            std::fprintf(stderr, "not stored\n");
            return 1;
        }
        std::printf("%s: %zu bytes kept of %zu\n", label, c.lookup(*key, *parsed, t0)->reply.size(), answer->size());
        measure((std::string{"hit: lookup + rewritten copy, "} + label).c_str(),
                [&](int) { return c.lookup(*key, *parsed, t0 + std::chrono::seconds{1})->reply.size(); });
        measure((std::string{"store (replacing), "} + label).c_str(),
                [&](int) { return c.store(*key, *answer, *parsed, t0) ? 1u : 0u; });
    }
}
