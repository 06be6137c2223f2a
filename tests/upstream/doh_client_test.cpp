// DohClient / UpstreamClient against the scripted upstream: the request we
// send, answers and error texts, the ring walk, redirects, credentials,
// proxies and connection reuse.
#include "../dns_client/fake_dns.hpp"
#include "fixture.hpp"

#include "core/base64.hpp"
#include "core/runtime.hpp"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <thread>

namespace zelvane::upstream::test {
namespace {

using zelvane::dns_client::test::FakeDns;
using zelvane::dns_client::test::make_answer;
using zelvane::dns_client::test::Received;
using zelvane::dns_client::test::Reply;

using upstream::ResolverEntry;
using namespace std::chrono_literals;

const Bytes k_query = zelvane::test::make_query(0x1234, "example.com");

// A loopback port with nothing listening: connections are refused at once.
std::uint16_t closed_port() {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
    return a.local_endpoint().port();
}

// A list built anew (a reload) keeps a plain DNS resolver that stays, and
// with it its open connection; one whose URL changed is asked afresh.
TEST_F(UpstreamTest, ARebuiltListKeepsTheConnectionsOfAStreamResolverThatStays) {
    FakeDns dns{ctx_, [](const Received& r) { return std::vector<Reply>{{make_answer(r.query, 7)}}; }};
    FakeDns other{ctx_, [](const Received& r) { return std::vector<Reply>{{make_answer(r.query, 8)}}; }};
    const std::string url = fmt::format("tcp://127.0.0.1:{}", dns.port());
    const DohClient first{{{"t", url}}};
    ASSERT_TRUE(run(first.forward_from(k_query, 0)));
    const DohClient again{{{"t", url}}, first.http(), {.previous = &first}};
    ASSERT_TRUE(run(again.forward_from(k_query, 0)));
    EXPECT_EQ(dns.accepted(), 1u) << "the resolver's connection was dropped across the rebuild";

    const DohClient moved{{{"t", fmt::format("tcp://127.0.0.1:{}", other.port())}}, first.http(), {.previous = &again}};
    ASSERT_TRUE(run(moved.forward_from(k_query, 0)));
    EXPECT_EQ(other.accepted(), 1u);
    EXPECT_EQ(dns.received().size(), 2u);
}

TEST_F(UpstreamTest, SendsExactlyThePostOfTheQuery) {
    UpstreamClient client{doh({{"a", up_.url()}})};
    auto r = forward(client, k_query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, zelvane::test::make_echo_answer(k_query));

    const auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/dns-query");
    EXPECT_EQ(reqs[0].body, text(k_query));
    std::vector<std::string> names;
    for (const auto& [n, v] : reqs[0].headers) names.push_back(n);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Host", "accept", "content-type"}));
    EXPECT_EQ(reqs[0].header("content-type"), "application/dns-message");
    EXPECT_EQ(reqs[0].header("accept"), "application/dns-message");
    EXPECT_EQ(reqs[0].header("host"), fmt::format("127.0.0.1:{}", up_.port()));
    EXPECT_EQ(reqs[0].header("content-length"), std::to_string(k_query.size()));
}

TEST_F(UpstreamTest, AnswersAndTheirLogEvents) {
    up_.set("/empty", {.status = 204, .body = ""});
    UpstreamClient client{doh({{"a", up_.url()}, {"e", up_.url("/empty")}})};

    auto full = forward(client, k_query);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 45u);
    EXPECT_EQ(
        lines_with({"DEBUG", "forwarding query to upstream", "resolver=a", fmt::format("url={}", up_.url())}).size(),
        1u);
    EXPECT_EQ(
        lines_with({"DEBUG zelvane::upstream::doh_client: received upstream response resolver=a bytes=45"}).size(), 1u);

