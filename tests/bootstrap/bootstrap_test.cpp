// Bootstrap lookups against scripted resolvers: the hosts file first, both
// families interleaved, one exchange for callers at once, the next resolver
// after a failure, and addresses kept when a refresh fails.
#include "bootstrap/bootstrap.hpp"

#include "../cache/messages.hpp"
#include "helpers.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace zelvane::bootstrap {
namespace {

using namespace std::chrono_literals;
namespace ip = asio::ip;
using Addresses = std::vector<ip::address>;
using LookupResult = boost::system::result<Addresses>;

// A resolver that knows some names: each (name, type) its records, or an
// RCODE; anything else fails as an unreachable resolver would.
struct Scripted {
    // Matched byte for byte against the name in the query, so a lookup of "DNS.example." finds the
    // records of "dns.example" only if the query carries the lowercased name.
    std::map<std::pair<std::string, std::uint16_t>, std::vector<cache::test::Rr>> records{};
    // Put into each answer, whether or not records were found.
    std::uint16_t rcode = 0;
    bool down = false;
    std::chrono::milliseconds delay{0};
    // Counts failed attempts too. A lookup that needs the resolver asks for A and AAAA, so it adds
    // 2.
    int exchanges = 0;

    // The lambda keeps a pointer to this object, so the Scripted must stay in place and outlive
    // the Bootstrap that holds the exchange. The coroutine reads that pointer through the lambda,
    // which therefore has to live until the exchange ends. The deadline passed in is ignored.
    Exchange exchange() {
        return [this](Bytes query, Clock::time_point) -> asio::awaitable<boost::system::result<Bytes, std::string>> {
            ++exchanges;
            if (delay > 0ms) {
                asio::steady_timer t{co_await asio::this_coro::executor, delay};
                co_await t.async_wait(asio::use_awaitable);
            }
            // A string becomes the error side of the result. The log test below looks for this
            // same text after the resolver's address.
            if (down) co_return std::string{"Connection refused (os error 111)"};
            // The question as it came: a name of plain labels, then type.
            std::string name;
            // The question starts after the 12-byte header. Each label is a length byte and its
            // text, and a zero byte ends the name: for "dns.example" p goes 12, 16, 24. A
            // compressed name is not handled, as a query has none here.
            std::size_t p = 12;
            while (query[p] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(&query[p + 1]), query[p]);
                p += query[p] + 1U;
            }
            // p rests on the zero byte, so the type is the next two bytes, high byte first: 0 and
            // 28 give AAAA.
            const auto type = static_cast<std::uint16_t>(query[p + 1] << 8 | query[p + 2]);
            // The query's ID and question are echoed, since an answer with another ID or question
            // would be refused.
            cache::test::Message m{.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]),
                                   .flags = static_cast<std::uint16_t>(0x8180 | rcode),
                                   .questions = {{name, type}}};
            // A name and type without records still gets an answer, just an empty one; only `down`
            // makes an exchange fail.
            if (auto it = records.find({name, type}); it != records.end()) m.answer = it->second;
            co_return cache::test::build(m);
        };
    }
};

cache::test::Rr a(const char* text, std::uint32_t ttl = 300) {
    const auto b = ip::make_address_v4(text).to_bytes();
    return {.name = "@", .type = 1, .ttl = ttl, .rdata = Bytes(b.begin(), b.end())};
}
cache::test::Rr aaaa(const char* text, std::uint32_t ttl = 300) {
    const auto b = ip::make_address_v6(text).to_bytes();
    return {.name = "@", .type = 28, .ttl = ttl, .rdata = Bytes(b.begin(), b.end())};
}

// An error and an empty success both give an empty list, so tests that expect an error check
// error() instead.
std::vector<std::string> texts(const LookupResult& r) {
    std::vector<std::string> out;
    if (r) {
        for (const auto& x : *r) out.push_back(x.to_string());
    }
    return out;
}

// The empty slot means this lookup cannot be cancelled.
LookupResult lookup(asio::io_context& ctx, Bootstrap& b, std::string host) {
    return test::run_task(ctx, b.lookup(std::move(host), {}));
}

TEST(Bootstrap, HostsFileThenTheResolversBothFamiliesInterleavedAndKept) {
    Scripted resolver;
    resolver.records[{"dns.example", 1}] = {a("192.0.2.1"), a("192.0.2.2")};
    resolver.records[{"dns.example", 28}] = {aaaa("2001:db8::1")};
    // An empty list from `hosts` means the name is not pinned there, and the lookup goes on to the
    // resolvers.
    Bootstrap b{{.resolvers = {{"udp://192.0.2.53", resolver.exchange()}}, .hosts = [](std::string_view name) {
                     return name == "pinned.example" ? Addresses{ip::make_address("10.9.9.9")} : Addresses{};
                 }}};
    asio::io_context ctx;
    EXPECT_EQ(texts(lookup(ctx, b, "pinned.example")), std::vector<std::string>{"10.9.9.9"});
    EXPECT_EQ(resolver.exchanges, 0);
    const std::vector<std::string> want{"2001:db8::1", "192.0.2.1", "192.0.2.2"};
    // Capitals and a final dot make no difference: the next lookup, spelled plainly, is served
    // from what this one kept.
    EXPECT_EQ(texts(lookup(ctx, b, "DNS.example.")), want);
    EXPECT_EQ(resolver.exchanges, 2);
    EXPECT_EQ(texts(lookup(ctx, b, "dns.example")), want);
    EXPECT_EQ(resolver.exchanges, 2) << "kept for its TTL";
}

