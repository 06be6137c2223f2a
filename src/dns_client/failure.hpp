// What one exchange with a plain-DNS or DoT resolver comes to: the answer
// bytes, or a DnsFailure with the cause for the logs and what resolver health
// needs to know of it.
#pragma once

#include "core/bytes.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace zelvane::dns_client {

struct DnsFailure {
    enum class Kind : unsigned char {
        Ordinary,        // the resolver was reached and something went wrong
        Connect,         // refused or unreachable: ECONNREFUSED, ICMP port unreachable, no route
        ConnectTimeout,  // no TCP connection (or TLS handshake) within the connect limit
        TlsHandshake,    // the TLS handshake failed (the certificate, the protocol)
        SilentTimeout,   // the deadline passed without any answer
        Cancelled,       // the caller's cancellation (a hedge that lost): says nothing of the resolver
    };
    Kind kind = Kind::Ordinary;
    // "Connection refused (os error 111)", "connect timed out after 3 s",
    // "answer truncated and TCP failed: ...".
    std::string cause{};

    // No connection could be made at all: one of these marks a resolver down.
    bool could_not_connect() const {
        return kind == Kind::Connect || kind == Kind::ConnectTimeout || kind == Kind::TlsHandshake;
    }
    bool silent_timeout() const { return kind == Kind::SilentTimeout; }
    bool cancelled() const { return kind == Kind::Cancelled; }
};

// The resolver's answer byte for byte, the client's own ID put back.
using DnsExchangeResult = boost::system::result<Bytes, DnsFailure>;

}  // namespace zelvane::dns_client