    auto empty = forward(client, k_query);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(lines_with({"received upstream response resolver=e bytes=0"}).size(), 1u);
    EXPECT_TRUE(lines_with({"WARN"}).empty());
}

TEST_F(UpstreamTest, ErrorStatusWarnsAndFallsThrough) {
    struct Case {
        unsigned status;
        std::string shown;
    };
    for (const Case& c : {Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"},
                          Case{599, "599 <unknown status code>"}, Case{304, "304 Not Modified"}}) {
        SCOPED_TRACE(c.status);
        SetUp();
        up_.set("/bad", {.status = c.status, .body = "nope"});
        UpstreamClient client{doh({{"bad", up_.url("/bad")}, {"good", up_.url()}})};
        auto r = forward(client, k_query);
        ASSERT_TRUE(r);
        EXPECT_EQ(lines_with({" WARN zelvane::upstream::doh_client: upstream returned error status resolver=bad "
                              "status=" +
                              c.shown})
                      .size(),
                  1u);
        EXPECT_EQ(lines_with({"resolver failed, trying next resolver=bad error=upstream bad returned status " +
                              std::to_string(c.status)})
                      .size(),
                  1u);
    }
}

TEST_F(UpstreamTest, RingOrderWithADeadFirstResolver) {
    const std::string dead = fmt::format("http://127.0.0.1:{}/a", closed_port());
    UpstreamClient client{doh({{"A", dead}, {"B", up_.url("/b")}, {"C", up_.url("/c")}})};
    std::vector<std::string> answered_by;
    for (int i = 0; i < 4; ++i) {
        up_.clear_requests();
        ASSERT_TRUE(forward(client, k_query));
        ASSERT_EQ(up_.request_count(), 1u);
        answered_by.push_back(up_.requests()[0].target);
    }
    EXPECT_EQ(answered_by, (std::vector<std::string>{"/b", "/b", "/c", "/b"}));
    EXPECT_EQ(lines_with({"resolver failed, trying next resolver=A error=HTTP error from upstream A: error "
                          "sending request for url (" +
                          dead + ")"})
                  .size(),
              2u);
    EXPECT_EQ(client.counter(), 4u);
}

TEST_F(UpstreamTest, EveryResolverFailingReturnsTheLastError) {
    up_.set("/x", {.status = 503});
    up_.set("/y", {.status = 500});
    const DohClient base = doh({{"x", up_.url("/x")}, {"y", up_.url("/y")}});
    UpstreamClient client{base};
    auto r = forward(client, k_query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Failure::Code::Status);
    EXPECT_EQ(r.error().message(), "upstream y returned status 500");
    // "trying next" only while a resolver is left to try.
    EXPECT_EQ(lines_with({"resolver failed, trying next"}).size(), 1u);
    EXPECT_EQ(lines_with({"resolver failed, trying next resolver=x error=upstream x returned status 503"}).size(), 1u);
    EXPECT_EQ(lines_with({" WARN zelvane::upstream::doh_client: resolver failed resolver=y error=upstream y returned "
                          "status 500"})
                  .size(),
              1u);

    // The start index wraps like the counter: 2^64-1 is odd, so y goes first.
    up_.clear_requests();
    auto wrapped = run(base.forward_from(k_query, std::numeric_limits<std::uint64_t>::max()));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "upstream x returned status 503");
    const auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/y");
    EXPECT_EQ(reqs[1].target, "/x");

    // With three resolvers, start + i itself would wrap back onto the first
    // one tried; the walk still visits each resolver exactly once.
    up_.set("/z", {.status = 502});
    const DohClient three = doh({{"x", up_.url("/x")}, {"y", up_.url("/y")}, {"z", up_.url("/z")}});
    up_.clear_requests();
    ASSERT_FALSE(run(three.forward_from(k_query, std::numeric_limits<std::uint64_t>::max())));
    std::vector<std::string> targets;
    for (const auto& req : up_.requests()) targets.push_back(req.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/x", "/y", "/z"}));
}

TEST_F(UpstreamTest, ClientsFromOneDohClientHaveTheirOwnCounters) {
    const DohClient base = doh({{"A", up_.url("/a")}, {"B", up_.url("/b")}});
    UpstreamClient dns{base};
    UpstreamClient doh_side{base};
    const UpstreamClient dns_copy = dns;
    EXPECT_EQ(dns.doh().http(), doh_side.doh().http());

    ASSERT_TRUE(forward(dns, k_query));
    ASSERT_TRUE(forward(dns_copy, k_query));
    ASSERT_TRUE(forward(doh_side, k_query));
    EXPECT_EQ(dns.counter(), 2u);
    EXPECT_EQ(doh_side.counter(), 1u);
    const auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/a");
    EXPECT_EQ(reqs[1].target, "/b");
    EXPECT_EQ(reqs[2].target, "/a");   // the other side starts at the first resolver
    EXPECT_EQ(up_.connections(), 1u);  // and shares the pool
}

TEST_F(UpstreamTest, EmptyListFailsAtOnceButCounts) {
    UpstreamClient client{doh({})};
    for (int i = 0; i < 2; ++i) {
        auto r = forward(client, k_query);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Failure::Code::NoResolvers);
        EXPECT_EQ(r.error().message(), "no resolvers configured");
    }
    EXPECT_EQ(client.counter(), 2u);
    EXPECT_EQ(up_.connections(), 0u);
    EXPECT_TRUE(lines_with({"zelvane::upstream"}).empty());
}

