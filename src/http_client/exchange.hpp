// What one try of an upstream exchange comes to, at every layer of the
// client (dialling, HTTP/1.1, HTTP/2): the answer, or a Failure with a code
// to branch on and the cause for the logs. HttpClient turns a Failure into
// its own error text (HttpError).
#pragma once

#include "core/bytes.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace zelvane::http_client {

struct Answer {
    unsigned status = 0;
    std::string location;
    Bytes body;  // kept only for 2xx answers
};

// Why an exchange failed, as far as resolver health goes: the last three show
// the resolver cannot be reached at all, so one of them marks it down at once.
enum class FailureKind {
    Ordinary,                   // three in a row mark the resolver down
    ConnectTimeout,             // no connection (TCP, CONNECT tunnel, TLS) within the connect timeout
    TotalTimeoutWithoutAnswer,  // the exchange's deadline passed before any byte of answer
    TlsHandshake,               // the TLS handshake failed
};

inline constexpr const char* k_own_listener_cause = "the address is this server's own DoH listener";

struct Failure {
    enum class Code {
        // Before the answer's head: no connection, the request not sent, or
        // no head ("error sending request for url (URL)").
        Send,
        // While reading the answer's body ("error decoding response body").
        Body,
        // Before the head, and the server cannot have processed the request
        // (it never got it, or its GOAWAY excluded it): safe to send again on
        // another connection.
        Unprocessed,
        // The server refused the stream (HTTP/2 REFUSED_STREAM, RFC 9113
        // 8.7): not processed either, so safe to send again, on the same
        // connection too. No fault of the server's: it is up and declined
        // this request (busy, or a stream it would not take yet).
        Refused,
        // Refused without connecting: the connection would reach one of our
        // own listeners.
        OwnListener,
    };
    Code code = Code::Send;
    // For the logs: "Connection refused (os error 111)", "connect timed out
    // after 3 s", "GOAWAY from server", ...
    std::string cause;
    // The exchange's deadline passed; the client then says so in the cause.
    bool timed_out = false;
    FailureKind kind = FailureKind::Ordinary;
    // Ended by the caller's cancellation (a hedge that lost): never sent again.
    bool cancelled = false;
    // No connection could be made (for the metrics; health goes by `kind`).
    bool connecting = false;

    static Failure send(std::string cause) { return {.code = Code::Send, .cause = std::move(cause)}; }
    static Failure body(std::string cause) { return {.code = Code::Body, .cause = std::move(cause)}; }
    // Send or Body, by whether the answer's head had come.
    static Failure reading(bool after_head, std::string cause) {
        return after_head ? body(std::move(cause)) : send(std::move(cause));
    }
    static Failure connect(std::string cause) {
        return {.code = Code::Send, .cause = std::move(cause), .connecting = true};
    }
    static Failure unprocessed(std::string cause) { return {.code = Code::Unprocessed, .cause = std::move(cause)}; }
    static Failure refused(std::string cause) { return {.code = Code::Refused, .cause = std::move(cause)}; }
    static Failure own_listener(std::string cause = k_own_listener_cause) {
        return {.code = Code::OwnListener, .cause = std::move(cause)};
    }
    static Failure timeout(bool after_head, std::string cause = "timed out") {
        Failure f = reading(after_head, std::move(cause));
        f.timed_out = true;
        return f;
    }
    // Timed out before any byte of an answer came.
    static Failure silent_timeout() {
        Failure f = timeout(false);
        f.kind = FailureKind::TotalTimeoutWithoutAnswer;
        return f;
    }
    static Failure of_kind(FailureKind kind, std::string cause) {
        return {.code = Code::Send, .cause = std::move(cause), .kind = kind};
    }
    static Failure cancellation() { return {.code = Code::Send, .cause = "cancelled", .cancelled = true}; }
};

using Attempt = boost::system::result<Answer, Failure>;

}  // namespace zelvane::http_client
