// The HTTP/2 server on the plain port (h2c with prior knowledge): real
// clients (curl, nghttp, h2load), the limits and deadlines, and hostile
// clients that must leave the server alive, bounded and serving others.
#include "http/h2_server.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "h2_client.hpp"
#include "helpers.hpp"
#include "http/server.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace zelvane::http {
namespace {

using namespace std::chrono_literals;
using test::H2Client;
using test_server::expect_serves;
using test_server::Server;
namespace log_capture = test::log_capture;

bool have(const char* tool) {
    return test::run_command(std::string{"command -v "} + tool).find(tool) != std::string::npos;
}

// One curl call per request: curl 7.88 fails a second request on a reused
// prior-knowledge connection against any server (nghttpd too).
TEST(H2Server, RealClientsGetAndPostOverPriorKnowledge) {
    if (!have("curl")) GTEST_SKIP() << "curl not installed";
    Server server;
    const std::string curl = "curl -s --http2-prior-knowledge ";
    const std::string get = test::run_command(curl + "-i '" + server.url("/q?dns=x") + "'");
    const auto split = get.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << get;
    const std::string body = get.substr(split + 4);
    EXPECT_EQ(get.rfind("HTTP/2 200", 0), 0u) << get;
    EXPECT_NE(get.find("content-type: text/plain; charset=utf-8"), std::string::npos) << get;
    EXPECT_NE(get.find("content-length: " + std::to_string(body.size())), std::string::npos) << get;
    EXPECT_NE(get.find("date: "), std::string::npos) << get;
    EXPECT_EQ(body.rfind("GET /q?dns=x body=0 status=0 host=127.0.0.1:", 0), 0u) << get;

    const std::string post = test::run_command(curl + "--data-binary abc " + server.url("/p"));
    EXPECT_EQ(post.rfind("POST /p body=3 status=0", 0), 0u) << post;

    // HEAD: the GET answer's length, no body. Hop-by-hop fields never go out.
    // The service echoes the method: "HEAD" is one byte longer than "GET".
    const std::size_t get_length = test::run_command(curl + server.url("/h")).size() + 1;
    const std::string head = test::run_command(curl + "-I " + server.url("/h"));
    EXPECT_NE(head.find("content-length: " + std::to_string(get_length)), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << head;
    const std::string allow = test::run_command(curl + "-i " + server.url("/allow"));
    EXPECT_EQ(allow.rfind("HTTP/2 405", 0), 0u) << allow;
    EXPECT_NE(allow.find("allow: GET,HEAD"), std::string::npos) << allow;
    EXPECT_EQ(allow.find("connection"), std::string::npos) << allow;
    expect_serves(server, "after curl");
}

TEST(H2Server, NghttpAndH2loadAreServedManyStreamsPerConnection) {
    if (!have("nghttp") || !have("h2load")) GTEST_SKIP() << "nghttp2-client not installed";
    Server server;
    const std::string file = "/tmp/zelvane-h2-post-" + std::to_string(::getpid());
    std::ofstream{file} << "hello";
    const std::string post = test::run_command("nghttp -d " + file + " " + server.url("/up") + " 2>&1");
    std::remove(file.c_str());
    EXPECT_NE(post.find("POST /up body=5 status=0"), std::string::npos) << post;
    // Three streams on one connection, the slow one answered last.
    const std::string many =
        test::run_command("nghttp " + server.url("/slow") + " " + server.url("/a") + " " + server.url("/b") + " 2>&1");
    const auto a = many.find("GET /a"), b = many.find("GET /b"), slow = many.find("slow");
    EXPECT_NE(a, std::string::npos) << many;
    EXPECT_NE(b, std::string::npos) << many;
    EXPECT_NE(slow, std::string::npos) << many;
    EXPECT_GT(slow, std::max(a, b)) << many;
    const std::string load = test::run_command("h2load -c 4 -m 8 -n 400 " + server.url("/load") + " 2>&1");
    EXPECT_NE(load.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << load;
    EXPECT_NE(load.find("status codes: 400 2xx"), std::string::npos) << load;
}

// What a client sees of the server's flow control: the stream window of its
// SETTINGS, the connection window granted so far, and whether any stream
// was ever given more.
struct Grants {
    std::optional<std::uint32_t> stream_window;
    std::int64_t connection = 65'535;
    bool stream_update = false;
    std::size_t answers = 0;  // HEADERS of answers seen
};

// Reads the server's frames for `period`, noting its grants.
void read_grants(H2Client& c, Grants& g, std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const auto f = c.frame(left);
        if (!f) return;
        if (f->type == NGHTTP2_SETTINGS && (f->flags & NGHTTP2_FLAG_ACK) == 0) {
            for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6) {
                const auto* p = reinterpret_cast<const std::uint8_t*>(f->payload.data()) + at;
                if (((p[0] << 8) | p[1]) != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
                g.stream_window =
                    (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) | (std::uint32_t{p[4]} << 8) | p[5];
            }
        }
        if (f->type == NGHTTP2_WINDOW_UPDATE) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(f->payload.data());
            const std::uint32_t inc =
                ((std::uint32_t{p[0]} & 0x7f) << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
            if (f->stream == 0) {
                g.connection += inc;
            } else {
                g.stream_update = true;
            }
        }
        if (f->type == NGHTTP2_HEADERS) ++g.answers;
    }
}

// Bodies that never end: each stream may send one DNS message's worth, the
// connection 1 MiB in all, and window comes back only as bodies finish.
TEST(H2Server, RequestBodiesAreWindowedPerStreamAndPerConnection) {
    Server server;
    H2Client c{server.port()};
    Grants g;
    read_grants(c, g, 300ms);
    EXPECT_EQ(g.stream_window, 65'535u);
    EXPECT_EQ(g.connection, 1'048'576);

    // 20 streams, each sent as much as flow control allows.
    constexpr int k_streams = 20;
    std::int64_t sent = 0;
    std::vector<std::int64_t> per_stream(k_streams, 0);
    for (int i = 0; i < k_streams; ++i) {
        const std::int32_t id = 1 + 2 * i;
        ASSERT_TRUE(
            c.send(test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, test::request_block("POST", "/p"))));
        for (;;) {
            const std::int64_t n = std::min<std::int64_t>({16'384, 65'535 - per_stream[i], g.connection - sent});
            if (n <= 0) break;
            ASSERT_TRUE(c.send(test::h2_frame(NGHTTP2_DATA, 0, id, std::string(static_cast<std::size_t>(n), 'q'))));
            per_stream[i] += n;
            sent += n;
        }
    }
    EXPECT_EQ(sent, 1'048'576);
    // Nothing finished, nothing granted.
    read_grants(c, g, 300ms);
    EXPECT_EQ(g.connection, 1'048'576);
    EXPECT_FALSE(g.stream_update);

    // Nine bodies end: they go to the service and their bytes come back as
    // window, never more than what finished.
    std::int64_t finished = 0;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(c.send(test::h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1 + 2 * i, "")));
        finished += per_stream[i];
    }
    read_grants(c, g, 300ms);
    for (int i = 0; i < 9; ++i) {
        const auto a = c.answer(1 + 2 * i, 0ms);
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->body, "POST /p body=65535 status=0 host=localhost") << i;
    }
    EXPECT_GT(g.connection, 1'048'576);
    EXPECT_LE(g.connection, 1'048'576 + finished);
    EXPECT_FALSE(g.stream_update);
    expect_serves(server, "after unfinished bodies");
}

