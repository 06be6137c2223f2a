// The retry and reuse rules of the HTTP client, case by case, without
// sockets: which failures go again, and which HTTP/1.1 connections go back to
// the pool.
#include "http_client/reuse.hpp"

#include <gtest/gtest.h>

namespace zelvane::http_client::test {
namespace {

// A refused stream has three resends of its own; anything else unprocessed
// one; each resend is counted against its own cause.
TEST(ReuseRules, Http2ResendsWhatTheServerCannotHaveProcessed) {
    // `spent` is what earlier tries have used up before this failure, and `resend` is the verdict
    // expected for the next try.
    struct Case {
        const char* name;
        Failure failure;
        H2Resends spent;
        bool resend;
    };
    const Failure goaway = Failure::unprocessed("GOAWAY from server");
    const Failure refused = Failure::refused("stream refused by server");
    // Both timeout cases are copies with only `timed_out` changed, so their false verdict can come
    // from nothing but that flag: the same failures with nothing spent are resent.
    Failure unprocessed_timeout = goaway;
    unprocessed_timeout.timed_out = true;
    Failure refused_timeout = refused;
    refused_timeout.timed_out = true;
    // The limits are tested from both sides: with two refusals spent a third still goes again,
    // with three spent the fourth does not. The mixed rows show that a budget used up by one cause
    // leaves the other's untouched.
    const Case cases[] = {
        {"GOAWAY excluded the stream", goaway, {}, true},
        {"second GOAWAY", goaway, {.unprocessed = 1}, false},
        {"GOAWAY after three refusals", goaway, {.refused = 3}, true},
        {"refused stream", refused, {}, true},
        {"third refusal", refused, {.refused = 2}, true},
        {"fourth refusal", refused, {.refused = 3}, false},
        {"refused after a GOAWAY", refused, {.unprocessed = 1}, true},
        {"deadline passed, unprocessed", unprocessed_timeout, {}, false},
        {"deadline passed, refused", refused_timeout, {}, false},
        {"timed out before the head", Failure::timeout(false), {}, false},
        {"refused after part of an answer", Failure::send("stream refused by server"), {}, false},
        {"reset after the request went", Failure::send("stream reset by server (CANCEL)"), {}, false},
        {"body too long", Failure::body("answer body over 65535 bytes"), {}, false},
        {"our own listener", Failure::own_listener(), {}, false},
    };
    for (const auto& c : cases) {
        // `resend_h2` changes the counters it is given, so each case works on a copy and keeps
        // `c.spent` as the value to compare with.
        H2Resends spent = c.spent;
        EXPECT_EQ(resend_h2(c.failure, spent), c.resend) << c.name;
        // Both counters are checked at once, so charging the wrong one or both fails. From
        // `{.refused = 2}`, a resend of a refused stream must leave refused at 3 and unprocessed
        // at 0.
        const bool counted_refused = spent.refused == c.spent.refused + 1 && spent.unprocessed == c.spent.unprocessed;
        const bool counted_other = spent.unprocessed == c.spent.unprocessed + 1 && spent.refused == c.spent.refused;
        const bool unchanged = spent.refused == c.spent.refused && spent.unprocessed == c.spent.unprocessed;
        // A failure that is not sent again must use up nothing, whichever rule turned it down.
        if (!c.resend) {
            EXPECT_TRUE(unchanged) << c.name;
        } else if (c.failure.code == Failure::Code::Refused) {
            EXPECT_TRUE(counted_refused) << c.name;
        } else {
            EXPECT_TRUE(counted_other) << c.name;
        }
    }
}

// A resend needs a reused connection, no sign of an answer and no timeout. Each later row that
// expects false breaks at least one of these.
TEST(ReuseRules, Http1ResendsOnAStaleReusedConnectionOnly) {
    struct Case {
        const char* name;
        Failure failure;
        // What was seen on the connection during the try; fields a row leaves out keep their
        // defaults.
        Http1Try seen;
        bool resend;
    };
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
    // No budget is passed in here: the verdict rests on the failure and on what the connection
    // showed.
    for (const auto& c : cases) {
        EXPECT_EQ(resend_http1(c.failure, c.seen), c.resend) << c.name;
    }
}

// The status matters only when it is 101: a 503 read to its end leaves the connection as usable as
// a 200 does.
TEST(ReuseRules, Http1ConnectionGoesBackWhenCleanlyDone) {
    struct Case {
        const char* name;
        Http1End end;
        bool back;
    };
    // Each row that expects false differs from one of the first two in a single field, so it pins
    // down one condition: done, keep-alive, no leftover bytes, or no protocol switch.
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
}  // namespace zelvane::http_client::test
