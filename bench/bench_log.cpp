// ns per log event: rejected by the filter (must cost only the level check)
// and written (formatted, to /dev/null by default or wherever stdout points).
#include "core/log.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Times log events through one templated loop: debug events under an "info" filter, then info
// events formatted plain and in colour, each sent to a sink that discards its text.
void null_sink(std::string_view) {}

template <typename F>
double ns_per_op(long iterations, F&& f) {
    // The clock is read only outside the loop, so its cost is spread over all iterations.
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) f(i);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(iterations);
}

}  // namespace

int main() {
    using namespace zelvane;
    const std::string query = "www.example.com.";
    constexpr long n = 5'000'000;

    // Installing the logger must come before the loops, which log through whatever was installed
    // last; the filter makes the debug events below rejects.
    log::install(log::Filter::parse("info"), false, null_sink);
    const double rejected = ns_per_op(n, [&](long i) {
        ZLOG_DEBUG("zelvane::dns::listener", "received UDP DNS query", log::kv("from", query), log::kv("bytes", i));
    });
    // Written events get 500,000 iterations, a tenth of the rejected ones; ns_per_op divides by
    // that same count.
    const double written = ns_per_op(n / 10, [&](long i) {
        ZLOG_INFO("zelvane::dns::listener", "DNS query forwarded", log::kv("query", query), log::kv("qtype", "A"),
                  log::kv("bytes", i));
    });
    log::install(log::Filter::parse("info"), true, null_sink);
    const double coloured = ns_per_op(n / 10, [&](long i) {
        ZLOG_INFO("zelvane::dns::listener", "DNS query forwarded", log::kv("query", query), log::kv("qtype", "A"),
                  log::kv("bytes", i));
    });
    std::printf("rejected event:         %7.2f ns\n", rejected);
    std::printf("written event (plain):  %7.2f ns (formatting only, sink discards)\n", written);
    std::printf("written event (colour): %7.2f ns\n", coloured);
}