// Past the stream window is a flow-control error of that stream; a length
// announced over the limit is refused before any of it.
TEST(H2Server, ABodyPastOneMessageIsRefusedAndTheConnectionLivesOn) {
    Server server;
    H2Client c{server.port()};
    ASSERT_TRUE(
        c.send(test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, test::request_block("POST", "/over"))));
    std::string data;
    for (int i = 0; i < 4; ++i) data += test::h2_frame(NGHTTP2_DATA, 0, 1, std::string(16'384, 'q'));
    ASSERT_TRUE(c.send(data));  // 65,536 bytes: one past the window
    const auto over = c.answer(1);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->reset, NGHTTP2_FLOW_CONTROL_ERROR);

    ASSERT_TRUE(c.send(test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3,
                                      test::request_block("POST", "/early", {{"content-length", "65536"}}))));
    const auto early = c.answer(3);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->body, "POST /early body=0 status=1 host=localhost");
    // The whole window, in frames of the default largest size.
    std::string full_body =
        test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 5, test::request_block("POST", "/full"));
    for (std::size_t left = 65'535; left != 0;) {
        const std::size_t n = std::min<std::size_t>(left, 16'384);
        left -= n;
        full_body += test::h2_frame(NGHTTP2_DATA, left == 0 ? NGHTTP2_FLAG_END_STREAM : 0, 5, std::string(n, 'q'));
    }
    ASSERT_TRUE(c.send(full_body));
    const auto full = c.answer(5);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body, "POST /full body=65535 status=0 host=localhost");
}

