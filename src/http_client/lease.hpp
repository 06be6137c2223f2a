// The connection for the next request of one exchange, over both pools and
// the dial: an HTTP/2 connection to start a stream on while the origin
// speaks it, else an HTTP/1.1 one (idle in the pool, or dialled). The lease
// owns the connection cap's slots of what it dials and the fall back to
// HTTP/1.1 when a server picks it by ALPN. When a failed request goes again
// is not decided here: that is the retry loop's, by the rules of reuse.hpp.
//
// Only the connections of the URL an exchange starts from are pooled; a
// redirect target's are its try's own, closed after it (h2_pool.hpp).
//
// Single-threaded, like the shard it leases from.
#pragma once

#include "http_client/connection_cap.hpp"
#include "http_client/dial.hpp"
#include "http_client/exchange.hpp"
#include "http_client/h2_connection.hpp"
#include "http_client/h2_pool.hpp"
#include "http_client/http1_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <variant>

namespace zelvane::http_client {

class HttpClient;
struct RequestUrl;
struct Shard;

struct Http1Lease {
    Http1ConnectionPtr connection;
    bool reused = false;  // taken from the pool, not dialled for this request
};

// What a lease comes to: none ready (ready() only: a dial is due), an HTTP/2
// connection, an HTTP/1.1 one, or why there is none.
using Lease = std::variant<std::monostate, std::shared_ptr<H2Connection>, Http1Lease, Failure>;

// What the next request may go over: any connection, or (a resend after a
// pooled HTTP/1.1 connection was found closed) a newly dialled HTTP/1.1 one.
enum class Want { Any, FreshHttp1 };

class Leases {
public:
    // For one exchange: `home_key` is the pool key of the URL it starts from,
    // `deadline` its end, which bounds every dial too.
    Leases(const HttpClient& client, Shard& shard, std::string_view home_key, Clock::time_point deadline);
    Leases(const Leases&) = delete;
    Leases& operator=(const Leases&) = delete;
    ~Leases();

    // Starts a try (the first, or one of a redirect target): the last try's
    // own HTTP/2 connection is shut down, its slot given back.
    void new_try();

    // An open connection for `u` at once, without a coroutine (the common
    // case), or none: then lease() dials.
    Lease ready(const RequestUrl& u, Want want);
    // When ready() gave none: the HTTP/2 connection being dialled by another
    // exchange, or a new connection (HTTP/2, or HTTP/1.1 when the server
    // chose it), or why none can be had.
    asio::awaitable<Lease> lease(const RequestUrl& u, Want want);

    // After an answer on `c`: back to the pool when the connection may be
    // reused and belongs to the pool (taken from it, or the exchange's own
    // origin's); else closed.
    void give_back(const RequestUrl& u, Http1Lease c, bool reusable);
    // Closes `u`'s idle HTTP/1.1 connections: one of them was found dead.
    void drop_idle(const RequestUrl& u);

    // The last lease failed at the client's connection cap, which says
    // nothing of the server.
    bool at_connection_cap() const { return at_cap_; }

private:
    bool pooled(const RequestUrl& u) const;
    DialLimits limits() const;
    SlotOrFailure take_slot();
    asio::awaitable<H2Lease> lease_h2(const RequestUrl& u);
    asio::awaitable<Lease> dial_http1(const RequestUrl& u);

    const HttpClient& client_;
    Shard& shard_;
    std::string_view home_key_;
    Clock::time_point deadline_;
    const TakeSlot take_slot_;
    // A redirect target's own HTTP/2 connection and its slot, shut down
    // when replaced and when the try ends: its GOAWAY goes out and the
    // socket closes in the next turns of the loop, its only stream being
    // done, so the slot goes back at once.
    std::shared_ptr<H2Connection> own_;
    ConnectionCap::Slot own_slot_;
    bool at_cap_ = false;
};

}  // namespace zelvane::http_client
