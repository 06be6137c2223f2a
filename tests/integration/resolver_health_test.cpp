// Resolver health in the real binary, through the UDP front: a resolver whose
// connect hangs is skipped once it has cost one connect timeout and is used
// again within one back-off of becoming reachable; with every resolver
// unreachable the SERVFAIL comes within a stub's timeout, then at once; a
// resolver that refuses the ". NS" probe with 403 while answering real
// queries comes back on the replay of a failed query.
// Slow resolvers and hedging: tests/upstream/health_walk_test.cpp.
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port on which connect hangs: a listener with backlog 0 whose
// accept queue is held full by connections never accepted, so Linux drops
// further SYNs and the client waits for its connect timeout.
class Blackhole {
public:
    Blackhole() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Fill the queue until a connect no longer completes.
        for (int k = 0; k < 4; ++k) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{s, POLLOUT, 0};
            if (::poll(&p, 1, 300) <= 0) {
                ::close(s);
                return;
            }
            fillers_.push_back(s);
        }
        ADD_FAILURE() << "could not fill the accept queue";
    }
    ~Blackhole() { close(); }
    Blackhole(const Blackhole&) = delete;
    Blackhole& operator=(const Blackhole&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }
    void close() {
        for (int s : fillers_) ::close(s);
        fillers_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

std::string health_config(std::uint16_t dns_port, const std::vector<std::pair<std::string, std::string>>& resolvers) {
    std::string text = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port), resolvers);
    const std::string strategy = "strategy = \"round-robin\"\n";
    text.replace(text.find(strategy), strategy.size(), strategy + "health = true\n");
    return text;
}

struct Reply {
    std::optional<Bytes> bytes;
    std::chrono::milliseconds took{0};
};

// One query over UDP, timed; the stub's 5 s timeout.
Reply timed_query(std::uint16_t port, std::uint16_t id) {
    const auto t0 = Clock::now();
    Reply r{udp_query(port, make_query(id, "health.example"), 5s)};
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    return r;
}

bool is_servfail(const Reply& r) { return r.bytes && r.bytes->size() >= 4 && ((*r.bytes)[3] & 0x0f) == 2; }

