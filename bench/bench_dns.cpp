// Cost of the DNS message helpers on the query path. Build with
// -DCMAKE_BUILD_TYPE=Release -DZELVANE_BENCH=ON and run bench/bench_dns.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "dns/message.hpp"

// Counts heap allocations, to show which helpers allocate per call.
namespace {
// Replaces the global allocation operators with counting ones, builds a few wire-format DNS
// messages from hex, and times the message helpers on them. Control runs from main through
// measure, which calls one helper in a loop and divides the change in the shared counter by the
// number of calls. All messages must first pass a parse check, because the timed lambdas
// dereference parse results without testing them. Everything runs on one thread, so counts taken
// during a measurement belong to the helper under test.
std::atomic<std::size_t> g_allocations{0};
}
// Array and nothrow new forward here by default, so they are counted too; direct malloc calls made
// by a C library are not. A size of 0 is raised to 1 because malloc(0) may return null, which
// would be mistaken for exhaustion.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc{};
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelvane;
using Clock = std::chrono::steady_clock;

// Takes lowercase hex digit pairs: "4c" gives 4 << 4 | 12 = 0x4c. Empty text gives no bytes, and
// an odd last digit is dropped.
Bytes from_hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

// Writes to a volatile must be carried out, so the optimiser cannot discard the summed results and
// the calls behind them.
volatile std::size_t g_sink;

// Runs `f` in rounds until about 0.3 s have passed and prints the best
// round's ns per call (the least disturbed one).
template <typename F>
void measure(const char* what, F&& f, int k_per_round = 100'000) {
    double best = 1e30;
    const std::size_t allocations_before = g_allocations.load();
    std::size_t calls = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    // The deadline is tested only between rounds, so even a round longer than 0.3 s is completed
    // and reported.
    do {
        const auto start = Clock::now();
        std::size_t sink = 0;
        for (int i = 0; i < k_per_round; ++i) sink += f();
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        g_sink = sink;
        best = std::min(best, took.count() / k_per_round);
        calls += k_per_round;
    } while (Clock::now() < deadline);
    // Averaged over the calls of every round, unlike the time, which comes from one round.
    const double allocations =
        static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(calls);
    std::printf("%-44s %8.1f ns/op %6.2f allocations/op\n", what, best, allocations);
}

}  // namespace

int main() {
    // example.com. A with EDNS (payload 1232, DO), as dnspython encodes it.
    const Bytes query = from_hex("123401000001000000000001076578616d706c6503636f6d000001000100002904d0000080000000");
    // A 421-byte answer with 16 records of 9 types, compressed, with OPT.
    const Bytes answer = from_hex(
        "424281000001000a00030003076578616d706c6503636f6d0000010001c00c000500010000012c000603777777c00cc029000100010000"
        "012c0004c0000202c029000100010000012c0004c0000201c029001c00010000012c001020010db8000000000000000000000001c00c00"
        "0f00010000012c0009000a046d61696cc00cc00c001000010000012c00130b763d73706631202d616c6c067365636f6e64c00c00100001"
        "0000012c000100045f736970045f756470c00c002100010000012c000c000a003c13c403736970c00c0131013201300331393207696e2d"
        "61646472046172706100000c00010000012c0002c029c00c010100010000012c00110005697373756563612e6578616d706c65c00c0002"
        "00010000012c0011036e7332076578616d706c65036e657400c00c000200010000012c0006036e7331c00cc00c000600010000012c0023"
        "c1380a686f73746d6173746572c00c78a3f17500001c2000000e10001275000000012cc138000100010000012c0004c000023503737562"
        "c00c002700010000012c000d076578616d706c65036e6574000000292000000000000000");
    const Bytes idn_query = from_hex("0007010000010000000000000e786e2d2d6d6e6368656e2d33796102646500000f0001");

    // Worst case for the decoder: the longest message, every name a chain of
    // the most compression pointers a name may use.
    Bytes chains = from_hex(
        "000001000000000000000000016100"
        "00010001");
    // Offset 12 is the first name, right after the header. Each pointer added below targets the
    // previous one, so the chain grows by one hop per question.
    std::size_t deepest = 12, questions = 1;
    while (chains.size() + 6 <= 65535) {
        const std::size_t here = chains.size();
        chains.push_back(static_cast<std::uint8_t>(0xC0 | deepest >> 8));
        chains.push_back(static_cast<std::uint8_t>(deepest & 0xFF));
        chains.insert(chains.end(), {0, 1, 0, 1});
        // The target stops moving after 126 updates, at offset 769. Later names point there and
        // follow 127 pointers, and 769 still fits a pointer's 14 offset bits (0xC3 0x01).
        if (questions++ < 127) deepest = here;
    }
    // The question count is known only now; 10920 questions give 0x2A 0xA8.
    chains[4] = static_cast<std::uint8_t>(questions >> 8);
    chains[5] = static_cast<std::uint8_t>(questions & 0xFF);

    auto parsed = dns::parse_dns_message(query);
    auto parsed_idn = dns::parse_dns_message(idn_query);
    if (!parsed || !parsed_idn || !dns::parse_dns_message(answer) || !dns::parse_dns_message(chains)) {
        std::fprintf(stderr, "bench messages do not parse\n");
        return 1;
    }
    std::printf("query %zu bytes, answer %zu bytes\n", query.size(), answer.size());

    measure("parse_dns_message (40-byte query)", [&] { return dns::parse_dns_message(query)->questions().size(); });
    measure("parse_dns_message (421-byte answer)", [&] { return dns::parse_dns_message(answer)->questions().size(); });
    // Only 20 calls per round, since one call decodes thousands of names.
    measure(
        "parse_dns_message (65535 bytes, pointer chains)",
        [&] { return dns::parse_dns_message(chains)->questions().size(); }, 20);
    measure("query_texts (example.com. A)", [&] { return dns::query_texts(*parsed).query.size(); });
    measure("query_texts (xn-- label, libidn2)", [&] { return dns::query_texts(*parsed_idn).query.size(); });
    measure("build_servfail (one question)", [&] { return dns::build_servfail(*parsed)->size(); });
    measure("truncated_reply (421-byte answer)", [&] { return dns::truncated_reply(answer, *parsed).size(); });
    measure("parse + query_texts + build_servfail", [&] {
        auto m = dns::parse_dns_message(query);
        return dns::query_texts(*m).query.size() + dns::build_servfail(*m)->size();
    });
}