TEST_F(UpstreamTest, UnusableUrlsFailBeforeAnyConnection) {
    const std::string refused = fmt::format("http://127.0.0.1:{}/dns-query", closed_port());
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"dns.example/dns-query", "builder error"},
        {"", "builder error"},
        {"localhost:8053/dns-query", "builder error for url (localhost:8053/dns-query)"},
        {"http:///dns-query", "builder error for url (http:///dns-query)"},
        {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
        {refused, "error sending request for url (" + refused + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UpstreamClient client{doh({{"a", c.url}})};
        auto r = forward(client, k_query);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().resolver, "a");
        EXPECT_EQ(r.error().message(), "HTTP error from upstream a: " + c.error);
    }
    EXPECT_EQ(up_.connections(), 0u);
}

TEST_F(UpstreamTest, TimeoutsAndEarlyCloses) {
    up_.set("/silent", {.silent = true});
    up_.set("/close", {.close_without_answer = true});
    up_.set("/stall", {.body = std::string(64, 'x'), .delay_mid_body = 2s});
    up_.set("/late", {.delay_head = 100ms});
    HttpClientOptions quick;
    quick.total_timeout = 300ms;
    struct Case {
        std::string path;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {"/silent", "error sending request for url (" + up_.url("/silent") + ")"},
        {"/close", "error sending request for url (" + up_.url("/close") + ")"},
        {"/stall", "error decoding response body"},
        {"/late", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        UpstreamClient client{doh({{"a", up_.url(c.path)}}, quick)};
        const auto start = std::chrono::steady_clock::now();
        auto r = forward(client, k_query);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "HTTP error from upstream a: " + c.error);
        }
        EXPECT_LT(took, 1s);
    }
}

