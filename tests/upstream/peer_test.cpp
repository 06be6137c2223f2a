// The client against HTTP servers that are not ours: Python's http.server
// (Content-Length, chunked, Connection: close) and, when installed, dnsdist's
// DoH front end, cleartext and over TLS.
#include "child_process.hpp"
#include "fixture.hpp"
#include "helpers.hpp"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvane::upstream::test {
namespace {

using namespace std::chrono_literals;

bool accepts(std::uint16_t port) {
    asio::io_context ctx;
    asio::ip::tcp::socket s{ctx};
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST_F(UpstreamTest, PythonHttpServerPeer) {
    // A pipe on its stdin: end of file there ends the peer.
    zelvane::test::ChildProcess py{
        {.argv = {"python3", ZELVANE_SOURCE_DIR "/tests/upstream/py_upstream.py"}, .stdin_pipe = true}};
    const std::string port = py.read_line();
    ASSERT_FALSE(port.empty());
    const std::string base = "http://127.0.0.1:" + port;
    auto client = doh({{"plain", base + "/dns-query"}, {"chunked", base + "/chunked"}, {"close", base + "/close"}});
    for (std::size_t r = 0; r < client.resolvers().size(); ++r) {
        for (std::uint16_t id = 1; id <= 3; ++id) {
            SCOPED_TRACE(client.resolvers()[r].name);
            const Bytes q = zelvane::test::make_query(id, "example.org");
            auto a = run(client.query_resolver(client.resolvers()[r], q));
            ASSERT_TRUE(a) << a.error().message();
            Bytes expected = q;
            expected[2] |= 0x80;
            EXPECT_EQ(*a, expected);
        }
    }
    // One pool key (one host:port): the first six share a connection; each
    // "Connection: close" answer ends the connection it came on.
    EXPECT_EQ(client.http()->connections_opened(), 3u);
}

// dnsdist's DoH front end, cleartext (HTTP/1.1) and over TLS (HTTP/2 by
// ALPN, with a certificate from the tests' CA): sequential and concurrent
// forwards, and the connections they took.
TEST_F(UpstreamTest, DnsdistDohPeer) {
    const char* dnsdist = "/usr/bin/dnsdist";
    if (!std::filesystem::exists(dnsdist)) GTEST_SKIP() << "dnsdist not installed";
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zelvane-dnsdist-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto leaf = zelvane::test::TestPki::get().leaf(zelvane::test::TestCert::Good);
    std::ofstream{dir / "cert.pem"} << leaf.cert_pem;
    std::ofstream{dir / "key.pem"} << leaf.key_pem;

    struct Case {
        const char* name;
        bool tls;
        std::uint64_t max_connections;  // after 5 sequential and 16 concurrent forwards
    };
    for (const Case& c : {Case{"cleartext", false, 16}, Case{"TLS", true, 1}}) {
        SCOPED_TRACE(c.name);
        const std::uint16_t doh_port = zelvane::test::free_port(), dns_port = zelvane::test::free_port();
        const std::string tls_args =
            c.tls ? fmt::format("'{}', '{}'", (dir / "cert.pem").string(), (dir / "key.pem").string()) : "nil, nil";
        {
            std::ofstream conf{dir / "dnsdist.conf"};
            conf << "setSecurityPollSuffix('')\n"
                 << fmt::format("setLocal('127.0.0.1:{}')\n", dns_port)
                 << fmt::format("addDOHLocal('127.0.0.1:{}', {}, '/dns-query')\n", doh_port, tls_args)
                 << "addAction(AllRule(), SpoofAction({'192.0.2.1'}, {ttl=60}))\n";
        }
        zelvane::test::ChildProcess dd{
            {.argv = {dnsdist, "--supervised", "--disable-syslog", "-C", (dir / "dnsdist.conf").string()},
             .stdin_pipe = true}};
        for (int i = 0; i < 100 && !accepts(doh_port); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(accepts(doh_port)) << "dnsdist did not start";

        HttpClientOptions options;
        options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
        const std::string url = fmt::format("{}://127.0.0.1:{}/dns-query", c.tls ? "https" : "http", doh_port);
        DohClient client{{{"dnsdist", url}}, http(options)};
        UpstreamClient up{client};
        const Bytes a_record{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};  // type, class, TTL, RDATA
        for (std::uint16_t id = 100; id < 105; ++id) {
            const Bytes q = zelvane::test::make_query(id, "example.com");
            auto a = forward(up, q);
            ASSERT_TRUE(a) << a.error().message();
            ASSERT_GE(a->size(), 12u + 17u + 16u);
            EXPECT_EQ((*a)[0] << 8 | (*a)[1], id);
            EXPECT_NE(std::search(a->begin(), a->end(), a_record.begin(), a_record.end()), a->end());
        }
        EXPECT_EQ(client.http()->connections_opened(), 1u);

        std::size_t answered = 0, left = 16;
        for (std::uint16_t id = 0; id < 16; ++id) {
            asio::co_spawn(
                ctx_,
                [&, id]() -> asio::awaitable<void> {
                    const Bytes q = zelvane::test::make_query(id, "example.net");
                    auto a = co_await up.forward(q);
                    if (a && a->size() >= 12 && ((*a)[0] << 8 | (*a)[1]) == id) ++answered;
                    --left;
                },
                asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
        EXPECT_EQ(answered, 16u);
        // Over HTTP/2 the concurrent forwards are streams on the one connection.
        EXPECT_LE(client.http()->connections_opened(), c.max_connections);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::upstream::test
