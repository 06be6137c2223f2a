#include "http/server.hpp"
#include "core/log.hpp"
#include "helpers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {
// The next this many epoll instances fail to open, as in a process out of
// descriptors.
std::atomic<int> g_failing_epoll_creates{0};
}  // namespace

// Defined in the test binary, this stands in for the C library's for all of
// its code, Asio's reactor included.
extern "C" int epoll_create1(int flags) noexcept {
    // The load keeps ordinary calls from counting down; the fetch_sub decides between threads
    // racing for the last failure. With the counter at 1, two threads may both load 1, but one
    // gets 1 back from fetch_sub and fails, while the other gets 0 and opens its instance. The
    // counter may end below zero, which counts as no failures left.
    if (g_failing_epoll_creates.load() > 0 && g_failing_epoll_creates.fetch_sub(1) > 0) {
        errno = EMFILE;
        return -1;
    }
    // Goes to the kernel directly, since calling epoll_create1 by name would land in this function
    // again.
    return static_cast<int>(::syscall(SYS_epoll_create1, flags));
}

namespace zelvane::http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test_server::expect_serves;
using test_server::Server;

namespace log_capture = test::log_capture;

// Chunk sizes are written in hex without a prefix: 1,048,576 becomes "100000".
std::string hex(std::size_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", v);
    return buf;
}

TEST(Server, KeepAliveAnswersInOrderWithDateAndLength) {
    Server server;
    RawClient c{server.port()};
    // Pipelined: the second request is already buffered when the first is answered.
    ASSERT_TRUE(
        c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
               "HEAD /c HTTP/1.1\r\n\r\n"));
    auto a = c.read_response();
    auto b = c.read_response();
    auto h = c.read_response(/*head_request=*/true);
    ASSERT_TRUE(a && b && h);
    EXPECT_EQ(a->body, "GET /a body=0 status=0 host=x");
    EXPECT_EQ(b->body, "POST /b body=3 status=0");
    EXPECT_FALSE(a->field("date").empty());
    EXPECT_TRUE(a->field("date").ends_with(" GMT"));
    EXPECT_EQ(a->field("content-length"), "29");
    // HEAD: the GET answer's length, and no body bytes on the wire (the next
    // answer starts right after the head).
    EXPECT_EQ(h->field("content-length"), std::to_string(std::string_view{"HEAD /c body=0 status=0"}.size()));
    ASSERT_TRUE(c.send("GET /d HTTP/1.1\r\nConnection: close\r\n\r\n"));
    auto d = c.read_response();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, "GET /d body=0 status=0");
    EXPECT_EQ(d->field("connection"), "close");
    EXPECT_TRUE(c.closed_within(2s));

    RawClient old{server.port()};
    ASSERT_TRUE(old.send("GET /e HTTP/1.0\r\n\r\n"));
    auto e = old.read_response();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->head.substr(0, 8), "HTTP/1.0");
    EXPECT_TRUE(old.closed_within(2s));
}

