// The HTTP/2 client session without a socket: a server's frames, written
// here byte by byte, go in; what the session sends and how each exchange
// ended come out. These show what a live server cannot be made to do on
// cue: a GOAWAY whose last-stream-id falls between our streams, resets of
// each kind before and after the head, a body past the bound by one byte,
// and frames that move nothing at chosen rates over chosen seconds.
#include "http_client/h2_client_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::http_client::test {
namespace {

using namespace std::chrono_literals;

// Frame types, flags and error codes of RFC 9113 (sections 6, 7).
enum : std::uint8_t { k_data = 0, k_headers = 1, k_rst = 3, k_settings = 4, k_ping = 6, k_goaway = 7 };
enum : std::uint8_t { k_end_stream = 0x1, k_end_headers = 0x4 };
enum : std::uint32_t { k_no_error = 0, k_internal_error = 2, k_refused = 7, k_cancel = 8, k_calm = 11 };
constexpr std::uint16_t k_max_concurrent_streams = 3;
constexpr std::size_t k_preface = 24;

void put32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload = {}) {
    Bytes b;
    const auto n = static_cast<std::uint32_t>(payload.size());
    b.insert(b.end(), {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n), type, flags});
    put32(b, stream);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes settings(std::vector<std::pair<std::uint16_t, std::uint32_t>> entries = {}) {
    Bytes p;
    for (auto [id, value] : entries) {
        p.insert(p.end(), {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
        put32(p, value);
    }
    return frame(k_settings, 0, 0, p);
}

Bytes goaway(std::uint32_t last_stream, std::uint32_t code) {
    Bytes p;
    put32(p, last_stream);
    put32(p, code);
    return frame(k_goaway, 0, 0, p);
}

Bytes rst(std::uint32_t stream, std::uint32_t code) {
    Bytes p;
    put32(p, code);
    return frame(k_rst, 0, stream, p);
}

// ":status: 200", from HPACK's static table (RFC 7541 appendix A, index 8).
Bytes head(std::uint32_t stream) { return frame(k_headers, k_end_headers, stream, {0x88}); }

Bytes data(std::uint32_t stream, std::size_t n, bool end) {
    return frame(k_data, end ? k_end_stream : 0, stream, Bytes(n, 'x'));
}

Bytes times(const Bytes& b, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Frame {
    std::uint8_t type, flags;
    std::uint32_t stream;
    Bytes payload;
    std::uint32_t word(std::size_t at) const {
        return (std::uint32_t{payload[at]} << 24) | (std::uint32_t{payload[at + 1]} << 16) |
               (std::uint32_t{payload[at + 2]} << 8) | payload[at + 3];
    }
};

std::vector<Frame> parse(const Bytes& out) {
    std::vector<Frame> frames;
    std::size_t at = out.size() >= k_preface && out[0] == 'P' ? k_preface : 0;
    while (at + 9 <= out.size()) {
        const std::size_t n = (std::size_t{out[at]} << 16) | (std::size_t{out[at + 1]} << 8) | out[at + 2];
        Frame f{out[at + 3], out[at + 4], 0, {}};
        f.stream = ((std::uint32_t{out[at + 5]} & 0x7f) << 24) | (std::uint32_t{out[at + 6]} << 16) |
                   (std::uint32_t{out[at + 7]} << 8) | out[at + 8];
        f.payload.assign(out.begin() + static_cast<std::ptrdiff_t>(at + 9),
                         out.begin() + static_cast<std::ptrdiff_t>(at + 9 + n));
        frames.push_back(std::move(f));
        at += 9 + n;
    }
    return frames;
}

const Bytes k_query = {0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};

class H2ClientSessionTest : public ::testing::Test {
protected:
    // A session that has sent its preface and read the server's SETTINGS.
    void start(H2Options options = {}, std::vector<std::pair<std::uint16_t, std::uint32_t>> server_settings = {}) {
        handles_.clear();
        session_ = std::make_unique<H2ClientSession>(options);
        ASSERT_TRUE(session_->created());
        ASSERT_TRUE(session_->start());
        sent();
        ASSERT_TRUE(feed(settings(std::move(server_settings))));
        ASSERT_TRUE(session_->settings_received());
    }
    // Submits `n` requests, their outcomes tagged 0, 1, ... in order.
    void submit(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            handles_.push_back(session_->submit(request_, reinterpret_cast<void*>(handles_.size() + 1)));
        }
    }
    std::vector<Frame> sent() {
        Bytes out;
        EXPECT_TRUE(session_->collect(out));
        return parse(out);
    }
    bool feed(const Bytes& b, Clock::time_point now = Clock::now()) {
        return session_->receive(b.data(), b.size(), now);
    }
    // How the exchanges ended since the last call, by tag.
    std::vector<std::pair<std::size_t, H2Result>> finished() {
        std::vector<std::pair<std::size_t, H2Result>> out;
        while (auto f = session_->next_finished()) {
            out.emplace_back(reinterpret_cast<std::size_t>(f->tag) - 1, std::move(f->result));
        }
        return out;
    }
    static std::vector<std::uint32_t> streams_of(const std::vector<Frame>& frames, std::uint8_t type) {
        std::vector<std::uint32_t> ids;
        for (const auto& f : frames) {
            if (f.type == type) ids.push_back(f.stream);
        }
        return ids;
    }

    const H2Request request_{.post = true,
                             .authority = "upstream.test",
                             .path = "/dns-query",
                             .content_type = "application/dns-message",
                             .accept = "application/dns-message",
                             .authorization = {},
                             .body = k_query};
    std::unique_ptr<H2ClientSession> session_;
    std::vector<H2ClientSession::Handle> handles_;
};

// RFC 9113 6.8: streams above a GOAWAY's last-stream-id were not processed,
// so they may go to another connection; so may a request still waiting for
// a stream. The stream at or below it is answered as usual, and then the
// connection has nothing left to do.
TEST_F(H2ClientSessionTest, GoawayLastStreamIdSplitsProcessedFromUnprocessed) {
    start({}, {{k_max_concurrent_streams, 2}});
    submit(3);
    const auto out = sent();
    EXPECT_EQ(streams_of(out, k_headers), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(session_->waiting(), 1u);

    ASSERT_TRUE(feed(goaway(1, k_no_error)));
    EXPECT_TRUE(session_->going_away());
    sent();
    auto ended = finished();
    ASSERT_EQ(ended.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ended[i].first, i + 1);
        ASSERT_FALSE(ended[i].second);
        EXPECT_EQ(ended[i].second.error().code, Failure::Code::Unprocessed);
        EXPECT_EQ(ended[i].second.error().cause, "GOAWAY from server");
    }

    ASSERT_TRUE(feed(head(1) + data(1, 17, true)));
    ended = finished();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].first, 0u);
    ASSERT_TRUE(ended[0].second) << ended[0].second.error().cause;
    EXPECT_EQ(ended[0].second->status, 200u);
    EXPECT_EQ(ended[0].second->body.size(), 17u);
    sent();
    EXPECT_EQ(session_->closing(), "GOAWAY from server");
}