// The process-wide budget: a connection that finds it spent gets only the
// protocol's first window, and the rest once another connection gives back.
TEST(H2Server, TheBodyBudgetOfAllConnectionsHoldsBackWindowUntilBodiesFinish) {
    H2BodyBudget budget{1'572'864};
    ServerOptions options;
    options.h2_body_budget = &budget;
    options.header_timeout = 2s;  // the sweep that grants again runs every 500 ms
    Server server{options};
    auto first = std::make_unique<H2Client>(server.port());
    Grants a;
    read_grants(*first, a, 300ms);
    EXPECT_EQ(a.connection, 1'048'576);
    H2Client second{server.port()};
    Grants b;
    read_grants(second, b, 300ms);
    EXPECT_EQ(b.connection, 1'572'864 - 1'048'576);
    first.reset();
    read_grants(second, b, 1500ms);
    EXPECT_EQ(b.connection, 1'048'576);
    ASSERT_TRUE(second.request(1, "POST", "/p", "abc"));
    EXPECT_TRUE(second.answer(1));
}

// Answers a client does not take: requests go to the service only while
// what waits for the client stays within 1 MiB; the rest are served once it
// reads.
TEST(H2Server, AClientThatDoesNotTakeItsAnswersIsServedNoFurtherUntilItDoes) {
    Server server;
    H2Client c{server.port()};
    ASSERT_TRUE(c.send(test::h2_frame(NGHTTP2_SETTINGS, 0, 0, std::string{"\x00\x04", 2} + test::u32(0))));
    constexpr int k_requests = 40;
    for (int i = 0; i < k_requests; ++i) ASSERT_TRUE(c.request(1 + 2 * i, "GET", "/60k"));
    Grants g;
    read_grants(c, g, 500ms);
    // 60,000 bytes each: 16 go to the service at once (each counted as a
    // 64 KiB answer), and one more once their answers are known; an 18th
    // would not fit in 1 MiB.
    EXPECT_EQ(g.answers, 17u);
    // The client opens its windows and reads: every answer comes, whole.
    ASSERT_TRUE(c.send(test::h2_frame(NGHTTP2_SETTINGS, 0, 0, std::string{"\x00\x04", 2} + test::u32(1 << 20)) +
                       test::h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::u32(64 << 20))));
    for (int i = 0; i < k_requests; ++i) {
        const auto a = c.answer(1 + 2 * i);
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->body.size(), 60'000u) << i;
    }
}

TEST(H2Server, StreamsInProgressAreBoundedAndTheBodyHasADeadline) {
    ServerOptions options;
    options.h2_max_streams = 3;
    options.body_timeout = 300ms;
    Server server{options};
    H2Client c{server.port()};
    for (std::int32_t id : {1, 3, 5, 7}) ASSERT_TRUE(c.request(id, "GET", "/slow"));
    const auto refused = c.answer(7);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reset, NGHTTP2_REFUSED_STREAM);
    for (std::int32_t id : {1, 3, 5}) {
        const auto a = c.answer(id);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "slow");
    }
    // A body that never comes: the stream is reset, the connection lives on.
    ASSERT_TRUE(
        c.send(test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 9, test::request_block("POST", "/b"))));
    const auto stalled = c.answer(9, 3s);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->reset, NGHTTP2_CANCEL);
    ASSERT_TRUE(c.request(11, "GET", "/after"));
    EXPECT_TRUE(c.answer(11));
}

