// The retry and reuse rules of the upstream client, case by case, without
// sockets: which failures go once more on a fresh connection, and which
// HTTP/1.1 connections go back to the pool.
#include "upstream/reuse.hpp"

#include <gtest/gtest.h>

namespace zelvane::upstream::test {
namespace {

// A resend needs three things together: a failure marked unprocessed, round 0, and no timeout. The
// same GOAWAY failure expects true at round 0 and false at round 1, so a server that keeps
// refusing cannot cause an endless loop here.
TEST(ReuseRules, Http2ResendsOnlyWhatTheServerCannotHaveProcessedOnce) {
    struct Case {
        const char* name;
        Failure failure;
        int round;
        bool resend;
    };
    // Differs from the first row only in this flag, which shows that a passed deadline outweighs
    // the proof that the server did nothing.
    Failure unprocessed_timeout = Failure::unprocessed("GOAWAY from server");
    unprocessed_timeout.timed_out = true;
    const Case cases[] = {
        {"GOAWAY excluded the stream", Failure::unprocessed("GOAWAY from server"), 0, true},
        {"refused stream", Failure::unprocessed("stream refused by server"), 0, true},
        {"second round", Failure::unprocessed("GOAWAY from server"), 1, false},
        {"deadline passed", unprocessed_timeout, 0, false},
        {"timed out before the head", Failure::timeout(false), 0, false},
        {"reset after the request went", Failure::send("stream reset by server (CANCEL)"), 0, false},
        {"body too long", Failure::body("answer body over 65535 bytes"), 0, false},
        {"our own listener", Failure::own_listener(), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resend_h2(c.failure, c.round), c.resend) << c.name;
    }
}

// A server may close an idle kept connection just as the next request goes out, so a close or
// write failure there earns a resend. Any sign of an answer, or a timeout, rules it out.
TEST(ReuseRules, Http1ResendsOnAStaleReusedConnectionOnly) {
    struct Case {
        const char* name;
        Failure failure;
        Http1Try seen;
        bool resend;
    };
    // Shared by three rows, so their differing results come from the connection's state alone:
    // reused gives true, fresh gives false, and reused with 3 buffered bytes gives false because
    // the server had begun to reply.
    const Failure closed = Failure::send("connection closed before the answer");
    const Case cases[] = {
        {"reused, closed before any answer", closed, {.reused = true}, true},
        {"reused, write failed", Failure::send("connection error: Broken pipe (os error 32)"), {.reused = true}, true},
        {"fresh connection", closed, {.reused = false}, false},
        {"reused, timed out", Failure::timeout(false), {.reused = true}, false},
        {"reused, part of a head came",
         Failure::send("bad answer head: partial message"),
         {.reused = true, .answered = true},
         false},
        {"reused, bytes left unparsed", closed, {.reused = true, .buffered = 3}, false},
        {"reused, body failed", Failure::body("answer body: end of stream"), {.reused = true, .answered = true}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resend_http1(c.failure, c.seen), c.resend) << c.name;
    }
}

// Status alone does not decide reuse: a 503 read to its end goes back, while a 503 with its body
// unread does not, as the rest would be taken for the next answer. One leftover byte has the same
// effect, and after a 101 the connection no longer speaks HTTP/1.1.
TEST(ReuseRules, Http1ConnectionGoesBackWhenCleanlyDone) {
    struct Case {
        const char* name;
        Http1End end;
        bool back;
    };
    const Case cases[] = {
        {"whole answer, keep-alive", {.done = true, .keep_alive = true, .status = 200}, true},
        {"error status read whole", {.done = true, .keep_alive = true, .status = 503}, true},
        {"body left unread", {.done = false, .keep_alive = true, .status = 503}, false},
        {"server asked to close", {.done = true, .keep_alive = false, .status = 200}, false},
        {"bytes past the answer", {.done = true, .keep_alive = true, .leftover = 1, .status = 200}, false},
        {"switching protocols", {.done = true, .keep_alive = true, .status = 101}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(back_to_pool(c.end), c.back) << c.name;
    }
}

}  // namespace
}  // namespace zelvane::upstream::test