// A refused stream (RFC 9113 8.7) was not processed, and may be sent again,
// on this connection too; once any of its answer came, it is an ordinary
// failure, as is any other reset. Which of Send and Body goes by the head.
TEST_F(H2ClientSessionTest, ResetsSayWhetherTheServerSawTheRequest) {
    struct Case {
        const char* name;
        bool after_head;
        std::uint32_t code;
        Failure::Code expected;
        std::string cause;
    };
    const Case cases[] = {
        {"refused", false, k_refused, Failure::Code::Refused, "stream refused by server"},
        {"refused after the head", true, k_refused, Failure::Code::Send, "stream refused by server"},
        {"reset", false, k_internal_error, Failure::Code::Send, "stream reset by server (INTERNAL_ERROR)"},
        {"reset after the head", true, k_internal_error, Failure::Code::Body,
         "stream reset by server (INTERNAL_ERROR)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        submit(1);
        sent();
        ASSERT_TRUE(feed((c.after_head ? head(1) : Bytes{}) + rst(1, c.code)));
        const auto ended = finished();
        ASSERT_EQ(ended.size(), 1u);
        ASSERT_FALSE(ended[0].second);
        EXPECT_EQ(ended[0].second.error().code, c.expected);
        EXPECT_EQ(ended[0].second.error().cause, c.cause);
        EXPECT_FALSE(session_->going_away());
        EXPECT_EQ(session_->streams(), 0u);
    }
}

// The bound is on the whole body, over its DATA frames: one byte past it
// fails the exchange and we reset the stream (CANCEL); the connection
// serves on.
TEST_F(H2ClientSessionTest, AnswerBodyPastTheBoundIsResetByUs) {
    struct Case {
        const char* name;
        std::vector<std::size_t> chunks;
        bool answered;
    };
    const Case cases[] = {
        {"at the bound", {60, 40}, true},
        {"one byte over in one frame", {101}, false},
        {"one byte over across frames", {60, 41}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(H2Options{.max_body = 100});
        submit(1);
        sent();
        // The body past the bound goes on: we stop it.
        Bytes answer = head(1);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            answer = answer + data(1, c.chunks[i], c.answered && i + 1 == c.chunks.size());
        }
        ASSERT_TRUE(feed(answer));
        const auto ended = finished();
        ASSERT_EQ(ended.size(), 1u);
        const auto out = sent();
        if (c.answered) {
            ASSERT_TRUE(ended[0].second) << ended[0].second.error().cause;
            EXPECT_EQ(ended[0].second->body.size(), 100u);
            EXPECT_TRUE(streams_of(out, k_rst).empty());
        } else {
            ASSERT_FALSE(ended[0].second);
            EXPECT_EQ(ended[0].second.error().code, Failure::Code::Body);
            EXPECT_EQ(ended[0].second.error().cause, "answer body over 100 bytes");
            ASSERT_EQ(streams_of(out, k_rst), (std::vector<std::uint32_t>{1}));
            for (const auto& f : out) {
                if (f.type == k_rst) {
                    EXPECT_EQ(f.word(0), k_cancel);
                }
            }
        }
        submit(1);
        sent();
        ASSERT_TRUE(feed(head(3) + data(3, 10, true)));
        const auto next = finished();
        ASSERT_EQ(next.size(), 1u);
        EXPECT_TRUE(next[0].second);
    }
}

// Frames that move nothing (here PING and SETTINGS, each acknowledged) are
// counted over a sliding second, the server's first SETTINGS among them,
// against 500 plus 4 for our request: a rate within it holds for seconds,
// one past it, or a burst past it, gets our
// GOAWAY ENHANCE_YOUR_CALM and fails the exchange with the cause, without
// reading further.
TEST_F(H2ClientSessionTest, FramesWithoutProgressAreBoundedPerSlidingSecond) {
    struct Case {
        const char* name;
        Bytes frame;
        std::size_t per_10ms;  // frames per step
        std::size_t steps;     // of 10 ms
        bool flood;
        std::string kind;
    };
    const Bytes ping = frame(k_ping, 0, 0, Bytes(8, 0));
    const Case cases[] = {
        {"400 PINGs a second for 3 s", ping, 4, 300, false, ""},
        {"600 PINGs a second", ping, 6, 300, true, "PING"},
        {"503 PINGs at once", ping, 503, 1, false, ""},
        {"504 PINGs at once", ping, 504, 1, true, "PING"},
        {"504 SETTINGS at once", settings(), 504, 1, true, "SETTINGS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        submit(1);
        sent();
        const auto t0 = Clock::now();
        const Bytes step = times(c.frame, c.per_10ms);
        std::size_t taken = 0;
        for (; taken < c.steps && feed(step, t0 + taken * 10ms); ++taken) sent();
        const std::string cause = "HTTP/2 flood: more than 500 frames without progress in 1 s (" + c.kind + ")";
        if (!c.flood) {
            EXPECT_EQ(taken, c.steps);
            EXPECT_EQ(session_->abuse(), H2Abuse::None);
            EXPECT_TRUE(finished().empty());
            continue;
        }
        // 600 a second passes 504 within the first second.
        EXPECT_LT(taken, 100u);
        EXPECT_EQ(session_->abuse(), H2Abuse::Flood);
        EXPECT_EQ(session_->abort_cause(), cause);
        const auto ended = finished();
        ASSERT_EQ(ended.size(), 1u);
        ASSERT_FALSE(ended[0].second);
        EXPECT_EQ(ended[0].second.error().cause, cause);
        EXPECT_EQ(ended[0].second.error().code, Failure::Code::Send);
        const auto out = sent();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().type, k_goaway);
        EXPECT_EQ(out.back().word(4), k_calm);
        EXPECT_EQ(session_->closing(), cause);
    }
}

// Many requests of ours raise the frames allowed beyond nghttp2's bound on
// acknowledgements owed to a server while we are not writing (512): past
// that one the session ends at once, no GOAWAY, every exchange failed with
// the server at fault.
TEST_F(H2ClientSessionTest, AcknowledgementsOwedPastTheBoundEndTheSession) {
    start();
    submit(50);
    sent();
    EXPECT_FALSE(feed(times(frame(k_ping, 0, 0, Bytes(8, 0)), 600)));
    EXPECT_FALSE(session_->aborting());
    EXPECT_EQ(session_->abuse(), H2Abuse::Flood);
    const std::string cause = "HTTP/2 flood: more than 512 frames to acknowledge at once";
    EXPECT_EQ(session_->end_cause(), cause);
    const auto ended = finished();
    ASSERT_EQ(ended.size(), 50u);
    for (const auto& [tag, result] : ended) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, Failure::Code::Send);
        EXPECT_EQ(result.error().cause, cause);
    }
}

}  // namespace
}  // namespace zelvane::http_client::test
