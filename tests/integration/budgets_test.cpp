// What one DoH client can make the service hold, through the real binary:
// request bodies (one DNS message each; HTTP/2 windows of one message per
// stream and 1 MiB per connection), answers a client does not read, and the
// request head limit at its edge.
#include "../http/h2_client.hpp"
#include "../http/raw_client.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_too_large = "Failed to buffer the request body: length limit exceeded";
constexpr std::size_t k_big_answer = 60'000;

std::string hex(std::size_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", v);
    return buf;
}

// Upstream answers padded to 60 kB, so a few requests make a megabyte.
class Budgets : public ::testing::Test {
protected:
    void SetUp() override {
        up_.set_default(Script{.answer = [](ByteView q) { return make_padded_answer(q, k_big_answer); }});
        port_ = service_.http_port();
        ASSERT_NE(port_, 0) << service_.output();
    }
    void TearDown() override {
        service_.signal(SIGTERM);
        EXPECT_EQ(service_.wait_exit(5s), 0);
    }

    // A DoH POST of `n` body bytes over HTTP/2, in frames of the default
    // largest size; END_STREAM after them when `end`.
    static std::string h2_post(std::int32_t id, std::size_t n, bool end,
                               std::vector<std::pair<std::string, std::string>> fields = {}) {
        std::string out = h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id,
                                   request_block("POST", "/dns-query", std::move(fields)));
        for (std::size_t left = n; left != 0;) {
            const std::size_t k = std::min<std::size_t>(left, 16'384);
            left -= k;
            out += h2_frame(NGHTTP2_DATA, left == 0 && end ? NGHTTP2_FLAG_END_STREAM : 0, id, std::string(k, 'q'));
        }
        return out;
    }

    ScriptedUpstream up_;
    ServiceProcess service_{make_config("127.0.0.1:0", "127.0.0.1:0", {{"up", up_.url()}})};
    std::uint16_t port_ = 0;
};

