// An HttpClient's state in one io_context: its HTTP/1.1 idle pool and its
// HTTP/2 connections (with the TLS sessions of every https origin). The
// shards are kept by a service of the io_context, made on a client's first
// request there and destroyed with the context; each is touched only by its
// context's thread. A shard shares the client's options and counters
// (ClientCore), so either may go first.
#pragma once

#include "http_client/connection_cap.hpp"
#include "http_client/h2_pool.hpp"
#include "http_client/http1_pool.hpp"
#include "http_client/options.hpp"

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelvane::http_client {

namespace asio = boost::asio;

// What a client shares with its shards, immutable but for the counters.
struct ClientCore {
    explicit ClientCore(const HttpClientOptions& o)
        : options{o}, cap{std::make_shared<ConnectionCap>(o.max_connections)} {}
    const HttpClientOptions options;
    std::atomic<std::uint64_t> opened{0};  // connections opened, over all shards
    std::atomic<std::uint64_t> idle{0};    // idle HTTP/1.1 connections now, over all shards
    // Connections open now, over all shards, and their cap.
    const std::shared_ptr<ConnectionCap> cap;
};

struct Shard {
    explicit Shard(std::shared_ptr<ClientCore> c);
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // Declared first, so the pools' counters outlive them.
    std::shared_ptr<ClientCore> core;
    H2Pool h2;
    // Destroyed first: the idle HTTP/1.1 connections go before the HTTP/2 ones.
    Http1Pool http1;

    // A slot for a new connection. At the cap, the slots of closed HTTP/2
    // connections are given back first, then this shard's idle HTTP/1.1
    // connections closed, oldest first; empty when that frees none.
    ConnectionCap::Slot take_slot();
};

// An HTTP/1.1 connection that holds `slot` for as long as it lives.
template <typename Stream>
Http1ConnectionPtr make_http1_connection(Stream stream, ConnectionCap::Slot slot) {
    struct Counted {
        Counted(Stream s, ConnectionCap::Slot held) : slot{std::move(held)}, connection{std::move(s)} {}
        ConnectionCap::Slot slot;  // given back after the connection is destroyed
        Http1Connection connection;
    };
    auto counted = std::make_shared<Counted>(std::move(stream), std::move(slot));
    return {counted, &counted->connection};
}

// Client `client`'s shard in `context`, made from `core` on first use. The
// id is unique for the process, so a later client at a dead one's address
// never finds its shards.
Shard& local_shard(asio::execution_context& context, std::uint64_t client, const std::shared_ptr<ClientCore>& core);

}  // namespace zelvane::http_client
