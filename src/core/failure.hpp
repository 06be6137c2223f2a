// Why an upstream exchange gave no answer: one value made where the exchange
// fails and handed on unchanged, through the HTTP client and the resolver
// walk, to the front end that logs it. Each layer adds only the facts it
// knows (the client the URL and the requests spent, the walk the resolver);
// the text is made from the facts, by message(), where it is logged.
//
// Not bound to HTTP: every resolver kind (DoH, and the plain DNS and DNS over
// TLS exchanges beside it) fails with it, so it lives here, below them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvane {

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
        // Where a try fails.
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
        // Where an exchange fails around its tries.
        // The URL cannot be used ("builder error", "builder error for url (URL)").
        Builder,
        // A redirect cannot be followed ("error following redirect for url (URL)").
        Redirect,
        // A plain DNS or DNS over TLS exchange failed: `cause` says how
        // ("DNS error from upstream NAME: CAUSE").
        Dns,
        // Where the walk fails.
        Status,       // the resolver answered with an error status: "upstream NAME returned status N"
        Cancelled,    // the query was cancelled before any exchange ended: "cancelled"
        NoResolvers,  // "no resolvers configured"
        AllDown,      // "every resolver is down"
    };
    Code code = Code::Send;
    // The underlying cause, for the logs: "Connection refused (os error
    // 111)", "connect timed out after 3 s", "GOAWAY from server", "too many
    // redirects (10)", "status 503 Service Unavailable". A builder error has
    // none from the client; a resolver's kind makes its text the cause.
    std::string cause{};
    // The exchange's deadline passed; the client then says so in the cause.
    bool timed_out = false;
    FailureKind kind = FailureKind::Ordinary;
    // Ended by the caller's cancellation (a hedge that lost): never sent again.
    bool cancelled = false;
    // No connection could be made (for the metrics; health goes by `kind`).
    bool connecting = false;

    // Set by the exchange. The URL its text names, without user information.
    std::string url{};
    // Requests the budget counted on the way to this failure (the first try
    // and every resend, not the first request to each redirect target).
    unsigned requests = 0;
    // Failed at our own connection cap: says nothing of the server.
    bool at_connection_cap = false;
    // Streams the server refused (HTTP/2 REFUSED_STREAM) on the way to this
    // failure, each request then sent again.
    unsigned refused_streams = 0;

    // Set by the walk: the resolver (its name) the failure is of, and for
    // Code::Status the status it answered with.
    std::optional<std::string> resolver{};
    std::uint16_t status = 0;

    // The last try was a refused stream (the resends spent): the server is up
    // and declined the request, which says nothing against its health.
    bool refused() const { return code == Code::Refused; }

    // The text the front ends log: "HTTP error from upstream NAME: error
    // sending request for url (URL)", "upstream NAME returned status 503",
    // "no resolvers configured", "every resolver is down"; without a
    // resolver, the exchange's own text ("error sending request for url
    // (URL)", "error decoding response body", ...).
    std::string message() const;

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
    // A URL that cannot be used; `url` once it parses at all.
    static Failure builder(std::string url = {}) { return {.code = Code::Builder, .url = std::move(url)}; }
    static Failure redirect(std::string url, std::string cause) {
        return {.code = Code::Redirect, .cause = std::move(cause), .url = std::move(url)};
    }
    static Failure bad_status(std::string resolver, std::uint16_t status, std::string cause) {
        return {.code = Code::Status, .cause = std::move(cause), .resolver = std::move(resolver), .status = status};
    }
    static Failure no_resolvers() { return {.code = Code::NoResolvers}; }
    static Failure all_down() { return {.code = Code::AllDown}; }
};

}  // namespace zelvane