// A body longer than any DNS message is refused 413 as soon as its length
// or the bytes so far tell, without the rest; HTTP/1.1 then closes.
TEST_F(Budgets, BodiesPastOneDnsMessageAreRefusedAsSoonAsKnown) {
    const std::string post = "POST /dns-query HTTP/1.1\r\nHost: h\r\n";
    const struct {
        const char* name;
        std::string request;  // never the whole body when refused
        int status;
        std::string body;
    } cases[] = {
        {"length at the bound", post + "Content-Length: 65535\r\n\r\n" + std::string(65'535, 'q'), 400,
         "invalid DNS query"},
        {"length one over", post + "Content-Length: 65536\r\n\r\n", 413, std::string{k_too_large}},
        {"length far over", post + "Content-Length: 100000000\r\n\r\n", 413, std::string{k_too_large}},
        {"chunks growing over",
         post + "Transfer-Encoding: chunked\r\n\r\n" + hex(60'000) + "\r\n" + std::string(60'000, 'q') + "\r\n" +
             hex(5'536) + "\r\n",
         413, std::string{k_too_large}},
    };
    for (const auto& c : cases) {
        RawClient client{port_};
        ASSERT_TRUE(client.send(c.request)) << c.name;
        const auto res = client.read_response();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->body, c.body) << c.name;
        if (c.status == 413) {
            EXPECT_TRUE(client.closed_within(3s)) << c.name;
        }
    }

    H2Client h2{port_};
    ASSERT_TRUE(h2.send(h2_post(1, 0, false, {{"content-length", "65536"}})));
    const auto announced = h2.answer(1);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->field(":status"), "413");
    EXPECT_EQ(announced->body, k_too_large);
    // One byte past the stream's window: that stream's flow-control error.
    ASSERT_TRUE(h2.send(h2_post(3, 65'536, false)));
    const auto past = h2.answer(3);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->reset, NGHTTP2_FLOW_CONTROL_ERROR);
    ASSERT_TRUE(h2.send(h2_post(5, 65'535, true)));
    const auto whole = h2.answer(5);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->field(":status"), "400");
}

// The window a client sees: one DNS message per stream, never reopened, and
// 1 MiB for the connection, granted again only for bodies that finished.
TEST_F(Budgets, Http2WindowsHoldUnfinishedBodiesToOneMebibytePerConnection) {
    H2Client c{port_};
    std::optional<std::uint32_t> stream_window;
    std::int64_t granted = 65'535;
    bool stream_update = false;
    const auto read_grants = [&](std::chrono::milliseconds period) {
        const auto until = std::chrono::steady_clock::now() + period;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            const auto f = c.frame(left);
            if (!f) return;
            const auto* p = reinterpret_cast<const std::uint8_t*>(f->payload.data());
            const auto u32_at = [p](std::size_t at) {
                return ((std::uint32_t{p[at]} & 0x7f) << 24) | (std::uint32_t{p[at + 1]} << 16) |
                       (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
            };
            if (f->type == NGHTTP2_SETTINGS && (f->flags & NGHTTP2_FLAG_ACK) == 0) {
                for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6) {
                    if (((p[at] << 8) | p[at + 1]) == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)
                        stream_window = u32_at(at + 2);
                }
            }
            if (f->type == NGHTTP2_WINDOW_UPDATE && f->stream == 0) granted += u32_at(0);
            if (f->type == NGHTTP2_WINDOW_UPDATE && f->stream != 0) stream_update = true;
        }
    };
    read_grants(300ms);
    EXPECT_EQ(stream_window, 65'535u);
    EXPECT_EQ(granted, 1'048'576);

    // 100 streams send body bytes as flow control allows and never end.
    std::int64_t sent = 0;
    for (std::int32_t i = 0; i < 100; ++i) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(65'535, granted - sent));
        ASSERT_TRUE(c.send(h2_post(1 + 2 * i, n, false)));
        sent += static_cast<std::int64_t>(n);
    }
    EXPECT_EQ(sent, 1'048'576);
    read_grants(500ms);
    EXPECT_EQ(granted, 1'048'576) << "window granted for bodies that did not finish";
    EXPECT_FALSE(stream_update);
}

// A client that does not read its answers is served no further (no more
// of its requests go upstream) until it does; then every answer comes.
TEST_F(Budgets, AnswersNotReadStopTheConnectionUntilTheClientReads) {
    H2Client c{port_};
    ASSERT_TRUE(c.send(h2_frame(NGHTTP2_SETTINGS, 0, 0, std::string{"\x00\x04", 2} + u32(0))));
    constexpr int k_requests = 40;
    for (int i = 0; i < k_requests; ++i) {
        const Bytes query = make_query(static_cast<std::uint16_t>(i), "unread" + std::to_string(i) + ".example");
        ASSERT_TRUE(c.request(1 + 2 * i, "POST", "/dns-query", std::string(query.begin(), query.end()),
                              {{"content-type", "application/dns-message"}}));
    }
    for (int i = 0; i < 100 && up_.request_count() < 17; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    // As many 60 kB answers as fit in 1 MiB with room for one more of 64 KiB.
    EXPECT_EQ(up_.request_count(), 17u);

    ASSERT_TRUE(c.send(h2_frame(NGHTTP2_SETTINGS, 0, 0, std::string{"\x00\x04", 2} + u32(1 << 20)) +
                       h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(64 << 20))));
    for (int i = 0; i < k_requests; ++i) {
        const auto a = c.answer(1 + 2 * i);
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->field(":status"), "200") << i;
        EXPECT_GE(a->body.size(), k_big_answer) << i;
    }
    EXPECT_EQ(up_.request_count(), static_cast<std::size_t>(k_requests));
}

// A request head of exactly `total` bytes, in fields the field container
// takes (each under 64 KiB).
std::string head_of(std::size_t total) {
    std::string head = "GET /health HTTP/1.1\r\n";
    std::size_t left = total - head.size() - 2;
    while (left != 0) {
        const std::size_t value = left >= 60'000 + 5 + 6 ? 60'000 : left - 5;
        head += "X: " + std::string(value, 'a') + "\r\n";
        left -= value + 5;
    }
    return head + "\r\n";
}

TEST_F(Budgets, TheHeadLimitHoldsAtItsEdgeHoweverTheHeadArrives) {
    const struct {
        const char* name;
        std::size_t size;
        bool in_pieces;
        int status;
    } cases[] = {
        {"417,792 at once", 417'792, false, 200},  {"417,793 at once", 417'793, false, 431},
        {"417,792 in pieces", 417'792, true, 200}, {"417,793 in pieces", 417'793, true, 431},
        {"430,113 in pieces", 430'113, true, 431},
    };
    for (const auto& c : cases) {
        const std::string head = head_of(c.size);
        ASSERT_EQ(head.size(), c.size) << c.name;
        RawClient client{port_};
        std::thread sender{[&] {
            const std::size_t piece = c.in_pieces ? 8'192 : head.size();
            for (std::size_t at = 0; at < head.size(); at += piece) {
                if (!client.send(std::string_view{head}.substr(at, piece))) return;
                if (c.in_pieces) std::this_thread::sleep_for(1ms);
            }
        }};
        const auto res = client.read_response();
        sender.join();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
    }
}

}  // namespace
}  // namespace zelvane::test
