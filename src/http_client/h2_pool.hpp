// The HTTP/2 connections of one worker thread, one per https origin: every
// exchange of the thread for that origin runs as a stream on it. Exchanges
// that find no connection while one is being opened wait for that one
// instead of opening their own.
//
// Past the server's SETTINGS_MAX_CONCURRENT_STREAMS, further exchanges wait
// (inside their own deadline) for a free stream on the same connection
// rather than opening a second one: RFC 9113 9.1 asks clients not to open
// more than one connection per origin, and the servers DoH runs on allow
// 100 or more streams, more than one worker's share of the queries in flight.
//
// A fresh connection whose server chose http/1.1 by ALPN is handed to the
// caller for HTTP/1.1, and the origin is remembered as an HTTP/1.1 one.
//
// An origin whose connection we closed for a flood or a stall is not dialled
// again for a while (1 s, doubling to 30 s while it goes on, from the start
// once a connection to it served an answer): its exchanges fail at once
// meanwhile, so that the walk moves on, instead of paying a TLS handshake
// for every other query to a server that answers none.
//
// Only the origins a client's exchanges start from are pooled. A redirect
// target gets a connection of its own (open(), held by its exchange) that is
// shut down after its exchange, so a server that redirects to ever new
// addresses costs at most one connection per exchange in flight, and
// nothing after it.
//
// A pooled connection holds a slot of the client's connection cap
// (connection_cap.hpp) from its dial; once the pool has let it go (closed,
// or going away after a GOAWAY), until the pool sees it closed.
//
// Single-threaded, like the worker that owns it.
#pragma once

#include "http_client/connection_cap.hpp"
#include "http_client/dial.hpp"
#include "http_client/exchange.hpp"
#include "http_client/h2_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zelvane::http_client {

// The origin speaks HTTP/1.1: over `fresh` when this exchange's own dial
// found out, else (another exchange's dial did) through the HTTP/1.1 pool.
struct UseHttp1 {
    // On the heap: the HTTP/2 path's frames carry the pointer, not the stream.
    std::unique_ptr<TlsConnection> fresh;
    ConnectionCap::Slot slot{};  // held for `fresh`
};

// An HTTP/2 connection to start a stream on, HTTP/1.1 instead, or why there
// is no connection.
using H2Lease = std::variant<std::shared_ptr<H2Connection>, UseHttp1, Failure>;

// A slot of the connection cap for a new connection, or why there is none.
using SlotOrFailure = boost::system::result<ConnectionCap::Slot, Failure>;
using TakeSlot = std::function<SlotOrFailure()>;

class H2Pool {
public:
    // `opened`, when given, counts the connections opened; it outlives the
    // pool (the client's shared state, held by the shard).
    explicit H2Pool(H2Options options, std::atomic<std::uint64_t>* opened = nullptr)
        : options_{options}, opened_{opened} {}
    ~H2Pool();
    H2Pool(const H2Pool&) = delete;
    H2Pool& operator=(const H2Pool&) = delete;

    // The origin's open HTTP/2 connection, the one being opened, or a new
    // connection opened within `limits` with `tls`, for which `take_slot`
    // (when given) is asked first.
    asio::awaitable<H2Lease> acquire(const std::string& origin, const DialTarget& target, DialLimits limits,
                                     TlsContext& tls, const TakeSlot& take_slot = {});

    // A new connection, kept out of the pool: dials `target` and starts
    // HTTP/2 on it when the server chose h2. With `resume`, through the
    // origins' TLS sessions; without, the session is neither used nor kept
    // (a redirect target, which may be one of ever new origins).
    asio::awaitable<H2Lease> open(const DialTarget& target, DialLimits limits, TlsContext& tls, bool resume = true);

    // Gives back the slots of the connections let go that have closed since.
    void forget_closed();

    // The origin's open connection, or null; the common case, without a coroutine.
    std::shared_ptr<H2Connection> open_connection(std::string_view origin) const;

    // True once a connection to `origin` chose HTTP/1.1: such origins are
    // reached through the HTTP/1.1 pool instead.
    bool speaks_http1(std::string_view origin) const;

    TlsSessionCache& sessions() { return sessions_; }

private:
    struct Dialing;
    struct Origin {
        std::shared_ptr<H2Connection> live;
        ConnectionCap::Slot slot;  // held for `live`
        std::shared_ptr<Dialing> dialing;
        bool http1 = false;
        // The back-off after connections closed for abuse (zero: none), why
        // the last one was, and when the origin may be dialled again.
        Clock::duration backoff{};
        H2Abuse abuse = H2Abuse::None;
        Clock::time_point redial_at{};
    };
    // A connection outside the pool that still holds its slot.
    struct Unlisted {
        std::weak_ptr<H2Connection> connection;
        ConnectionCap::Slot slot;
    };
    // Moves `o`'s connection, closed or going away, out of the pool, and
    // starts or extends the back-off when we closed it for abuse.
    void let_go(Origin& o);
    // Why `o` is not dialled now, or nothing.
    static std::optional<Failure> backing_off(const Origin& o, Clock::time_point now);
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // Declared first, destroyed last: the streams point at its slots.
    TlsSessionCache sessions_;
    H2Options options_;
    std::atomic<std::uint64_t>* opened_;
    std::unordered_map<std::string, Origin, Hash, std::equal_to<>> origins_;
    std::vector<Unlisted> unlisted_;
};

}  // namespace zelvane::http_client