// Each hostile client gets GOAWAY (ENHANCE_YOUR_CALM where the bound is ours)
// and is closed; the server goes on serving others.
TEST(H2Server, HostileClientsAreClosedAndOthersServed) {
    log_capture::install("http_server=warn");
    Server server;
    struct Case {
        const char* name;
        std::function<std::string()> attack;
        std::optional<std::uint32_t> code;
    };
    const std::vector<Case> cases{
        {"rapid reset",
         [] {
             std::string out;
             for (std::int32_t id = 1; id < 2 * 1000; id += 2) {
                 out += test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                                       test::request_block("GET", "/slow"));
                 out += test::h2_frame(NGHTTP2_RST_STREAM, 0, id, test::u32(NGHTTP2_CANCEL));
             }
             return out;
         },
         NGHTTP2_ENHANCE_YOUR_CALM},
        {"CONTINUATION flood",
         [] {
             std::string out = test::h2_frame(NGHTTP2_HEADERS, 0, 1, test::request_block("GET", "/"));
             for (int i = 0; i < 2000; ++i) {
                 out += test::h2_frame(NGHTTP2_CONTINUATION, 0, 1, test::hpack_literal("x-c", std::string(100, 'c')));
             }
             return out;
         },
         std::nullopt},
        {"empty CONTINUATION flood",
         [] {
             std::string out = test::h2_frame(NGHTTP2_HEADERS, 0, 1, test::request_block("GET", "/"));
             for (int i = 0; i < 5000; ++i) out += test::h2_frame(NGHTTP2_CONTINUATION, 0, 1, "");
             return out;
         },
         std::nullopt},
        {"SETTINGS flood",
         [] {
             std::string out;
             for (int i = 0; i < 5000; ++i) out += test::h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
             return out;
         },
         NGHTTP2_ENHANCE_YOUR_CALM},
        {"PING flood",
         [] {
             std::string out;
             for (int i = 0; i < 5000; ++i) out += test::h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
             return out;
         },
         NGHTTP2_ENHANCE_YOUR_CALM},
        {"empty DATA flood",
         [] {
             std::string out =
                 test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, test::request_block("POST", "/"));
             for (int i = 0; i < 5000; ++i) out += test::h2_frame(NGHTTP2_DATA, 0, 1, "");
             return out;
         },
         NGHTTP2_ENHANCE_YOUR_CALM},
        {"HPACK bomb",
         [] {
             // One big entry in the dynamic table, then referenced again and again.
             std::string block = test::request_block("GET", "/");
             block += '\x40';
             test::hpack_length(block, 5);
             block += "x-bom";
             test::hpack_length(block, 3000);
             block += std::string(3000, 'b');
             for (int i = 0; i < 10000; ++i) block += '\xbe';  // index 62: that entry
             return test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block);
         },
         std::nullopt},
    };
    for (const auto& k : cases) {
        H2Client c{server.port()};
        c.send(k.attack());
        if (k.name == std::string_view{"HPACK bomb"}) {
            // A head over the limit: 431, as over HTTP/1.1; the connection lives.
            const auto a = c.answer(1);
            ASSERT_TRUE(a) << k.name;
            EXPECT_EQ(a->field(":status"), "431") << k.name;
        } else {
            EXPECT_TRUE(c.closed_within(5s)) << k.name;
            ASSERT_TRUE(c.goaway()) << k.name;
            if (k.code) {
                EXPECT_EQ(c.goaway()->error_code(), *k.code) << k.name;
            }
        }
        expect_serves(server, k.name);
    }
    EXPECT_FALSE(log_capture::lines_with({"WARN", "closing HTTP/2 connection",
                                          "peer=127.0.0.1:", "rapid reset: more than 100 stream resets in 1 s"})
                     .empty());
    EXPECT_FALSE(log_capture::lines_with({"WARN", "closing HTTP/2 connection", "HTTP/2 flood"}).empty());
}

// What the first bytes were, then the client's end of stream: the HTTP/1.1
// answer (or close) as before, at once. The look for the preface must not
// leave the end of stream unseen.
TEST(H2Server, ShortOrStrayPrefacesThenEndOfStreamAreHttp1AsBefore) {
    Server server;
    const struct {
        const char* name;
        std::string sent;
        std::string answer_starts;  // "": closed without an answer
    } cases[] = {
        {"nothing", "", ""},
        {"a first byte of the preface", "P", ""},
        {"the preface's first line", "PRI * HTTP/2.0\r\n\r\n", "HTTP/1.1 400 "},
        {"a stray preface", "PRI * HTTP/2.0\r\n\r\nSX", "HTTP/1.1 400 "},
        {"an HTTP/1.1 head cut short", "GET / HT", ""},
        {"an HTTP/1.1 request starting with P", "PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        H2Client client{server.port(), false};
        ASSERT_TRUE(client.send(c.sent)) << c.name;
        ::shutdown(client.fd(), SHUT_WR);
        std::string got;
        pollfd p{client.fd(), POLLIN, 0};
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            ASSERT_GT(::poll(&p, 1, 2000), 0) << c.name << ": no close within 2 s";
            char chunk[4096];
            const auto n = ::recv(client.fd(), chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
        EXPECT_EQ(got.substr(0, c.answer_starts.size()), c.answer_starts) << c.name;
        if (c.answer_starts.empty()) {
            EXPECT_EQ(got, "") << c.name;
        }
    }
}

}  // namespace
}  // namespace zelvane::http