// A listener whose accept queue is full drops further SYNs, so the connect
// hangs: the connect timeout, not the total timeout, ends the attempt.
TEST_F(UpstreamTest, ConnectTimeoutBoundsTheHandshake) {
    asio::ip::tcp::acceptor full{ctx_, {asio::ip::make_address("127.0.0.1"), 0}};
    full.listen(0);
    std::vector<int> fillers;  // raw non-blocking connects: Asio's own would wait for them
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(full.local_endpoint().port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        [[maybe_unused]] int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    HttpClientOptions options;
    options.connect_timeout = 200ms;
    options.total_timeout = 3s;
    const std::string url = fmt::format("http://127.0.0.1:{}/dns-query", full.local_endpoint().port());
    UpstreamClient client{doh({{"a", url}}, options)};
    const auto start = std::chrono::steady_clock::now();
    auto r = forward(client, k_query);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP error from upstream a: error sending request for url (" + url + ")");
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
    for (int fd : fillers) ::close(fd);
}

// Redirects: followed with the method kept (307) or turned into GET (303);
// bounded by the client's redirect limit, which the query's request budget
// leaves whole (it counts resends, not redirect hops), and each failure gives
// its cause in the DEBUG event.
TEST_F(UpstreamTest, RedirectsAreFollowedWithinTheLimits) {
    for (int i = 0; i <= 10; ++i) {
        up_.set(fmt::format("/c{}", i),
                {.status = 307, .location = i == 10 ? "/dns-query" : fmt::format("/c{}", i + 1)});
    }
    up_.set("/loop", {.status = 302, .location = "/loop"});
    up_.set("/ftp", {.status = 307, .location = "ftp://127.0.0.1/dns-query"});
    up_.set("/see", {.status = 303, .location = up_.url("/got")});
    up_.set("/got", {.body = "via get"});

    // Without a request budget, ten 307s in a row: the method and body
    // survive every hop; an eleventh is one too many. Of the requests, the
    // budget counts the first alone.
    auto client = http();
    const auto chain_url = client->prepare(up_.url("/c1"));
    const auto loop_url = client->prepare(up_.url("/loop"));
    ASSERT_TRUE(chain_url && loop_url);
    auto chain = run(client->post(*chain_url, k_query, "application/dns-message", "application/dns-message"));
    ASSERT_TRUE(chain) << chain.error().message();
    EXPECT_EQ(chain->requests, 1u);
    auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 11u);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().body, text(k_query));
    up_.clear_requests();
    auto loop = run(client->post(*loop_url, k_query, "application/dns-message", "application/dns-message"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message(), "error following redirect for url (" + up_.url("/loop") + ")");
    EXPECT_EQ(loop.error().cause, "too many redirects (10)");
    EXPECT_EQ(loop.error().requests, 1u);
    EXPECT_EQ(up_.request_count(), 11u);

    // Through the DoH client, within each query's request budget, and the
    // limit as set.
    struct Case {
        const char* name;
        std::string path;
        unsigned max_redirects;
        std::string cause;  // empty: answered
        std::string at;     // the URL whose redirect failed
        std::size_t requests;
    };
    const Case cases[] = {
        {"ten in a row, answered", "/c1", 10, "", "", 11},
        {"eleven in a row", "/c0", 10, "too many redirects (10)", "/c10", 11},
        {"loop, a lower redirect limit", "/loop", 2, "too many redirects (2)", "/loop", 3},
        {"location that is not http", "/ftp", 10,
         "redirect location cannot be used: builder error for url (ftp://127.0.0.1/dns-query)", "/ftp", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture::clear();
        up_.clear_requests();
        HttpClientOptions options;
        options.max_redirects = c.max_redirects;
        auto limited = doh({{"r", up_.url(c.path)}}, options);
        auto r = run(limited.forward_from(k_query, 0));
        EXPECT_EQ(up_.request_count(), c.requests);
        if (c.cause.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, zelvane::test::make_echo_answer(k_query));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "HTTP error from upstream r: error following redirect for url (" + up_.url(c.at) + ")");
        EXPECT_EQ(lines_with({"upstream exchange failed resolver=r", "cause=" + c.cause}).size(), 1u);
    }

    // 303 turns the POST into a GET without body or content type.
    up_.clear_requests();
    auto see_client = doh({{"see", up_.url("/see")}});
    auto see = run(see_client.forward_from(k_query, 0));
    ASSERT_TRUE(see);
    EXPECT_EQ(text(*see), "via get");
    reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_FALSE(reqs[1].header("content-type"));
    EXPECT_FALSE(reqs[1].header("content-length"));
    EXPECT_EQ(reqs[1].header("accept"), "application/dns-message");
}

// The exchange's total timeout covers every hop of its redirects: a chain
// of slow hops is cut where the time runs out, not hop by hop.
TEST_F(UpstreamTest, RedirectsAreFollowedWithinTheExchangeDeadline) {
    for (int i = 1; i <= 10; ++i) {
        up_.set(fmt::format("/slow{}", i),
                {.status = 307, .body = "", .delay_head = 150ms, .location = fmt::format("/slow{}", i + 1)});
    }
    HttpClientOptions quick;
    quick.total_timeout = 400ms;
    auto client = http(quick);
    const auto url = client->prepare(up_.url("/slow1"));
    ASSERT_TRUE(url);
    const auto began = std::chrono::steady_clock::now();
    auto r = run(client->post(*url, k_query, "application/dns-message", "application/dns-message"));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "error sending request for url (" + up_.url("/slow3") + ")");
    EXPECT_EQ(r.error().cause, "timed out after 400 ms");
    EXPECT_EQ(up_.request_count(), 3u);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1000ms);
}

