/*
 * Drives the DoH GET and POST handlers directly, without an HTTP server, and checks the response,
 * the captured log and what reached a scripted upstream. A test builds a request, puts an AppState
 * whose client points at that upstream into its extension, and spawns the handler on the fixture's
 * io_context, which is pumped by hand until the future is ready. The tests that loop over cases
 * call SetUp again to clear the log before each one, while the upstream's request list runs on
 * through the whole test.
 */
#include "routes/routes.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "helpers.hpp"
#include "scripted_upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>

namespace zelvane::routes {
namespace {

using Status = http::bhttp::status;
using test::make_echo_answer;
using test::make_query;

namespace log_capture = test::log_capture;

// Turns standard base64 into the unpadded URL-safe form the dns parameter takes: the bytes FB FF
// encode as "+/8=", lose the padding, and come out as "-_8".
std::string b64url(const Bytes& bytes) {
    // The size is passed along because a DNS message holds zero bytes, which would cut short a C
    // string.
    std::string s = base64::encode(std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        // Trace level lets a test assert that a request logged nothing at all, not just nothing at
        // WARN.
        log_capture::install("trace");
        log_capture::clear();
    }
    std::string log_text() { return log_capture::text(); }

    AppState state(std::vector<upstream::ResolverEntry> resolvers) {
        return fixed_state(upstream::UpstreamClient{upstream::DohClient{std::move(resolvers)}});
    }
    AppState state() { return state({{"up", up_.url()}}); }

    // The lambda captures handler and req by reference; both are parameters of this call, which
    // waits for the future, so they are still there whenever the coroutine resumes. restart()
    // clears the stopped state left when an earlier run used up its work; without it run_one()
    // would return at once and the loop would spin.
    http::Response run(asio::awaitable<http::Response> (*handler)(http::Request&), http::Request req) {
        auto fut = asio::co_spawn(
            io_, [&]() -> asio::awaitable<http::Response> { co_return co_await handler(req); }, asio::use_future);
        // Until the handler is done: idle pooled connections keep waits pending.
        io_.restart();
        while (fut.wait_for(std::chrono::seconds{0}) != std::future_status::ready) io_.run_one();
        // An exception that escaped the handler is rethrown here and fails the test.
        return fut.get();
    }
    http::Response get(std::string target, std::optional<AppState> st = std::nullopt) {
        http::Request req;
        req.message.method(http::bhttp::verb::get);
        req.message.target(target);
        req.extension = st ? *st : state();
        return run(handle_doh_get, std::move(req));
    }
    http::Response post(Bytes body, http::BodyStatus status = http::BodyStatus::Complete) {
        http::Request req;
        req.message.method(http::bhttp::verb::post);
        req.message.body() = std::move(body);
        req.body_status = status;
        req.body_error = status == http::BodyStatus::Failed ? "bad chunk" : "";
        req.extension = state();
        return run(handle_doh_post, std::move(req));
    }

    static std::string body(const http::Response& r) { return {r.body().begin(), r.body().end()}; }

    asio::io_context io_;  // outlives the clients' pooled sockets
    test::ScriptedUpstream up_;
};

TEST_F(Routes, GetRejectsBadParametersWithoutGoingUpstream) {
    // The rows follow the checks: the parameter must appear exactly once, its value must be
    // unpadded base64url, and the bytes must parse as a DNS message. Names are case-sensitive, so
    // DNS=AAAB counts as missing. AAAAA fails on length, since the fifth symbol stands alone and
    // its 6 bits cannot make a byte. AAAB decodes well, to 00 00 01, but three bytes are shorter
    // than the 12-byte DNS header.
    const struct {
        std::string_view query;
        std::string_view body;
        std::string_view warn;  // expected WARN message and error, or empty for none
    } cases[] = {
        {"", "Failed to deserialize query string: missing field `dns`", ""},
        {"?other=1&DNS=AAAB", "Failed to deserialize query string: missing field `dns`", ""},
        {"?dns=AAAB&dns=AAAB", "Failed to deserialize query string: duplicate field `dns`", ""},
        {"?dns=AAAB=", "invalid base64url dns param", "invalid base64url in dns query param error=Invalid"},
        {"?dns=AAA=", "invalid base64url dns param", "invalid base64url in dns query param error=Invalid"},
        {"?dns=AA+B", "invalid base64url dns param", "error=Invalid symbol 32, offset 2."},  // "+" is a space
        {"?dns=AA/B", "invalid base64url dns param", "error=Invalid symbol 47, offset 2."},
        {"?dns=AAAAA", "invalid base64url dns param", "error=Invalid input length: 5"},
        {"?dns=", "invalid DNS query", "invalid DNS query from base64 param error=invalid DNS message: "},
        {"?dns", "invalid DNS query", "invalid DNS query from base64 param error=invalid DNS message: "},
        {"?dns=AAAB", "invalid DNS query", "invalid DNS query from base64 param error=invalid DNS message: "},
    };
    for (const auto& c : cases) {
        SetUp();
        const auto res = get("/dns-query" + std::string{c.query});
        EXPECT_EQ(res.result(), Status::bad_request) << c.query;
        EXPECT_EQ(body(res), c.body) << c.query;
        EXPECT_EQ(res[http::bhttp::field::content_type], "text/plain; charset=utf-8") << c.query;
        const std::string log = log_text();
        if (c.warn.empty()) EXPECT_EQ(log, "") << c.query;
        else EXPECT_NE(log.find(c.warn), std::string::npos) << c.query << "\n" << log;
    }
    EXPECT_EQ(up_.request_count(), 0u);
}

TEST_F(Routes, GetForwardsTheDecodedBytesAndRelaysTheAnswerUnchanged) {
    const Bytes query = make_query(0xBEEF, "www.example.com", 28);
    std::string encoded = b64url(query);
    // A partly percent-encoded value and extra parameters are served alike.
    char escaped[4];
    // A percent sign, two hex digits and the terminator fill the four chars exactly. The ID 0xBEEF
    // makes the first symbol number 47, "v", so this writes "%76".
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(encoded[0]));
    const auto res = get("/dns-query?ct=x&dns=" + std::string{escaped} + encoded.substr(1) + "&z");
    EXPECT_EQ(res.result(), Status::ok);
    EXPECT_EQ(res[http::bhttp::field::content_type], "application/dns-message");
    EXPECT_EQ(res.count(http::bhttp::field::cache_control), 0u);
    EXPECT_EQ(res.body(), make_echo_answer(query));
    const auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The upstream receives the raw query bytes, not their base64 text.
    EXPECT_EQ(reqs[0].body, std::string(query.begin(), query.end()));
    const std::string log = log_text();
    EXPECT_NE(log.find("INFO zelvane::routes: received DoH GET query query=www.example.com. qtype=AAAA"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("zelvane::routes: forwarding upstream response bytes=" + std::to_string(res.body().size())),
              std::string::npos);
}

TEST_F(Routes, PostAnswersTheBodyOutcomes) {
    const Bytes query = make_query(7, "example.org");
    auto ok = post(query);
    EXPECT_EQ(ok.result(), Status::ok);
    EXPECT_EQ(ok.body(), make_echo_answer(query));
    EXPECT_NE(log_text().find("received DoH POST query query=example.org. qtype=A"), std::string::npos);

    const struct {
        Bytes body;
        http::BodyStatus status;
        Status code;
        std::string_view text;
        // Only a body that was read in full but does not parse is worth a WARN; a failed or
        // oversized read is answered without one.
        bool warns;
    } cases[] = {
        {{}, http::BodyStatus::Complete, Status::bad_request, "invalid DNS query", true},
        {{1, 2, 3}, http::BodyStatus::Complete, Status::bad_request, "invalid DNS query", true},
        {{},
         http::BodyStatus::TooLarge,
         Status::payload_too_large,
         "Failed to buffer the request body: length limit exceeded",
         false},
        {{}, http::BodyStatus::Failed, Status::bad_request, "Failed to buffer the request body: bad chunk", false},
    };
    for (const auto& c : cases) {
        SetUp();
        const auto res = post(c.body, c.status);
        EXPECT_EQ(res.result(), c.code) << c.text;
        EXPECT_EQ(body(res), c.text);
        EXPECT_EQ(res[http::bhttp::field::content_type], "text/plain; charset=utf-8");
        // Comparing the search result with warns checks both ways: the line is there when expected
        // and absent when not.
        EXPECT_EQ(log_text().find("WARN zelvane::routes: invalid DNS query received error=invalid DNS message: ") !=
                      std::string::npos,
                  c.warns)
            << log_text();
    }
    // The one request is the good query at the top; the cases add none.
    EXPECT_EQ(up_.request_count(), 1u);
}

TEST_F(Routes, UpstreamFailureIsAnsweredWithServfail) {
    test::Script failing;
    failing.status = 503;
    up_.set("/fail", failing);
    const Bytes query = make_query(0x1234, "example.com");
    for (auto resolvers :
         {std::vector<upstream::ResolverEntry>{{"bad", up_.url("/fail")}}, std::vector<upstream::ResolverEntry>{}}) {
        SetUp();
        // The list is copied, not moved, because the expected text below still asks whether it is
        // empty.
        const auto res = get("/dns-query?dns=" + b64url(query), state(resolvers));
        // The HTTP exchange itself succeeds; the failure is told inside the DNS message.
        EXPECT_EQ(res.result(), Status::ok);
        EXPECT_EQ(res[http::bhttp::field::content_type], "application/dns-message");
        // 12 bytes is the DNS header; the assertion stops the test before the indexing below could
        // run past a shorter body.
        ASSERT_GE(res.body().size(), 12u);
        EXPECT_EQ(res.body()[0], 0x12);
        EXPECT_EQ(res.body()[1], 0x34);
        // 0x81 is the response bit 0x80 with recursion desired 0x01; 0x82 in the next byte is
        // recursion available 0x80 with response code 2, SERVFAIL.
        EXPECT_EQ(res.body()[2], 0x81);
        EXPECT_EQ(res.body()[3], 0x82);
        const std::string expected =
            resolvers.empty() ? "error=no resolvers configured" : "error=upstream bad returned status 503";
        EXPECT_NE(log_text().find("ERROR zelvane::routes: upstream forward failed, returning SERVFAIL " + expected),
                  std::string::npos)
            << log_text();
    }
}

// The extension is left unset. With a state, the same dns=AAAB is answered 400, so the 500 shows
// that the missing state is reported ahead of the bad message.
TEST_F(Routes, MissingStateIsAnInternalError) {
    http::Request req;
    req.message.target("/dns-query?dns=AAAB");
    const auto res = run(handle_doh_get, std::move(req));
    EXPECT_EQ(res.result(), Status::internal_server_error);
    EXPECT_TRUE(body(res).starts_with("Missing request extension: "));
}

}  // namespace
}  // namespace zelvane::routes
