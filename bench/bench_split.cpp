// ns and allocations per route lookup, at 10 zones (a home network's split
// DNS) and 10,000 (a block list as a route), for names under no zone (most
// queries), names under a zone, long names, and clients of a clients-only
// route. One thread: the table is read-only, so threads do not meet.
//
//   build/clang/bench/bench_split
#include "split/route_table.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Counts heap allocations, to show that a lookup makes none.
namespace {
// Only differences are used: measure() takes a reading after the table is built, which keeps the
// build out of the figure.
std::atomic<std::size_t> g_allocations{0};
}
// Takes the place of the global operator new everywhere in the program. A request for zero bytes
// becomes one byte, so that a null from malloc can only mean failure.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelvane;
using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

// A bare name in wire form, with no DNS header: "host7.lan" becomes 5 host7 3 lan 0, 11 bytes.
// Empty text gives the root name, a single zero byte.
Bytes wire(std::string_view text) {
    Bytes out;
    for (std::size_t start = 0; start < text.size();) {
        // With no dot left, find returns npos, the largest value, and min turns it into the end of
        // the text.
        const auto dot = std::min(text.find('.', start), text.size());
        out.push_back(static_cast<std::uint8_t>(dot - start));
        for (std::size_t i = start; i < dot; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The name depends on the index alone, so measure() can make a name under a zone without looking
// it up: 0 gives blocked0.example.com, 8 gives blocked8.net.
std::string blocked_zone(std::size_t i) {
    return "blocked" + std::to_string(i) + (i % 3 == 0 ? ".example.com" : ".net");
}

// A home network's routes (10 zones), and a block list making up the rest.
std::vector<split::Route> routes_with(std::size_t zones) {
    // The zones listed here add up to 10 (4 + 3 + 0 + 3), the number that the loop below and
    // measure() count on. The "ads" route must stay last, since the loop adds to routes.back().
    std::vector<split::Route> routes{
        {"lan", {"lan", "home.arpa", "168.192.in-addr.arpa", "10.in-addr.arpa"}, {}},
        {"corp", {"corp.example", "corp.example.net", "internal.example.org"}, {"10.8.0.0/16", "fd00:8::/48"}},
        {"kids", {}, {"10.0.5.0/24"}},
        {"ads", {"ads.example", "tracker.example", "doubleclick.example"}, {}},
    };
    // Written as i + 10 < zones because zones - 10 would wrap round for a smaller unsigned count.
    // 10 adds nothing, 10,000 adds 9,990.
    for (std::size_t i = 0; i + 10 < zones; ++i) routes.back().zones.push_back(blocked_zone(i));
    return routes;
}

volatile std::size_t g_sink;

struct Shape {
    const char* what;
    std::vector<Bytes> names;
    ip::address client;
};

void measure(std::size_t zones) {
    const auto routes = routes_with(zones);
    const auto built_at = Clock::now();
    auto table = split::RouteTable::build(routes);
    const std::chrono::duration<double, std::milli> build_ms = Clock::now() - built_at;
    if (!table) {
        std::fprintf(stderr, "%s\n", table.error().message().c_str());
        std::exit(1);
    }
    std::printf("%zu zones (built in %.2f ms)\n", table->zone_count(), build_ms.count());

    // In none of the client ranges above, so the first three shapes are decided by the name.
    const auto outsider = ip::make_address("192.168.1.20");
    std::vector<Shape> shapes(5);
    shapes[0].what = "under no zone (www.example123.com ...)";
    shapes[1].what = "under a zone (host7.lan, x8.blocked8.net ...)";
    shapes[2].what = "long, under no zone (10 labels, about 60 bytes)";
    shapes[3].what = "clients-only route, IPv4";
    shapes[4].what = "clients-only route, IPv4-mapped IPv6";
    for (int i = 0; i < 1024; ++i) {
        const std::string n = std::to_string(i);
        shapes[0].names.push_back(wire((i % 2 ? "www.example" : "cdn-") + n + (i % 3 ? ".com" : ".co.uk")));
        // The test for zones <= 10 also guards the remainder below, which would otherwise divide
        // by zero. At 10,000 zones the even indexes fall under the block list: 8 gives
        // x8.blocked8.net.
        const std::string zoned = i % 2 != 0 || zones <= 10
                                      ? "host" + n + ".lan"
                                      : "x" + n + "." + blocked_zone(static_cast<std::size_t>(i) % (zones - 10));
        shapes[1].names.push_back(wire(zoned));
        shapes[2].names.push_back(wire("a" + n + ".b.c.d.e.f.subdomain.example-service" + n + ".cloudfront.net"));
        // The same names as the first shape, so any difference in time comes from the client.
        shapes[3].names.push_back(shapes[0].names.back());
        shapes[4].names.push_back(shapes[0].names.back());
    }
    shapes[0].client = shapes[1].client = shapes[2].client = outsider;
    shapes[3].client = ip::make_address("10.0.5.7");
    shapes[4].client = ip::make_address("::ffff:10.0.5.7");

    for (const Shape& shape : shapes) {
        double best = 1e30;
        std::size_t calls = 0;
        std::size_t hits = 0;
        // Nothing else in the rounds allocates, so whatever is added from here on comes from the
        // lookups. It is averaged over all rounds, whereas the time is that of the best one.
        const std::size_t allocations_before = g_allocations.load();
        const auto deadline = Clock::now() + std::chrono::milliseconds(300);
        do {
            constexpr std::size_t k_round = 100'000;
            std::size_t sink = 0;
            const auto start = Clock::now();
            for (std::size_t i = 0; i < k_round; ++i) {
                // The mask cycles through the names and relies on there being exactly 1024 of
                // them.
                const auto hit = table->find(shape.names[i & 1023], shape.client);
                // Adds one because route 0 would otherwise look like a miss. The sum is zero only
                // if no lookup in the round found a route.
                sink += hit ? hit->route + 1 : 0;
            }
            const std::chrono::duration<double, std::nano> took = Clock::now() - start;
            g_sink = sink;
            best = std::min(best, took.count() / k_round);
            calls += k_round;
            // Every round repeats the same lookups, so the last one can speak for all. This is a
            // sum of route numbers, good only for the test against zero below.
            hits = sink;
        } while (Clock::now() < deadline);
        const double allocations =
            static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(calls);
        std::printf("  %-46s %7.1f ns/lookup %6.2f allocations/lookup%s\n", shape.what, best, allocations,
                    hits == 0 ? "  (no route: the default)" : "");
    }
}

}  // namespace

int main() {
    for (const std::size_t zones : {10U, 10'000U}) measure(zones);
}