TEST_F(UpstreamTest, UserInformationBecomesBasicAuthorization) {
    const auto port = up_.port();
    up_.set("/away", {.status = 302, .location = fmt::format("http://localhost:{}/dns-query", port)});
    const std::string with_auth = fmt::format("http://jane%2Ddoe:p%40ss@127.0.0.1:{}/dns-query", port);
    auto client = doh({{"a", with_auth}, {"b", fmt::format("http://jane:pw@127.0.0.1:{}/away", port)}});

    auto r = run(client.query_resolver(client.resolvers()[0], k_query));
    ASSERT_TRUE(r);
    auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/dns-query");
    EXPECT_EQ(reqs[0].header("authorization"), "Basic " + base64::encode("jane-doe:p@ss"));
    const auto debug = lines_with({"forwarding query to upstream"});
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find(fmt::format("url=http://127.0.0.1:{}/dns-query", port)), std::string::npos);
    EXPECT_EQ(debug[0].find("jane"), std::string::npos);

    // A redirect to another host does not take the credentials along.
    up_.clear_requests();
    ASSERT_TRUE(run(client.query_resolver(client.resolvers()[1], k_query)));
    reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].header("authorization"));
    EXPECT_FALSE(reqs[1].header("authorization"));
}

TEST_F(UpstreamTest, ConnectionsAreReused) {
    UpstreamClient client{doh({{"a", up_.url()}})};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(forward(client, k_query));
    EXPECT_EQ(up_.connections(), 1u);

    // A pooled connection the server closed meanwhile: the request goes again
    // on a fresh one, invisibly.
    zelvane::test::ScriptedUpstream closing;
    closing.set_default({.close_after = true});
    UpstreamClient c2{doh({{"b", closing.url()}})};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(forward(c2, k_query)) << i;
    EXPECT_EQ(closing.request_count(), 3u);
    EXPECT_EQ(closing.connections(), 3u);
}

TEST_F(UpstreamTest, ConcurrentForwardsGetTheirOwnAnswers) {
    up_.set("/slowish", {.delay_head = 20ms});
    UpstreamClient client{doh({{"a", up_.url("/slowish")}, {"b", up_.url()}})};
    constexpr int k_n = 32;
    std::vector<std::optional<ForwardResult>> results(k_n);
    std::vector<Bytes> queries;
    for (int i = 0; i < k_n; ++i)
        queries.push_back(zelvane::test::make_query(static_cast<std::uint16_t>(i), "example.com"));
    for (int i = 0; i < k_n; ++i) {
        asio::co_spawn(ctx_, client.forward(queries[static_cast<std::size_t>(i)]),
                       [&results, i](std::exception_ptr e, ForwardResult r) {
                           if (e) std::rethrow_exception(e);
                           results[static_cast<std::size_t>(i)].emplace(std::move(r));
                       });
    }
    ctx_.restart();
    while (std::any_of(results.begin(), results.end(), [](const auto& r) { return !r; })) ctx_.run_one();
    for (int i = 0; i < k_n; ++i) {
        const auto& r = results[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, zelvane::test::make_echo_answer(queries[static_cast<std::size_t>(i)]));
    }
    EXPECT_LE(up_.connections(), static_cast<std::size_t>(k_n));
}

asio::awaitable<void> forward_rounds(const UpstreamClient& client, const Bytes& query, std::size_t rounds,
                                     std::size_t& good, std::atomic<std::size_t>& done) {
    for (std::size_t r = 0; r < rounds; ++r) {
        auto a = co_await client.forward(query);
        if (a && *a == zelvane::test::make_echo_answer(query)) ++good;
    }
    done.fetch_add(1);
}

