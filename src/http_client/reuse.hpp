// When a failed exchange goes again, and when an HTTP/1.1 connection goes
// back to the pool: pure rules, apart from the sockets, so that a test can
// walk their cases.
#pragma once

#include "http_client/exchange.hpp"

#include <cstddef>

namespace zelvane::http_client {

// The resends one HTTP/2 request has had so far, by cause.
struct H2Resends {
    int refused = 0;      // the server refused the stream
    int unprocessed = 0;  // its GOAWAY excluded the stream, or the connection went first
};

// A refused stream goes again up to this many times.
inline constexpr int k_refused_resends = 3;

// HTTP/2: whether a failed try goes again, within the exchange's deadline;
// counts the resend in `spent`. A refused stream (RFC 9113 8.7) goes again up
// to k_refused_resends times, on the same connection while it is open: the
// server is up and said it did not process it. Any other request the server
// cannot have processed goes once more, on a fresh connection (the failed one
// is closed or going away). One that timed out never goes again.
inline bool resend_h2(const Failure& f, H2Resends& spent) {
    if (f.timed_out) return false;
    if (f.code == Failure::Code::Refused && spent.refused < k_refused_resends) {
        ++spent.refused;
        return true;
    }
    if (f.code == Failure::Code::Unprocessed && spent.unprocessed < 1) {
        ++spent.unprocessed;
        return true;
    }
    return false;
}

// What an HTTP/1.1 try that failed had seen of its connection.
struct Http1Try {
    bool reused = false;       // taken from the pool, not opened for this request
    bool answered = false;     // any byte of an answer head arrived
    std::size_t buffered = 0;  // bytes read and not parsed
};

// HTTP/1.1: a reused connection may have been closed by the server while
// idle. That shows only when nothing of the answer arrived, and then one
// fresh connection gets the request again.
inline bool resend_http1(const Failure& f, const Http1Try& t) {
    return t.reused && !f.timed_out && !t.answered && t.buffered == 0;
}

// How an HTTP/1.1 exchange left its connection.
struct Http1End {
    bool done = false;         // the whole answer was read
    bool keep_alive = false;   // neither side asked to close
    std::size_t leftover = 0;  // bytes past the answer
    unsigned status = 0;
};

// Unread bodies (errors, redirects), leftovers and a switch to another
// protocol make the connection unusable.
inline bool back_to_pool(const Http1End& e) { return e.done && e.keep_alive && e.leftover == 0 && e.status != 101; }

}  // namespace zelvane::http_client
