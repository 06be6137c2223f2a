// Who holds a front's connections and what each is doing, so that one client
// cannot take the front from the others:
//  - a share per client (an IPv4 address, an IPv6 /64; a v4-mapped address
//    counts as its IPv4): past it, that client's oldest connection still in
//    its TLS handshake or idle (between requests or reading one) is closed
//    for the new one, and with all of them busy the new one is refused;
//  - a cap on TLS handshakes in progress, past which the oldest is dropped;
//  - for a listener that would rather serve a new connection than keep a
//    stalled one (the metrics listener), the oldest connection that is not
//    busy closed at the accept loop's cap (admit with `need_room`).
//
// Thread-safe. admit() and a connection's release take a short lock (accept
// and close only, never a query); a connection's task reports its state with
// a relaxed store, which the table reads when it picks one to close. It holds
// an entry per open connection and a bucket per client with one, so the
// accept loops' caps bound it. A connection is closed from outside by
// shutting its socket down on the socket's own executor; a task that
// changes its state between the table's look and the close loses that
// connection as it would to a reset.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelvane::net {

namespace asio = boost::asio;

enum class ConnectionState : std::uint8_t {
    Handshake,  // TLS not yet established
    Idle,       // no query in progress: between requests, or reading one
    Busy,       // a query in progress, or its answer not yet written
};

struct TableOptions {
    // Connections one client may hold; 0: no share.
    std::size_t per_client = 0;
    // TLS handshakes in progress at once; 0: no cap.
    std::size_t max_handshakes = 0;
    // Connections begin in their TLS handshake (else idle).
    bool tls = false;
};

struct TableFigures {
    std::uint64_t client_closed_oldest = 0;
    std::uint64_t client_refused = 0;
    std::uint64_t handshakes_dropped = 0;
};

// A client as the share counts it: the address's 16 bytes in IPv6 form, the
// low 64 bits cleared for IPv6 proper.
using ClientKey = std::array<std::uint8_t, 16>;
ClientKey client_key(const asio::ip::address& address);

class ConnectionTable;

namespace detail {

struct Entry;

struct KeyHash {
    std::size_t operator()(const ClientKey& key) const noexcept;
};

// One client's connections, oldest first; `live` counts those not being closed.
struct ClientBucket {
    std::list<Entry*> connections;
    std::size_t live = 0;
};

// One open connection. The state is the task's to write; the links and
// `doomed` are under the table's lock; the socket and `close_asked` belong to
// the connection's executor.
struct Entry : std::enable_shared_from_this<Entry> {
    Entry(std::shared_ptr<ConnectionTable> t, asio::any_io_executor ex, ConnectionState s)
        : table{std::move(t)}, executor{std::move(ex)}, state{s} {}

    const std::shared_ptr<ConnectionTable> table;
    const asio::any_io_executor executor;
    std::atomic<ConnectionState> state;
    // Set while the connection counts against the handshake cap.
    std::atomic<bool> handshaking{false};

    asio::ip::tcp::socket* socket = nullptr;
    bool close_asked = false;

    bool doomed = false;
    bool linked = false;
    bool in_handshakes = false;
    ClientKey key{};
    ClientBucket* bucket = nullptr;
    std::list<Entry*>::iterator in_all;
    std::list<Entry*>::iterator in_bucket;
    std::list<Entry*>::iterator in_handshake_list;
};

}  // namespace detail

// Ends the watch of a socket that ConnectionHandle::attach began.
class SocketWatch {
public:
    SocketWatch() = default;
    explicit SocketWatch(std::shared_ptr<detail::Entry> entry) : entry_{std::move(entry)} {}
    SocketWatch(SocketWatch&&) noexcept = default;
    SocketWatch& operator=(SocketWatch&&) noexcept = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() {
        if (entry_) entry_->socket = nullptr;
    }

private:
    std::shared_ptr<detail::Entry> entry_;
};

// A connection's task's side of its entry; empty (every call a no-op) for a
// connection outside any table.
class ConnectionHandle {
public:
    ConnectionHandle() = default;
    explicit ConnectionHandle(std::shared_ptr<detail::Entry> entry) : entry_{std::move(entry)} {}

    // From the connection's executor. Leaving Handshake ends the
    // connection's count against the handshake cap (once per connection);
    // otherwise a relaxed store, and none when the state is unchanged.
    void set(ConnectionState state) const noexcept {
        if (!entry_) return;
        const auto was = entry_->state.load(std::memory_order_relaxed);
        if (was == state) return;
        entry_->state.store(state, std::memory_order_relaxed);
        if (was == ConnectionState::Handshake) end_handshake();
    }
    // The socket the table closes this connection by, from now until the
    // watch ends (before the socket goes). On the socket's executor. A close
    // asked for before this applies at once.
    [[nodiscard]] SocketWatch attach(asio::ip::tcp::socket& socket) const;

private:
    void end_handshake() const noexcept;
    std::shared_ptr<detail::Entry> entry_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    enum class Verdict : std::uint8_t {
        Admitted,
        ClosedOldest,  // admitted; the client's oldest idle connection closed for it
        Refused,       // the client's connections are all busy
        NoRoom,        // `need_room`, and every connection is busy
    };
    struct Admission {
        Verdict verdict = Verdict::Refused;
        std::shared_ptr<detail::Entry> entry;  // none when refused
    };

    explicit ConnectionTable(TableOptions options) : options_{options} {}

    // A new connection from `peer`, whose socket belongs to `executor`.
    // `need_room`: the accept loop is at its cap and wants the oldest
    // connection that is not busy closed first (NoRoom when there is none).
    // A client at or over its share has its oldest connections that are not
    // busy closed until it is under it, and with none left to close the new
    // one is refused.
    Admission admit(const asio::ip::address& peer, const asio::any_io_executor& executor, bool need_room = false);
    // Some open connection is not busy and not already being closed.
    bool has_idle() const;
    // The connection has ended: out of the table.
    void release(detail::Entry& entry);

    // A new share (0: none), from the next admit() on. A client holding more
    // than it keeps those connections until its next one comes: then its
    // connections that are not busy go, oldest first, down to the share,
    // and busy ones stay (closing them would lose their queries).
    void set_per_client(std::size_t per_client);
    std::size_t per_client() const;

    TableFigures figures() const;
    std::size_t handshakes() const { return handshakes_.load(std::memory_order_relaxed); }

private:
    friend class ConnectionHandle;
    // Marks `entry` closed and queues it for the close (under the lock).
    void doom(detail::Entry& entry, std::vector<std::shared_ptr<detail::Entry>>& closing);
    static void uncount_handshake(detail::Entry& entry) noexcept;
    detail::Entry* oldest_not_busy(std::list<detail::Entry*>& list) const;

    TableOptions options_;  // per_client under mutex_, the rest as built
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::uint64_t> closed_oldest_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> handshakes_dropped_{0};

    mutable std::mutex mutex_;
    // Under mutex_: every connection in accept order; those that began in a
    // handshake, in accept order, the ones past it dropped as a scan meets
    // them; the clients with a connection open.
    std::list<detail::Entry*> all_;
    std::list<detail::Entry*> handshaking_;
    std::unordered_map<ClientKey, detail::ClientBucket, detail::KeyHash> clients_;
};

}  // namespace zelvane::net
