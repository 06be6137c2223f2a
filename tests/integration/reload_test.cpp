// SIGHUP through the real binary: the configuration read again and applied
// in place (resolvers, the allow list, the cache kept) while connections stay
// open; a file that does not load leaves everything as it runs; what takes a
// restart is named and keeps running as it was.
#include "../http/raw_client.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// A TCP connection to the DNS listener kept open across the reload.
class DnsConnection {
public:
    // A failed connect is not reported here: connected_ stays false and ask() then gives nullopt,
    // so the test sees it at its first query.
    explicit DnsConnection(std::uint16_t port) : fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
        const sockaddr_in to = loopback(port);
        // Bounds each recv on this socket to 5 s, so a reply that does not come ends as a failed
        // read instead of hanging the test.
        timeval timeout{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~DnsConnection() { ::close(fd_); }
    DnsConnection(const DnsConnection&) = delete;
    DnsConnection& operator=(const DnsConnection&) = delete;

    // One exchange in DNS over TCP framing: two length bytes, high byte first, before the message
    // both ways. It blocks until the reply is in, so one query at a time is under way. nullopt
    // stands for a failed connect, send or read.
    std::optional<Bytes> ask(const Bytes& query) {
        if (!connected_) return std::nullopt;
        // A 300-byte query gets the prefix 1, 44 (300 = 1 * 256 + 44); the size has to fit 16
        // bits.
        Bytes framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
        framed.insert(framed.end(), query.begin(), query.end());
        // MSG_NOSIGNAL turns a connection the service has closed into an error return; without it
        // SIGPIPE would end the whole test process.
        if (::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
            return std::nullopt;
        }
        std::uint8_t prefix[2];
        if (!read_exactly(prefix, 2)) return std::nullopt;
        // The prefix 1, 44 gives back 300. Parentheses make this a size; braces would make it a
        // single element.
        Bytes reply((std::size_t{prefix[0]} << 8) | prefix[1]);
        if (!read_exactly(reply.data(), reply.size())) return std::nullopt;
        return reply;
    }

private:
    // TCP keeps no message borders, so a recv may bring less than asked for: the loop moves on by
    // what came until n bytes are in. 0 (closed by the peer) and -1 (error or the 5 s timeout)
    // both end it with false.
    bool read_exactly(std::uint8_t* at, std::size_t n) {
        while (n > 0) {
            const auto got = ::recv(fd_, at, n, 0);
            if (got <= 0) return false;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_;
    bool connected_ = false;
};

// Each test builds its configuration text from its own upstreams, starts the service on it, then
// reloads with changed text. The three ports are picked once per fixture, so the listen addresses
// stay equal across reloads and the tests see just the change they make.
class Reload : public ::testing::Test {
protected:
    // `extra` lands behind the [metrics] table, so it has to open a table of its own; bare keys
    // would become metrics settings.
    std::string config(const std::string& resolver_url, const std::string& extra = {}) const {
        return make_config("127.0.0.1:" + std::to_string(http_port_), "127.0.0.1:" + std::to_string(dns_port_),
                           {{"r", resolver_url}}) +
               "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" + extra;
    }
    // Both lines awaited here are logged at INFO, so this works only with a log filter that lets
    // INFO through.
    void start(const std::string& text) {
        service_ = std::make_unique<ServiceProcess>(text);
        ASSERT_TRUE(service_->wait_for("UDP DNS listener started")) << service_->output();
        ASSERT_TRUE(service_->wait_for(" zelvane: listening addr=")) << service_->output();
    }
    // Rewrites the file and signals; true once `line` came once more than
    // before (the outcome of this reload, not of an earlier one).
    bool reload(const std::string& text, const std::string& line) {
        // Counted before the signal: a quick reload could otherwise log its line before the count,
        // and the loop would wait in vain for one more.
        const std::size_t before = occurrences(line);
        // The new text has to be in the file before SIGHUP, since the signal is what makes the
        // service read it.
        service_->rewrite_config(text);
        service_->signal(SIGHUP);
        for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (occurrences(line) > before) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Searches one snapshot of the output, so the positions stay valid while the service goes on
    // logging.
    std::size_t occurrences(const std::string& text) const {
        const std::string out = service_->output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    // An empty string stands for any failed scrape. A check that a series is absent would pass on
    // it, so pair such a check with one for a series that must be there.
    std::string scrape() const {
        RawClient client{metrics_port_};
        client.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto res = client.read_response();
        return res && res->status == 200 ? res->body : std::string{};
    }

    const std::uint16_t dns_port_ = free_port();
    const std::uint16_t http_port_ = free_port();
    const std::uint16_t metrics_port_ = free_port();
    // Made late, as the configuration needs the upstreams' URLs. Being a fixture member, it
    // outlives the upstreams, which are locals of the test bodies.
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Reload, NewResolversTakeTheNextQueryOfAConnectionThatStaysOpen) {
    ScriptedUpstream first;
    ScriptedUpstream second;
    start(config(first.url()));
    DnsConnection connection{dns_port_};
    // A full exchange before the reload shows that the service has taken the connection, not
    // merely that the kernel completed the connect.
    ASSERT_TRUE(connection.ask(make_query(1, "before.example")));
    EXPECT_EQ(first.request_count(), 1u);

    ASSERT_TRUE(reload(config(second.url()), " INFO zelvane: configuration reloaded path=")) << service_->output();
    // The newline closes the list of changes: anything named after the resolvers would make this
    // fail.
    EXPECT_TRUE(service_->wait_for("changes=resolvers\n")) << service_->output();
    const auto answer = connection.ask(make_query(2, "after.example"));
    ASSERT_TRUE(answer) << service_->output();
    // The first two bytes are the message ID, high byte first: 0, 2 is the second query's, so this
    // is not a late reply to the first.
    EXPECT_EQ((*answer)[0], 0);
    EXPECT_EQ((*answer)[1], 2);
    // With the cache off each query costs one upstream request, so the counts tell which resolver
    // served it: still 1 at the old one, the new query at the other.
    EXPECT_EQ(first.request_count(), 1u);
    EXPECT_EQ(second.request_count(), 1u);
    EXPECT_TRUE(udp_query(dns_port_, make_query(3, "udp.example")));
    EXPECT_EQ(second.request_count(), 2u);

    const std::string metrics = scrape();
    EXPECT_NE(metrics.find("zelvane_config_reloads_total{result=\"ok\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("zelvane_config_last_reload_successful 1\n"), std::string::npos) << metrics;
}

// The series follow the names: one a reload removes is no longer written,
// and comes back with its counts when a later reload brings the name back.
TEST_F(Reload, ResolverSeriesFollowTheirNames) {
    ScriptedUpstream upstream;
    // Like config(), but with the resolver's name free to choose, since the name is what this test
    // changes.
    const auto with = [&](const std::string& name) {
        return make_config("127.0.0.1:" + std::to_string(http_port_), "127.0.0.1:" + std::to_string(dns_port_),
                           {{name, upstream.url()}}) +
               "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n";
    };
    // Stops right before the value; callers add the count and a newline, so that 1 does not also
    // match 10.
    const auto answered = [](const std::string& name) {
        return "zelvane_upstream_exchanges_total{resolver=\"" + name + "\",outcome=\"answered\"} ";
    };
    start(with("kept"));
    ASSERT_TRUE(udp_query(dns_port_, make_query(1, "one.example")));
    const std::string started = scrape();
    ASSERT_NE(started.find(answered("kept") + "1\n"), std::string::npos) << started;

    ASSERT_TRUE(reload(with("other"), " INFO zelvane: configuration reloaded path=")) << service_->output();
    ASSERT_TRUE(udp_query(dns_port_, make_query(2, "two.example")));
    std::string metrics = scrape();
    // Looks for the label alone, so a leftover series of any metric with this resolver would be
    // found.
    EXPECT_EQ(metrics.find("resolver=\"kept\""), std::string::npos) << metrics;
    EXPECT_NE(metrics.find(answered("other") + "1\n"), std::string::npos) << metrics;

    ASSERT_TRUE(reload(with("kept"), " INFO zelvane: configuration reloaded path=")) << service_->output();
    ASSERT_TRUE(udp_query(dns_port_, make_query(3, "three.example")));
    metrics = scrape();
    // 2 is one exchange before the first reload plus one after the second: the count outlived the
    // time the name was away.
    EXPECT_NE(metrics.find(answered("kept") + "2\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("resolver=\"other\""), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("zelvane_config_reloads_total{result=\"ok\"} 2\n"), std::string::npos) << metrics;
}

// 11 is the length of "round-robin". The text must contain it: with no match, replace() gets npos
// and throws.
std::string strategy(std::string text, const std::string& name) {
    return text.replace(text.find("round-robin"), 11, name);
}

TEST_F(Reload, AFileThatDoesNotLoadOrCheckChangesNothing) {
    ScriptedUpstream upstream;
    ScriptedUpstream unused;
    start(config(upstream.url()));
    // The cases fail at different points: text that does not parse, a strategy name that is
    // unknown, a route whose zone is invalid. The last two name the unused upstream, so a
    // half-applied reload would show as requests there.
    const struct {
        const char* what;
        std::string text;
        std::string logged;
    } cases[] = {
        {"not TOML", "[upstream\n", "error=failed to load config from "},
        {"a bad strategy", strategy(config(unused.url()), "fastest"), "error=unknown upstream strategy"},
        {"a route that does not check",
         config(unused.url(), "[[route]]\nname = \"x\"\nzones = [\"a..b\"]\nanswer = \"nxdomain\"\n"),
         "error=invalid zone \"a..b\""},
    };
    // The failed-reload counter adds up over the cases of this one process, so the expected value
    // goes 1, 2, 3.
    int failures = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(reload(c.text, " ERROR zelvane: configuration reload failed path="))
            << c.what << service_->output();
        ++failures;
        EXPECT_TRUE(service_->wait_for(c.logged)) << c.what << service_->output();
        EXPECT_TRUE(service_->running());
        // Taken anew for each case: exactly one more request shows that the old resolver still
        // serves.
        const auto before = upstream.request_count();
        EXPECT_TRUE(udp_query(dns_port_, make_query(7, "still.example"))) << c.what;
        EXPECT_EQ(upstream.request_count(), before + 1) << c.what;
        EXPECT_EQ(unused.request_count(), 0u) << c.what;
        const std::string metrics = scrape();
        EXPECT_NE(metrics.find("zelvane_config_reloads_total{result=\"failed\"} " + std::to_string(failures) + "\n"),
                  std::string::npos)
            << metrics;
        EXPECT_NE(metrics.find("zelvane_config_last_reload_successful 0\n"), std::string::npos) << metrics;
    }
}

TEST_F(Reload, AListenAddressChangeIsNamedAndTheOldOneServes) {
    ScriptedUpstream upstream;
    start(config(upstream.url()));
    std::string moved = config(upstream.url());
    const std::string old_listen = "127.0.0.1:" + std::to_string(dns_port_);
    // Replaces address and port together; the IP alone would also match the other listeners.
    moved.replace(moved.find(old_listen), old_listen.size(), "127.0.0.1:" + std::to_string(free_port()));
    ASSERT_TRUE(reload(moved, " WARN zelvane: setting needs a restart key=dns.listen\n")) << service_->output();
    // The setting that needs a restart does not fail the reload: the success line is logged as
    // well.
    EXPECT_TRUE(service_->wait_for(" INFO zelvane: configuration reloaded path=")) << service_->output();
    EXPECT_TRUE(udp_query(dns_port_, make_query(4, "old.port.example"))) << service_->output();
}

TEST_F(Reload, TheCacheAndItsAnswersStayWhenTheReloadLeavesItAlone) {
    ScriptedUpstream upstream;
    ScriptedUpstream other;
    const std::string cached = "[cache]\nenabled = true\nmax_entries = 100\nmax_ttl_secs = 300\n";
    auto with_cache = [&](const std::string& url) {
        std::string text = config(url);
        // make_config turns the cache off; this section takes its place.
        text.replace(text.find("[cache]"), text.find("[metrics]") - text.find("[cache]"), cached);
        return text;
    };
    start(with_cache(upstream.url()));
    ASSERT_TRUE(udp_query(dns_port_, make_query(5, "kept.example")));
    ASSERT_EQ(upstream.request_count(), 1u);
    // The resolver changes too, so a query that missed the cache would be counted at `other`.
    ASSERT_TRUE(reload(with_cache(other.url()), " INFO zelvane: configuration reloaded path=")) << service_->output();
    // Same name under a new ID, so the answer has to be found by the question.
    const auto again = udp_query(dns_port_, make_query(6, "kept.example"));
    ASSERT_TRUE(again);
    EXPECT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(other.request_count(), 0u) << "answered from the cache kept across the reload";
}

// A new allow list holds from the next datagram and the next connection.
TEST_F(Reload, TheAllowListChangesInPlace) {
    ScriptedUpstream upstream;
    // Puts the key behind the first line of the text, so it belongs to the table open at that
    // point.
    const auto allowing = [&](const std::string& network) {
        std::string text = config(upstream.url());
        return text.insert(text.find("\n") + 1, "allow = [\"" + network + "\"]\n");
    };
    start(allowing("127.0.0.2/32"));
    // Being refused shows as no reply, so these checks wait out their whole timeout; 300 ms keeps
    // that short.
    EXPECT_FALSE(udp_query(dns_port_, make_query(1, "outside.example"), 300ms));
    EXPECT_FALSE(tcp_query(dns_port_, make_query(2, "outside.example"), 300ms));
    ASSERT_TRUE(reload(allowing("127.0.0.0/8"), " INFO zelvane: configuration reloaded path=")) << service_->output();
    EXPECT_TRUE(service_->wait_for("changes=allow list\n")) << service_->output();
    EXPECT_TRUE(udp_query(dns_port_, make_query(3, "inside.example")));
    EXPECT_TRUE(tcp_query(dns_port_, make_query(4, "inside.example")));
    // Narrowed again, to show that a reload also takes access away, not just grants it.
    ASSERT_TRUE(reload(allowing("127.0.0.2/32"), " INFO zelvane: configuration reloaded path=")) << service_->output();
    EXPECT_FALSE(udp_query(dns_port_, make_query(5, "outside.again.example"), 300ms));
}

// Lower cache limits keep the cache and drop only what they leave no room
// for: the least recently used answer goes, the other is still a hit.
TEST_F(Reload, LowerCacheLimitsDropOnlyTheLeastRecentlyUsed) {
    ScriptedUpstream upstream;
    const auto with_entries = [&](int n) {
        std::string text = config(upstream.url());
        // Must match the cache section of make_config to the letter; if it is not found, replace()
        // throws.
        const std::string off = "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
        return text.replace(text.find(off), off.size(),
                            "[cache]\nenabled = true\nmax_entries = " + std::to_string(n) + "\nmax_ttl_secs = 300\n");
    };
    start(with_entries(100));
    // The order matters: asked first, this answer is the least recently used once the limit falls
    // to 1.
    ASSERT_TRUE(udp_query(dns_port_, make_query(1, "older.example")));
    ASSERT_TRUE(udp_query(dns_port_, make_query(2, "newer.example")));
    ASSERT_EQ(upstream.request_count(), 2u);
    ASSERT_TRUE(reload(with_entries(1), " INFO zelvane: configuration reloaded path=")) << service_->output();
    EXPECT_TRUE(service_->wait_for("answer cache limits changed max_entries=1")) << service_->output();
    // The newer name is asked first: a miss on the older one would put that answer into the single
    // place and could push this one out.
    ASSERT_TRUE(udp_query(dns_port_, make_query(3, "newer.example")));
    EXPECT_EQ(upstream.request_count(), 2u) << "the newer answer was kept";
    ASSERT_TRUE(udp_query(dns_port_, make_query(4, "older.example")));
    EXPECT_EQ(upstream.request_count(), 3u) << "the older one made room";
}

// The file's log filter reloads with the rest (ZELVANE_LOG unset): queries
// logged at INFO only once a reload has let INFO through.
TEST_F(Reload, TheLogFilterOfTheFileReloads) {
    ScriptedUpstream upstream;
    // start() would wait for INFO lines that the "warn" filter holds back, so the process is made
    // directly.
    service_ = std::make_unique<ServiceProcess>(config(upstream.url(), "[log]\nfilter = \"warn\"\n"), std::nullopt);
    // Nothing at INFO says it listens: ask until it answers.
    bool answered = false;
    // At most 50 tries of 100 ms, so a service that never answers fails the test after about 5 s.
    for (int i = 0; i < 50 && !answered; ++i) {
        answered = udp_query(dns_port_, make_query(1, "quiet.example"), 100ms).has_value();
    }
    ASSERT_TRUE(answered) << service_->output();
    // The awaited line is itself at INFO, so its arrival shows that the new filter was in force
    // when it was logged.
    ASSERT_TRUE(
        reload(config(upstream.url(), "[log]\nfilter = \"info\"\n"), " INFO zelvane: configuration reloaded path="))
        << service_->output();
    EXPECT_TRUE(service_->wait_for("changes=log filter\n")) << service_->output();
    ASSERT_TRUE(udp_query(dns_port_, make_query(2, "loud.example")));
    EXPECT_TRUE(service_->wait_for("DNS query forwarded query=loud.example")) << service_->output();
    // Searches the whole output: the queries from before the reload must not turn up later either.
    EXPECT_EQ(service_->output().find("quiet.example"), std::string::npos) << service_->output();
}

// The cache outlives the routes: a reload that reorders them must not hand
// one route's kept answer to a client of another.
TEST_F(Reload, ReorderedRoutesKeepTheirOwnCachedAnswers) {
    ScriptedUpstream fallback;
    ScriptedUpstream for_two;
    ScriptedUpstream for_three;
    // A route that takes one client address and has a resolver of its own, so the request counts
    // tell which route answered.
    const auto route = [](const std::string& name, const std::string& client, const std::string& url) {
        return "[[route]]\nname = \"" + name + "\"\nclients = [\"" + client + "\"]\nresolvers = [{ name = \"" + name +
               "-r\", url = \"" + url + "\" }]\n";
    };
    const auto with = [&](const std::string& routes) {
        std::string text = config(fallback.url(), routes);
        const std::string off = "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
        return text.replace(text.find(off), off.size(),
                            "[cache]\nenabled = true\nmax_entries = 100\nmax_ttl_secs = 300\n");
    };
    const std::string two = route("two", "127.0.0.2", for_two.url());
    const std::string three = route("three", "127.0.0.3", for_three.url());
    start(with(two + three));
    ASSERT_TRUE(query_from(2, false, dns_port_, make_query(1, "same.example")));
    ASSERT_EQ(for_two.request_count(), 1u);
    // The routes swap places. If kept answers were tied to a route's position, route three, now
    // first, would be given the answer kept for route two.
    ASSERT_TRUE(reload(with(three + two), " INFO zelvane: configuration reloaded path=")) << service_->output();
    ASSERT_TRUE(query_from(3, false, dns_port_, make_query(2, "same.example")));
    EXPECT_EQ(for_three.request_count(), 1u) << "the other route's kept answer was served";
    ASSERT_TRUE(query_from(2, false, dns_port_, make_query(3, "same.example")));
    EXPECT_EQ(for_two.request_count(), 1u) << "its own kept answer, across the reload";
    // No query fell through to the default resolver, so both clients matched their routes
    // throughout.
    EXPECT_EQ(fallback.request_count(), 0u);
}

// Reloads back to back while UDP, TCP and DoH queries keep coming, each
// reload switching the resolvers: no query goes unanswered or gets a
// SERVFAIL, whichever configuration it met (under ThreadSanitizer too).
TEST_F(Reload, ReloadsUnderLoadLoseNoQuery) {
    ScriptedUpstream first;
    ScriptedUpstream second;
    start(config(first.url()));
    // Shared by the three client threads and the main thread, hence atomic. Each client finishes
    // the query it is on before it looks at `stop` again.
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::atomic<int> answered{0};
    // The low four bits of the fourth byte are the response code: 0x80 gives 0 and is good, 0x82
    // gives 2, SERVFAIL, and counts as lost. The size is checked first, so a short reply is lost
    // too.
    const auto good = [](const std::optional<Bytes>& reply) {
        return reply && reply->size() >= 4 && ((*reply)[3] & 0x0F) == 0;
    };
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
        for (std::uint16_t id = 1; !stop; ++id) {
            (good(udp_query(dns_port_, make_query(id, "udp.load.example"))) ? answered : lost)++;
        }
    });
    // One connection lasts through all the reloads. If a reload closed it, every later ask() would
    // fail and be counted as lost.
    clients.emplace_back([&] {
        DnsConnection connection{dns_port_};
        for (std::uint16_t id = 1; !stop; ++id)
            (good(connection.ask(make_query(id, "tcp.load.example"))) ? answered : lost)++;
    });
    // Also a single connection, for DoH: both the HTTP status and the DNS response code in the
    // body have to be good.
    clients.emplace_back([&] {
        RawClient client{http_port_};
        for (std::uint16_t id = 1; !stop; ++id) {
            client.send(post_request(make_query(id, "doh.load.example")));
            const auto res = client.read_response();
            (res && res->status == 200 && good(Bytes(res->body.begin(), res->body.end())) ? answered : lost)++;
        }
    });
    int reloads = 0;
    for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
        ++reloads;
        // Odd reloads go to the second upstream and even ones back to the first, so every reload
        // has a real change to apply.
        ASSERT_TRUE(reload(config(reloads % 2 == 1 ? second.url() : first.url()),
                           " INFO zelvane: configuration reloaded path="))
            << service_->output();
    }
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(lost.load(), 0);
    // Guards against passing on an idle service: 50 reloads, for example, call for at least 151
    // good answers.
    EXPECT_GT(answered.load(), 3 * reloads);
    // Both upstreams were asked, so the switches did reach the queries.
    EXPECT_GT(first.request_count(), 0u);
    EXPECT_GT(second.request_count(), 0u);
    EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace zelvane::test
