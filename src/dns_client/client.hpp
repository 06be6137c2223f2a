// The client of one plain-DNS or DoT resolver: one exchange is the query's
// bytes sent to it and its answer's bytes back, or a DnsFailure.
//
//   udp://  a datagram on a socket of its own (udp.hpp), the query sent once
//           more after the resolver's usual answer time (answer_times.hpp),
//           and again over TCP when the answer is truncated (RFC 7766 5);
//   tcp://, tls://  pipelined on this worker's connections to the resolver
//           (stream.hpp): at most `max_connections_per_worker` of them,
//           opened as the ones there are fill up, each resumed from the
//           worker's last TLS session with the resolver.
//
// A DnsClient is immutable and may be shared by every worker thread; what
// each worker keeps (its connections, answer times, TLS session) lives in a
// service of that worker's io_context and goes with it. Call exchange() from
// coroutines on single-threaded io_contexts. A caller that cancels an
// exchange (a lost hedge) should set this_coro::throw_if_cancelled(false),
// so that it sees the Cancelled failure.
#pragma once

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "dns_client/failure.hpp"
#include "dns_client/stream.hpp"
#include "dns_client/target.hpp"
#include "dns_client/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvane::dns_client {

struct DnsClientOptions {
    StreamOptions stream{};
    std::size_t max_connections_per_worker = 4;
    // DoT: the context to share between resolvers; null: one is built, with
    // `extra_ca_file` (a PEM file trusted beside the system's; tests) too.
    std::shared_ptr<DotContext> tls{};
    std::string extra_ca_file{};
};

class DnsClient {
public:
    // Fails only when a DoT context had to be built and could not be.
    static Result<std::shared_ptr<DnsClient>> make(DnsResolverTarget target, DnsClientOptions options = {});

    const DnsResolverTarget& target() const { return target_; }

    // Sends `query` (a DNS message, its ID the client's) and returns the
    // answer, ending by `deadline` at the latest. A target whose host still
    // needs resolving fails at once (Connect).
    asio::awaitable<DnsExchangeResult> exchange(ByteView query, Clock::time_point deadline) const;

    // This worker's TCP and DoT connections to the resolver (tests, metrics).
    struct Connections {
        std::size_t open = 0;       // open or opening now
        std::uint64_t opened = 0;   // since the start
        std::uint64_t resumed = 0;  // of those, DoT handshakes that resumed a session
    };
    Connections connections_here(asio::execution_context& context) const;

    DnsClient(DnsResolverTarget target, DnsClientOptions options);

private:
    DnsResolverTarget target_;
    DnsClientOptions options_;
    std::uint64_t id_;  // names this client's state in each worker
};

}  // namespace zelvane::dns_client