TEST(Bootstrap, CallersAtOnceShareOneExchangeAndACancelledOneLeavesAtOnce) {
    Scripted resolver;
    // There is no AAAA record, so that exchange answers empty; one family with addresses is enough
    // for success.
    resolver.records[{"dns.example", 1}] = {a("192.0.2.1")};
    // Long enough to keep the exchanges in flight across both polls below.
    resolver.delay = 100ms;
    Bootstrap b{{.resolvers = {{"udp://192.0.2.53", resolver.exchange()}}}};
    asio::io_context ctx;
    std::vector<LookupResult> got;
    asio::cancellation_signal cancel;
    for (int i = 0; i < 3; ++i) {
        // Only the third caller gets a slot connected to the signal.
        asio::co_spawn(ctx, b.lookup("dns.example", i == 2 ? cancel.slot() : asio::cancellation_slot{}),
                       [&](std::exception_ptr e, LookupResult r) {
                           // Rethrown out of poll() or run(), so an exception in a lookup fails
                           // the test.
                           if (e) std::rethrow_exception(e);
                           got.push_back(std::move(r));
                       });
    }
    // Starts all three and returns without waiting for the resolver's delay, so the cancellation
    // meets lookups that are still waiting.
    ctx.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    // Only the cancelled caller may be done now. Results are stored in order of completion, so it
    // is got[0] although it was started last.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error(), asio::error::operation_aborted);
    // Waits out the delay; cancelling one caller must not have ended the exchange the other two
    // share.
    ctx.run();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(texts(got[1]), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(texts(got[2]), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(resolver.exchanges, 2) << "one A and one AAAA for all three";
}

TEST(Bootstrap, TheNextResolverAfterAFailureButNotAfterAnAnswer) {
    Scripted down{.down = true};
    Scripted up;
    up.records[{"dns.example", 1}] = {a("192.0.2.7")};
    Scripted nx{.rcode = 3};
    asio::io_context ctx;
    Bootstrap b{{.resolvers = {{"udp://192.0.2.1", down.exchange()}, {"tls://192.0.2.2", up.exchange()}}}};
    EXPECT_EQ(texts(lookup(ctx, b, "dns.example")), std::vector<std::string>{"192.0.2.7"});

    Bootstrap no_name{{.resolvers = {{"udp://192.0.2.3", nx.exchange()}, {"udp://192.0.2.2", up.exchange()}}}};
    // `up` was already asked by the first Bootstrap, so its count is compared with this value and
    // not with zero.
    const int before = up.exchanges;
    EXPECT_EQ(lookup(ctx, no_name, "dns.example").error(), asio::error::host_not_found);
    EXPECT_EQ(up.exchanges, before) << "NXDOMAIN is an answer: nobody else is asked";

    Bootstrap unreachable{{.resolvers = {{"udp://192.0.2.1", down.exchange()}}}};
    test::log_capture::install("warn");
    // With no answer from any resolver the error is the temporary one, distinct from
    // host_not_found, which an NXDOMAIN gives.
    EXPECT_EQ(lookup(ctx, unreachable, "dns.example").error(), asio::error::host_not_found_try_again);
    EXPECT_EQ(test::log_capture::lines_with(
                  {"bootstrap lookup failed", "host=dns.example", "udp://192.0.2.1: Connection refused (os error 111)"})
                  .size(),
              1u)
        << test::log_capture::text();
}

TEST(Bootstrap, AFailedRefreshKeepsTheAddressesAndWarnsOncePerRun) {
    Scripted resolver;
    resolver.records[{"dns.example", 1}] = {a("192.0.2.1", 1)};
    // With a floor of 0 s the record's TTL of 1 s is not raised, so a refresh comes due within the
    // test.
    Bootstrap b{{.resolvers = {{"udp://192.0.2.53", resolver.exchange()}}, .min_ttl = 0s}};
    asio::io_context ctx;
    test::log_capture::install("warn");
    EXPECT_EQ(texts(lookup(ctx, b, "dns.example")), std::vector<std::string>{"192.0.2.1"});
    // Set only after the first lookup succeeded, so there are addresses to keep when the refresh
    // fails.
    resolver.down = true;
    // Due at once (a TTL of 1 s, at least 0 s): each lookup answers with
    // what is kept and refreshes behind it.
    std::this_thread::sleep_for(900ms);
    // Three lookups while the resolver is down, yet a single WARN is expected for the whole run of
    // failures.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts(lookup(ctx, b, "dns.example")), std::vector<std::string>{"192.0.2.1"});
        ctx.run();
    }
    EXPECT_EQ(test::log_capture::lines_with({"bootstrap lookup failed; keeping the addresses it had"}).size(), 1u)
        << test::log_capture::text();
}

TEST(Bootstrap, InterleavesFamiliesIPv6First) {
    const auto addresses = [](std::initializer_list<const char*> list) {
        Addresses out;
        for (const char* t : list) out.push_back(ip::make_address(t));
        return out;
    };
    const std::vector<std::string> want{"::1", "10.0.0.1", "::2", "10.0.0.2", "10.0.0.3"};
    std::vector<std::string> got;
    for (const auto& x : interleaved(addresses({"10.0.0.1", "10.0.0.2", "::1", "10.0.0.3", "::2"}))) {
        got.push_back(x.to_string());
    }
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelvane::bootstrap
