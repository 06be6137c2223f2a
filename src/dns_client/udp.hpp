// One query over UDP (RFC 1035 4.2.1, RFC 5452): a fresh random ID, a socket
// of its own connected to the resolver, so that the kernel picks a random
// source port and drops datagrams from any other address or port, and an
// ICMP port unreachable comes back as ECONNREFUSED at once. Datagrams that do
// not answer the query (another ID, another question, not a response) are
// dropped and the wait goes on. The query is sent once more when nothing
// answered within `retransmit_after`. Call from a coroutine on the socket's
// single-threaded executor.
#pragma once

#include "core/bytes.hpp"
#include "dns_client/failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>

namespace zelvane::dns_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct UdpOutcome {
    // The answer with the query's own ID put back (TC may be set: the caller
    // decides what follows).
    DnsExchangeResult result = DnsFailure{};
    bool retransmitted = false;
    std::chrono::microseconds latency{0};  // first send to the answer
};

// On a fresh socket, closed when the exchange ends.
asio::awaitable<UdpOutcome> udp_exchange(asio::ip::udp::endpoint resolver, ByteView query, Clock::time_point deadline,
                                         std::chrono::microseconds retransmit_after);

// On `socket`, already open and connected to the resolver (the
// benchmark compares keeping sockets with opening one per exchange).
asio::awaitable<UdpOutcome> udp_exchange_on(asio::ip::udp::socket& socket, ByteView query, Clock::time_point deadline,
                                            std::chrono::microseconds retransmit_after);

}  // namespace zelvane::dns_client