// The service's shape: forwards on several workers at once, each worker on
// its own pool shard. Under TSan this is the check that shards stay apart.
TEST_F(UpstreamTest, ForwardsOnEveryWorkerAtOnce) {
    constexpr std::size_t k_workers = 4, k_per_worker = 16, k_rounds = 5;
    constexpr std::size_t k_n = k_workers * k_per_worker;
    Runtime rt{k_workers};
    {
        const UpstreamClient client{DohClient{{{"a", up_.url()}}, *HttpClient::build({}, ProxyConfig{})}};
        std::vector<Bytes> queries;
        for (std::size_t i = 0; i < k_n; ++i)
            queries.push_back(zelvane::test::make_query(static_cast<std::uint16_t>(i), "a.test"));
        std::vector<std::size_t> good(k_n, 0);
        std::atomic<std::size_t> done{0};
        for (std::size_t i = 0; i < k_n; ++i) {
            asio::co_spawn(rt.worker(i % k_workers), forward_rounds(client, queries[i], k_rounds, good[i], done),
                           asio::detached);
        }
        while (done.load() < k_n) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(std::count(good.begin(), good.end(), k_rounds), static_cast<std::ptrdiff_t>(k_n));
        EXPECT_EQ(client.counter(), k_n * k_rounds);
        EXPECT_LE(client.doh().http()->connections_opened(), k_n);
        // The pool goes only once no worker runs its idle connections' waits.
        rt.stop();
    }
}

// Proxies, as the environment gives them. The scripted upstream doubles as
// the proxy: it sees the absolute-form target.
TEST_F(UpstreamTest, ProxyFromTheEnvironment) {
    zelvane::test::ScriptedUpstream proxy;
    const std::string direct_url = up_.url();
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        bool via_proxy;
        std::optional<std::string> proxy_auth;
    };
    const std::string p = fmt::format("127.0.0.1:{}", proxy.port());
    const Case cases[] = {
        {{{"HTTP_PROXY", "http://" + p}}, true, std::nullopt},
        {{{"http_proxy", p}}, true, std::nullopt},
        {{{"ALL_PROXY", "http://u:s%3Ar@" + p}}, true, "Basic " + base64::encode("u:s:r")},
        {{{"HTTP_PROXY", "http://" + p}, {"REQUEST_METHOD", "GET"}}, false, std::nullopt},
        {{{"HTTP_PROXY", "http://" + p}, {"NO_PROXY", "example.org, 127.0.0.0/8"}}, false, std::nullopt},
        {{{"HTTP_PROXY", "http://" + p}, {"NO_PROXY", ""}, {"no_proxy", "*"}}, true, std::nullopt},
        {{{"HTTPS_PROXY", "http://" + p}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.front().first + std::string{"="} + c.env.front().second);
        const auto getenv = [&c](const char* name) -> std::optional<std::string> {
            for (const auto& [k, v] : c.env) {
                if (std::string_view{k} == name) return v;
            }
            return std::nullopt;
        };
        proxy.clear_requests();
        up_.clear_requests();
        DohClient client{{{"a", direct_url}}, http({}, ProxyConfig::from_env(getenv))};
        ASSERT_TRUE(run(client.forward_from(k_query, 0)));
        const auto& seen = c.via_proxy ? proxy : up_;
        EXPECT_EQ((c.via_proxy ? up_ : proxy).request_count(), 0u);
        const auto reqs = seen.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, c.via_proxy ? direct_url : "/dns-query");
        EXPECT_EQ(reqs[0].header("host"), fmt::format("127.0.0.1:{}", up_.port()));
        EXPECT_EQ(reqs[0].header("proxy-authorization"), c.proxy_auth);
    }
}

TEST_F(UpstreamTest, ProcessEnvironmentProxyAndUnspeakableSchemes) {
    zelvane::test::ScriptedUpstream proxy;
    ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
    {
        DohClient client{{{"a", up_.url()}}};
        ASSERT_TRUE(run(client.forward_from(k_query, 0)));
        EXPECT_EQ(proxy.request_count(), 1u);
        EXPECT_EQ(up_.request_count(), 0u);
    }
    ::setenv("HTTP_PROXY", "socks5://127.0.0.1:1", 1);
    {
        DohClient client{{{"a", up_.url()}}};
        auto r = run(client.forward_from(k_query, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "HTTP error from upstream a: error sending request for url (" + up_.url() + ")");
    }
    ::unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace zelvane::upstream::test
