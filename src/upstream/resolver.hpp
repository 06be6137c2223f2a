// One resolver as configured, what asking one comes to (the answer, or the
// Failure whose text the front ends log), and the one operation the walks
// call on a resolver of any kind. Below the DoH kind (doh_resolver.hpp) and
// the walks (walk.hpp); handed on by DohClient and UpstreamClient
// (doh_client.hpp).
#pragma once

#include "core/bytes.hpp"
#include "core/failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace zelvane::upstream {

namespace asio = boost::asio;

// One resolver: its name (for logs and errors), its URL (https:// or
// http:// for DoH, udp://, tcp:// or tls:// for plain DNS and DNS over TLS),
// and for tls:// the name its certificate must carry when the URL gives an
// address.
struct ResolverEntry {
    std::string name;
    std::string url;
    std::string tls_name{};
    bool operator==(const ResolverEntry&) const = default;
};

// Why no resolver answered: the one failure of every exchange
// (core/failure.hpp), named with the resolver it is of; message() gives the
// text the front ends log.
using ForwardResult = boost::system::result<Bytes, Failure>;

// The log target of the resolvers and the walks.
inline constexpr std::string_view k_doh_target = "zelvane::upstream::doh_client";

// A resolver as the walks ask it, whatever it is reached over: DoH
// (doh_resolver.hpp) for now, plain DNS and DNS over TLS beside it. Made once
// with the client, then read only, from any worker.
class Resolver {
public:
    virtual ~Resolver() = default;
    // Exchanges `query` with the resolver, ending by `deadline` at the
    // latest and sending at most `max_requests` requests (resends included):
    // its answer, or the Failure, named with the resolver, that says what
    // health needs (kind, refused, our own connection cap, cancelled) and the
    // requests spent. Logs the exchange's own events and counts it in the
    // metrics. A terminal cancellation of the caller ends it promptly with a
    // cancelled Failure.
    virtual asio::awaitable<ForwardResult> exchange(ByteView query, std::chrono::steady_clock::time_point deadline,
                                                    unsigned max_requests) const = 0;
};

}  // namespace zelvane::upstream
