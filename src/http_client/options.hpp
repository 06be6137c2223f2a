// What an HttpClient is built with: its timeouts, bounds and pool sizes,
// shared by the client and its shards (shard.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zelvane::http_client {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{3000};
    // From the start of a request (redirects included) to the last body byte.
    std::chrono::milliseconds total_timeout{5000};
    unsigned max_redirects = 10;
    // A longer answer body fails ("error decoding response body") as soon as
    // it shows: no DNS message exceeds 65,535 bytes (RFC 1035 4.2.2).
    std::size_t max_body = 65535;
    // With the sweep's half second, below the shortest common server
    // keep-alive timeout (5 s: Apache httpd, Node.js), so we rarely reuse a
    // connection the server is about to close.
    std::chrono::milliseconds idle_timeout{4000};
    // Idle connections kept per pool key and per shard; more are closed on
    // release. Backstops for a client without a cap (the UDP front's own
    // bound on queries in flight): the pool keeps what was recently busy
    // (http1_pool.hpp), and idle ones hold at most three quarters of
    // `max_connections`.
    std::size_t max_idle_per_key = 4096;
    std::size_t max_idle_per_shard = 4096;
    // Connections open at once over every worker, idle ones included; 0: no
    // cap. At the cap a new connection closes the worker's oldest idle
    // HTTP/1.1 connection first; with none, the exchange fails ("too many
    // upstream connections (N)").
    std::size_t max_connections = 0;
    // Trusted besides the system's trust store (tests); empty: none.
    std::string extra_ca_file{};
};

}  // namespace zelvane::http_client
