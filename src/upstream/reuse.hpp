// When a failed exchange goes once more on a fresh connection, and when an
// HTTP/1.1 connection goes back to the pool: pure rules, apart from the
// sockets, so that a test can walk their cases.
#pragma once

#include "upstream/exchange.hpp"

#include <cstddef>

namespace zelvane::upstream {

// HTTP/2: a request the server cannot have processed goes once more, on a
// fresh connection (the failed one is closed or going away); one that timed
// out does not, nor a second try.
inline bool resend_h2(const Failure& f, int round) {
    return f.code == Failure::Code::Unprocessed && !f.timed_out && round == 0;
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

}  // namespace zelvane::upstream