TEST(Server, HeadLimitsAndMalformedRequestsAreAnsweredThenClosed) {
    Server server;
    std::string many_fields = "GET /f HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
        bool closes;
    } cases[] = {
        {"100 fields", many_fields + "\r\n", 200, false},
        {"101 fields", many_fields + "X-last: v\r\n\r\n", 431, true},
        {"target at the limit", "GET /" + std::string(98'303, 'a') + " HTTP/1.1\r\n\r\n", 200, false},
        {"target over the limit", "GET /" + std::string(98'304, 'a') + " HTTP/1.1\r\n\r\n", 414, true},
        {"request line", "GARBAGE\r\n\r\n", 400, true},
        {"field without colon", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, true},
        {"version", "GET / HTTP/2.7x\r\n\r\n", 400, true},
        {"content length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, true},
        // A body that cannot be read still reaches the service (which picks
        // the answer); the connection is not reused.
        {"chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, true},
        {"chunk size overflow", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(17, 'f') + "\r\n",
         200, true},
        {"20,000 fields",
         [] {
             std::string r = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 20'000; ++i) r += "X: v\r\n";
             return r + "\r\n";
         }(),
         431, true},
        {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400, true},
        {"length negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, true},
        {"lengths differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, true},
        {"length with chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         true},
        {"HTTP/0.9", "GET /\r\n\r\n", 400, true},
        // The whole preface is HTTP/2's; one that goes astray is a bad version.
        {"HTTP/2 preface gone astray", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 400, true},
        {"NUL in a value", std::string{"GET / HTTP/1.1\r\nX: a"} + '\0' + "b\r\n\r\n", 400, true},
        {"control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", 400, true},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400, true},
    };
    for (const auto& c : cases) {
        RawClient client{server.port()};
        ASSERT_TRUE(client.send(c.request)) << c.name;
        auto res = client.read_response();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_FALSE(res->field("date").empty()) << c.name;
        EXPECT_FALSE(res->field("content-length").empty()) << c.name;
        EXPECT_EQ(client.closed_within(c.closes ? 3s : 200ms), c.closes) << c.name;
    }
}

// A request head of exactly `total` bytes, from the request line to the empty
// line, in fields short enough for the field container.
std::string head_of(std::size_t total) {
    std::string head = "GET /h HTTP/1.1\r\n";
    std::size_t left = total - head.size() - 2;
    while (left != 0) {
        // "X: " and CRLF around the value; the last field takes what is left.
        const std::size_t value = left >= 60'000 + 5 + 6 ? 60'000 : left - 5;
        head += "X: " + std::string(value, 'a') + "\r\n";
        left -= value + 5;
    }
    return head + "\r\n";
}

// The limit counts the whole head however it arrives: the parser takes the
// fields that are complete at each read, so a head sent in pieces must be
// counted across them.
TEST(Server, HeadLimitHoldsAtItsEdgeInOneWriteOrInPieces) {
    Server server;
    constexpr std::size_t k_limit = 417'792;
    const struct {
        const char* name;
        std::size_t size;
        std::size_t piece;  // 0: in one write
        int status;
    } cases[] = {
        {"at the limit, one write", k_limit, 0, 200},           {"one over, one write", k_limit + 1, 0, 431},
        {"at the limit, in pieces", k_limit, 10'000, 200},      {"one over, in pieces", k_limit + 1, 10'000, 431},
        {"far over, in pieces", k_limit + 12'321, 10'000, 431},
    };
    for (const auto& c : cases) {
        const std::string head = head_of(c.size);
        ASSERT_EQ(head.size(), c.size) << c.name;
        RawClient client{server.port()};
        std::thread sender{[&] {
            if (c.piece == 0) {
                client.send(head);
                return;
            }
            for (std::size_t at = 0; at < head.size(); at += c.piece) {
                if (!client.send(std::string_view{head}.substr(at, c.piece))) return;
                std::this_thread::sleep_for(1ms);
            }
        }};
        auto res = client.read_response();
        sender.join();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
    }
}

TEST(Server, IncompleteHeadIsClosedWithoutAnswerAfterTheTimeout) {
    ServerOptions options;
    options.header_timeout = 300ms;
    Server server{options};
    // Never sends a byte: the timeout has to count from the connection's start, not from the first
    // data.
    RawClient idle{server.port()};
    RawClient partial{server.port()};
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    // Both connections time out side by side, so the order of these two checks does not matter.
    // The 3 s leave room for a late close after the 300 ms deadline.
    EXPECT_TRUE(partial.closed_within(3s));
    EXPECT_TRUE(idle.closed_within(3s));
}

TEST(Server, BodyLimitHoldsForContentLengthAndChunkedAlike) {
    Server server;
    // The longest DNS message; longer is refused once its length is known.
    constexpr std::size_t k_limit = 65'535;
    const auto chunked = [](std::size_t n) {
        // Two chunks, so the limit is checked across chunks.
        const std::size_t first = n / 2;
        return "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(first) + "\r\n" +
               std::string(first, 'q') + "\r\n" + hex(n - first) + "\r\n" + std::string(n - first, 'q') +
               "\r\n0\r\n\r\n";
    };
    const auto sized = [](std::size_t n) {
        return "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'q');
    };
    const struct {
        const char* name;
        std::string request;
        std::string body;
        bool closes;
    } cases[] = {
        {"length at the limit", sized(k_limit), "POST /p body=65535 status=0", false},
        {"length one over", sized(k_limit + 1), "POST /p body=0 status=1", true},
        {"chunked at the limit", chunked(k_limit), "POST /p body=65535 status=0", false},
        {"chunked one over", chunked(k_limit + 1), "POST /p body=0 status=1", true},
        // Refused on what is known so far: nothing more is waited for.
        {"length far over, body never sent", "POST /p HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n",
         "POST /p body=0 status=1", true},
        {"chunk announced over, data never sent",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(k_limit + 1) + "\r\n",
         "POST /p body=0 status=1", true},
        {"chunks growing past, the rest never sent",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(60'000) + "\r\n" + std::string(60'000, 'q') +
             "\r\n" + hex(6'000) + "\r\n",
         "POST /p body=0 status=1", true},
    };
    for (const auto& c : cases) {
        RawClient client{server.port()};
        std::thread sender{[&] { client.send(c.request); }};
        auto res = client.read_response();
        sender.join();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->body.substr(0, c.body.size()), c.body) << c.name;
        EXPECT_EQ(client.closed_within(c.closes ? 3s : 200ms), c.closes) << c.name;
    }
}

// basic_fields holds at most 65,533 bytes of a field's name or value and
// throws beyond; trailers are bounded far below that.
TEST(Server, FieldsTooLargeForTheFieldContainerAreRefusedAndTheServerLivesOn) {
    Server server;
    // Stops right after the last-chunk line, where trailers begin; each trailer case adds its
    // field and the closing blank line.
    const std::string head = "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
    // body=0 although a one-byte chunk came first: when the trailers are refused, the service does
    // not get the part already read.
    const std::string trailer_refused = "POST /t body=0 status=2 error=trailer section too large";
    // An oversized head is answered by the server itself with 431, while refused trailers still
    // reach the service, which answers 200 with the error in its text.
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string body;  // prefix; empty for an error answer of the server
        bool closes;
    } cases[] = {
        {"head value 70,000", "GET /h HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 431, "", true},
        {"head name 70,000", "GET /h HTTP/1.1\r\n" + std::string(70'000, 'n') + ": v\r\n\r\n", 431, "", true},
        {"head value 65,534", "GET /h HTTP/1.1\r\nX-Big: " + std::string(65'534, 'a') + "\r\n\r\n", 431, "", true},
        {"head value 65,533", "GET /h HTTP/1.1\r\nX-Big: " + std::string(65'533, 'a') + "\r\n\r\n", 200,
         "GET /h body=0 status=0", false},
        {"trailer value 70,000", head + "X-T: " + std::string(70'000, 'a') + "\r\n\r\n", 200, trailer_refused, true},
        {"trailer name 70,000", head + std::string(70'000, 'n') + ": v\r\n\r\n", 200, trailer_refused, true},
        {"trailers over the limit", head + "X-T: " + std::string(4'100, 'a') + "\r\n\r\n", 200, trailer_refused, true},
        {"trailers within the limit", head + "X-T: " + std::string(1'000, 'a') + "\r\n\r\n", 200,
         "POST /t body=1 status=0", false},
    };
    for (const auto& c : cases) {
        RawClient client{server.port()};
        std::thread sender{[&] { client.send(c.request); }};
        auto res = client.read_response();
        sender.join();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        // With an empty expectation this compares two empty strings, so the text of the server's
        // own error answers is not checked.
        EXPECT_EQ(res->body.substr(0, c.body.size()), c.body) << c.name;
        EXPECT_EQ(client.closed_within(c.closes ? 3s : 200ms), c.closes) << c.name;
        expect_serves(server, c.name);
    }
}

// A chunk-size line or a trailer section that never ends is cut off at the
// framing limit: the server answers and closes while the client is still
// sending, instead of buffering all of it.
TEST(Server, EndlessChunkFramingIsCutOffAtTheLimit) {
    Server server;
    // An upper bound on what the client sends: a server that kept reading would fail the size
    // check below instead of keeping the test running without end.
    constexpr std::size_t k_give_up = 256 * 1024 * 1024;
    const std::string head = "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string start;
        std::string filler;
        std::string error;
    } cases[] = {
        {"chunk extension", head + "1;x=", std::string(65'536, 'a'), "chunk header too long"},
        {"chunk size line", head + "1", std::string(65'536, ' '), "chunk header too long"},
        {"trailer section", head + "1\r\na\r\n0\r\n",
         [] {
             // Adds whole lines, so the filler can be sent again and again and still form valid
             // fields; it ends slightly above 65,536 bytes.
             std::string lines;
             while (lines.size() < 65'536) lines += "X-Pad: aaaaaaaaaaaaaaaa\r\n";
             return lines;
         }(),
         "trailer section too large"},
    };
    for (const auto& c : cases) {
        RawClient client{server.port()};
        std::size_t sent = 0;
        std::thread sender{[&] {
            // When the server closes, send() fails, and that is what normally ends this thread and
            // the loop below.
            if (!client.send(c.start)) return;
            while (sent < k_give_up && client.send(c.filler)) sent += c.filler.size();
        }};
        auto res = client.read_response();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->body, "POST /t body=0 status=2 error=" + c.error) << c.name;
        EXPECT_TRUE(client.closed_within(5s)) << c.name;
        sender.join();
        // Read after the join, which is why the sender can count in a plain variable.
        EXPECT_LT(sent, k_give_up) << c.name;
        expect_serves(server, c.name);
    }
}

TEST(Server, BodyNotCompleteWithinTheTimeoutIsClosedWithoutAnswer) {
    ServerOptions options;
    options.body_timeout = 300ms;
    Server server{options};
    const struct {
        const char* name;
        std::string head;
        // 100 bytes at 50 ms each take about 5 s, while the gaps stay far below the 300 ms
        // timeout. The connection therefore closes only if the deadline covers the whole body and
        // is not renewed by each byte. The chunked case announces the same 100 bytes as hex 64.
        std::string drip;  // sent a byte at a time, 50 ms apart
    } cases[] = {
        {"announced, nothing sent", "POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n", ""},
        {"announced, a byte at a time", "POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n", std::string(100, 'q')},
        {"chunked, a byte at a time", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "64\r\n" + std::string(100, 'q')},
    };
    for (const auto& c : cases) {
        RawClient client{server.port()};
        ASSERT_TRUE(client.send(c.head)) << c.name;
        std::atomic<bool> closed{false};
        std::thread dripper{[&] {
            for (char byte : c.drip) {
                if (closed.load() || !client.send(std::string_view{&byte, 1})) return;
                std::this_thread::sleep_for(50ms);
            }
        }};
        // Shorter than the 5 s a full drip takes, so a close seen here cannot come after a
        // complete body.
        EXPECT_TRUE(client.closed_within(3s)) << c.name;
        // Lets the dripper stop at its next byte even if its sends still succeed.
        closed.store(true);
        dripper.join();
        expect_serves(server, c.name);
    }
}

// RFC 9112 section 6.3: a body whose length the server cannot determine is
// refused and the connection closed, so what follows is never read as a
// request.
TEST(Server, TransferEncodingOtherThanChunkedIsRefusedAndNothingBehindItIsAnswered) {
    Server server;
    // Exactly 24 bytes, the Content-Length used in two cases below: a server that trusted the
    // length would take this request for the body, one that ignored it would see a second request.
    const std::string hidden = "GET /hidden HTTP/1.1\r\n\r\n";
    // In these cases 501 is for chunked as the single, final coding after another one, where the
    // framing is clear but gzip is not supported. The other combinations get 400.
    const struct {
        const char* name;
        std::string fields;
        int status;
    } cases[] = {
        {"gzip", "Transfer-Encoding: gzip\r\n", 400},
        {"identity", "Transfer-Encoding: identity\r\n", 400},
        {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", 400},
        {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n", 400},
        {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"empty", "Transfer-Encoding: \r\n", 400},
        {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 24\r\n", 400},
        {"a length with gzip", "Content-Length: 24\r\nTransfer-Encoding: gzip\r\n", 400},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
    };
    for (const auto& c : cases) {
        RawClient client{server.port()};
        ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\n" + c.fields + "\r\n" + hidden)) << c.name;
        auto res = client.read_response();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_TRUE(client.closed_within(3s)) << c.name;
        expect_serves(server, c.name);
    }
    RawClient old{server.port()};
    // The chunked body itself is well formed; it is refused because the request is HTTP/1.0.
    ASSERT_TRUE(old.send("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden));
    auto res = old.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(old.closed_within(3s));

    // Chunked alone, in any case and spacing, frames the body; what follows
    // it is the next request.
    RawClient ok{server.port()};
    ASSERT_TRUE(ok.send("POST /p HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nhi\r\n0\r\n\r\n" + hidden));
    auto first = ok.read_response();
    auto second = ok.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST /p body=2 status=0");
    EXPECT_EQ(second->body, "GET /hidden body=0 status=0");
}

// A worker whose reactor cannot be opened (no descriptor left for its epoll
// instance) fails its deadline sweep at the sweep's first timer. Once the
// worker can open one, the sweep runs again: connections on that worker still
// meet their deadlines.
TEST(Server, AFailedDeadlineSweepStartsAgain) {
    log_capture::install("http_server=error");
    ServerOptions options;
    options.header_timeout = 300ms;
    // The main context and worker 0 have their reactors already (the
    // listener, the stop trigger's timer); worker 1's is opened by its sweep.
    Server server{options, [] { g_failing_epoll_creates = 1; }};
    // Wait for the failure before connecting: it shows that the one simulated error has hit the
    // sweep, so what follows tests the restarted sweep.
    ASSERT_TRUE(log_capture::wait_for("task failed task=deadline sweep error=epoll: Too many open files"))
        << log_capture::text();

    // Spread over both workers.
    std::vector<std::unique_ptr<RawClient>> partial;
    for (int i = 0; i < 4; ++i) {
        partial.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(partial.back()->send("GET / HTTP/1.1\r\nHost: x\r\n"));
    }
    // The header timeout is 300 ms; 4 s also allow for the time until the sweep runs again.
    for (std::size_t i = 0; i < partial.size(); ++i) EXPECT_TRUE(partial[i]->closed_within(4s)) << i;
    expect_serves(server, "sweep started again");
}

TEST(Server, ExpectContinueGetsAnInterimAnswer) {
    Server server;
    RawClient c{server.port()};
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    // The interim 100 is read as a response of its own. The body is held back until it arrives, so
    // a server that waited for the body first would leave both sides waiting.
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("hi"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "POST /p body=2 status=0");
}

// The caller's table is the one serve() holds connections in: a share
// lowered on it closes a client's idle connections when its next one comes,
// not before; one raised admits more at once.
TEST(Server, APerClientShareChangedWhileServingHoldsFromTheNextConnection) {
    using test_server::Client;
    using test_server::Protocol;
    ServerOptions options;
    options.max_connections_per_client = 2;
    options.table = make_connection_table(options);
    Server server{options};
    const auto served = [](Client& c) {
        const auto a = c.answer(c.ask("GET", "/x"));
        return a && a->status == 200;
    };
    Client a{Protocol::Http1, server.port()}, b{Protocol::Http1, server.port()};
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));

    options.table->set_per_client(1);
    EXPECT_TRUE(served(a));
    EXPECT_TRUE(served(b));
    // A connection reports itself idle just after its answer is written:
    // give a loaded machine a moment before the share judges them.
    std::this_thread::sleep_for(100ms);
    Client c{Protocol::Http1, server.port()};
    EXPECT_TRUE(served(c));
    EXPECT_TRUE(a.ends_within(2s));
    EXPECT_TRUE(b.ends_within(2s));

    options.table->set_per_client(3);
    Client d{Protocol::Http1, server.port()}, e{Protocol::Http1, server.port()};
    for (Client* each : {&c, &d, &e}) EXPECT_TRUE(served(*each));
}

TEST(Server, LogTargetIsOutsideTheServicePrefix) {
    // Even errors are off under a filter that names just zelvane, so the server's log needs a
    // directive of its own, as the tests above give with http_server.
    EXPECT_FALSE(log::Filter::parse("zelvane=trace").enabled(log::Level::Error, k_server_target));
}

}  // namespace
}  // namespace zelvane::http
