// forward_or_servfail against the scripted upstream: the answer passes
// through unchanged, and every kind of failure comes back as the query's own
// SERVFAIL with the upstream's reason beside it.
#include "forward/forward.hpp"

#include "dns/message.hpp"
#include "scripted_upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace zelvane::forward {
namespace {

using test::make_echo_answer;
using test::make_query;

// Runs the forwarding coroutine to its end on the test's own thread, with a scripted server as the
// upstream.
class Forward : public ::testing::Test {
protected:
    // The coroutine works with the local client and view and the caller's query. That holds
    // because run() does not return before the future is ready.
    Forwarded run(std::vector<upstream::ResolverEntry> resolvers, const Bytes& query) {
        const upstream::UpstreamClient client{upstream::DohClient{std::move(resolvers)},
                                              upstream::UpstreamStrategy::RoundRobin};
        auto parsed = dns::parse_dns_message(query);
        EXPECT_TRUE(parsed);
        // This thread also runs the handlers, so it polls the future with a zero wait between
        // them; blocking on it would stall the coroutine. The restart lets a test call run() again
        // after the context has stopped.
        auto fut = asio::co_spawn(io_, forward_or_servfail(client, query, *parsed), asio::use_future);
        // Until it is done: idle pooled connections keep waits pending.
        io_.restart();
        while (fut.wait_for(std::chrono::seconds{0}) != std::future_status::ready) io_.run_one();
        return fut.get();
    }

    asio::io_context io_;  // outlives the client's pooled sockets
    test::ScriptedUpstream up_;
};

TEST_F(Forward, TheAnswerComesBackAsTheUpstreamSentIt) {
    const Bytes query = make_query(0xBEEF, "www.example.com", 28);
    const auto forwarded = run({{"up", up_.url()}}, query);
    EXPECT_FALSE(forwarded.failure);
    ASSERT_TRUE(forwarded.reply);
    // The expected answer is computed from the same query, so the comparison covers the whole
    // message.
    EXPECT_EQ(*forwarded.reply, make_echo_answer(query));
    const auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The upstream must have received the query's exact bytes, and the size check above it allows
    // one request only.
    EXPECT_EQ(reqs[0].body, std::string(query.begin(), query.end()));
}

TEST_F(Forward, AFailureGivesTheQuerysServfailAndTheReason) {
    up_.set("/fail", {.status = 503});
    const Bytes query = make_query(0x1234, "example.com");
    const auto servfail = dns::build_servfail(*dns::parse_dns_message(query));
    ASSERT_TRUE(servfail);
    const struct {
        std::vector<upstream::ResolverEntry> resolvers;
        Failure::Code code;
        std::uint16_t status;
    } cases[] = {
        {{{"bad", up_.url("/fail")}}, Failure::Code::Status, 503},
        {{}, Failure::Code::NoResolvers, 0},
    };
    for (const auto& c : cases) {
        const auto forwarded = run(c.resolvers, query);
        ASSERT_TRUE(forwarded.failure);
        EXPECT_EQ(forwarded.failure->code, c.code);
        EXPECT_EQ(forwarded.failure->status, c.status);
        ASSERT_TRUE(forwarded.reply);
        EXPECT_EQ(*forwarded.reply, *servfail);
    }
}

TEST_F(Forward, AServfailThatWouldNotFitIsAnError) {
    // 254 questions: one 255-byte name, then pointers to it, each expanding
    // to 259 bytes in the SERVFAIL.
    Bytes query{0x12, 0x34, 0x01, 0x00, 0x00, 254, 0, 0, 0, 0, 0, 0};
    // The labels take 64 + 64 + 64 + 62 bytes; the root byte that follows makes 255.
    for (const std::size_t label : {63u, 63u, 63u, 61u}) {
        query.push_back(static_cast<std::uint8_t>(label));
        query.insert(query.end(), label, 'f');
    }
    // The first zero ends the name; type A and class IN follow.
    query.insert(query.end(), {0, 0, 1, 0, 1});
    for (int i = 0; i < 253; ++i) query.insert(query.end(), {0xc0, 0x0c, 0, 1, 0, 1});
    // An empty resolver list makes forwarding fail without a server, so a SERVFAIL has to be
    // built. It would need 12 + 254 * 259 = 65798 bytes, over the limit of 65535, so the reply
    // holds an error while the upstream failure is still reported beside it.
    const auto forwarded = run({}, query);
    ASSERT_TRUE(forwarded.failure);
    ASSERT_FALSE(forwarded.reply);
    EXPECT_EQ(forwarded.reply.error().kind(), dns::DnsMessageError::Kind::Serialize);
}

}  // namespace
}  // namespace zelvane::forward