TEST(ResolverHealth, UnreachableResolverIsSkippedAndComesBackWithinABackoff) {
    auto hole = std::make_unique<Blackhole>();
    const std::uint16_t hole_port = hole->port();
    ScriptedUpstream healthy;
    const std::uint16_t dns_port = free_port();
    ServiceProcess service{health_config(dns_port, {{"unreachable", hole->url()}, {"healthy", healthy.url()}})};
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();

    // The first query starts at the unreachable resolver: one connect
    // timeout (3 s), then the healthy one answers.
    const Reply first = timed_query(dns_port, 1);
    ASSERT_TRUE(first.bytes && !is_servfail(first)) << service.output();
    EXPECT_GE(first.took, 2500ms);
    ASSERT_TRUE(
        service.wait_for(" WARN zelvane::upstream::doh_client: resolver marked down resolver=unreachable "
                         "cause=connect timed out after 3 s retry_in=",
                         1s))
        << service.output();

    // From now on no query waits for the connect timeout.
    for (std::uint16_t id = 2; id < 12; ++id) {
        const Reply r = timed_query(dns_port, id);
        ASSERT_TRUE(r.bytes && !is_servfail(r));
        EXPECT_LT(r.took, 1000ms) << "query " << id;
    }

    // Reachable again: the probe after the first back-off (at most 1 s after
    // the marking) brings it back; queries meanwhile start the probe.
    hole->close();
    ScriptedUpstream revived{ScriptedUpstreamOptions{.port = hole_port}};
    const auto reachable = Clock::now();
    bool back = false;
    for (std::uint16_t id = 100; id < 140 && !back; ++id) {
        EXPECT_TRUE(timed_query(dns_port, id).bytes);
        back = service.output().find(
                   "INFO zelvane::upstream::doh_client: resolver back up resolver=unreachable "
                   "down_for=") != std::string::npos;
        if (!back) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(back) << service.output();
    EXPECT_LT(Clock::now() - reachable, 3s);
    // Used again: half of the next queries start there.
    const std::size_t before = revived.request_count();
    for (std::uint16_t id = 200; id < 204; ++id) EXPECT_TRUE(timed_query(dns_port, id).bytes);
    EXPECT_GE(revived.request_count(), before + 2);
}

TEST(ResolverHealth, EveryResolverUnreachableServfailsWithinTheStubTimeoutThenAtOnce) {
    Blackhole a, b;
    const std::uint16_t dns_port = free_port();
    ServiceProcess service{health_config(dns_port, {{"a", a.url()}, {"b", b.url()}})};
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();

    // Before anything is known: queries spread over a second, each walking
    // into connect timeouts, still get their SERVFAIL before a stub gives up.
    std::vector<std::future<Reply>> early;
    for (std::uint16_t id = 1; id <= 10; ++id) {
        early.push_back(std::async(std::launch::async, timed_query, dns_port, id));
        std::this_thread::sleep_for(100ms);
    }
    for (auto& f : early) {
        const Reply r = f.get();
        ASSERT_TRUE(is_servfail(r)) << service.output();
        EXPECT_LT(r.took, 4800ms);
    }
    ASSERT_TRUE(service.wait_for("resolver marked down resolver=a", 1s)) << service.output();
    ASSERT_TRUE(service.wait_for("resolver marked down resolver=b", 1s)) << service.output();

    // Both down: the answer comes without an upstream exchange.
    for (std::uint16_t id = 20; id < 30; ++id) {
        const Reply r = timed_query(dns_port, id);
        ASSERT_TRUE(is_servfail(r)) << service.output();
        EXPECT_LT(r.took, 500ms) << "query " << id;
    }
    EXPECT_NE(service.output().find("upstream forward failed error=every resolver is down"), std::string::npos)
        << service.output();
}

// A DoH front that refuses ". IN NS" with 403 and answers every other
// question: marked down by an outage (503 to everything), it comes back once
// the outage ends, on the probe that replays a failed client query, and the
// refused probe is told at INFO.
TEST(ResolverHealth, ResolverRefusingTheNsProbeComesBack) {
    ScriptedUpstream picky;
    picky.set_default({.status = 503});
    const std::uint16_t dns_port = free_port();
    ServiceProcess service{health_config(dns_port, {{"picky", picky.url()}})};
    ASSERT_TRUE(service.wait_for("UDP DNS listener started")) << service.output();
    for (std::uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(is_servfail(timed_query(dns_port, id)));
    ASSERT_TRUE(service.wait_for("resolver marked down resolver=picky cause=status 503 Service Unavailable", 2s))
        << service.output();

    picky.set_default({.status_of = [](ByteView q) {
        const bool root_ns = q.size() >= 17 && q[12] == 0 && q[13] == 0 && q[14] == 2;
        return root_ns ? 403u : 200u;
    }});
    const auto end = Clock::now() + 8s;
    bool back = false;
    for (std::uint16_t id = 10; !back && Clock::now() < end; ++id) {
        EXPECT_TRUE(timed_query(dns_port, id).bytes);
        back = service.output().find("INFO zelvane::upstream::doh_client: resolver back up resolver=picky down_for=") !=
               std::string::npos;
        if (!back) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(back) << service.output();
    EXPECT_TRUE(
        service.wait_for("INFO zelvane::upstream::doh_client: resolver still down resolver=picky "
                         "cause=status 403 Forbidden next_probe_in=",
                         1s))
        << service.output();
    const Reply answered = timed_query(dns_port, 500);
    ASSERT_TRUE(answered.bytes && !is_servfail(answered)) << service.output();
}

}  // namespace
}  // namespace zelvane::test
