// The accept loop shared by the HTTP server and the TCP DNS listener: a cap on
// the connections open at once, a pause after an accept error that is not
// about one connection, and accept errors reported at most once a second.
//
// At the cap no accept is started until a connection ends: the kernel's
// listen backlog holds the connections that wait, and nothing is accepted
// only to be closed. When the process is out of descriptors (EMFILE, ENFILE)
// or the kernel out of buffers (ENOBUFS, ENOMEM), the pending connection
// stays pending and accepting again at once would fail again at once: the
// loop waits `error_pause` first, so a full descriptor table costs a wake-up
// a second instead of a core.
//
// The loop runs on the acceptor's executor; stop() is called there too. The
// slots it hands out may be released on any thread.
#pragma once

#include "core/event.hpp"
#include "net/connection_table.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zelvane::net {

namespace asio = boost::asio;

// An accept error that concerns only the connection being accepted (reset,
// aborted, or a network error pending on it, see accept(2)): the next accept
// may well succeed, so it is tried at once.
bool is_connection_error(const boost::system::error_code& ec);

// Lets through one report per interval and counts the ones held back.
class ErrorThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit ErrorThrottle(Clock::duration interval) : interval_{interval} {}
    // True when an error at `now` is to be reported; `suppressed` is then
    // the number of errors held back since the last report.
    bool admit(Clock::time_point now, std::size_t& suppressed);

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    std::size_t held_ = 0;
};

struct AcceptOptions {
    // Connections open at once (at least 1).
    std::size_t max_connections = 1024;
    // Wait after an accept error that is not about one connection. A second:
    // descriptors come free as exchanges end (within the upstream timeout of
    // a few seconds), so retrying much sooner mostly fails again, while the
    // connections that wait in the backlog see a delay well inside a
    // client's connect timeout.
    std::chrono::milliseconds error_pause{1'000};
    // Where the connections are tracked by client and state (shares,
    // handshake cap); none: only counted.
    std::shared_ptr<ConnectionTable> table{};
    // With a table: at the cap, rather than waiting, the oldest connection
    // that is not busy is closed for the new one (the loop waits only while
    // every one is busy).
    bool close_idle_at_cap = false;
};

namespace detail {
struct Gate;
}

struct AcceptFigures {
    std::size_t open = 0;           // connections whose slots are held
    std::uint64_t cap_reached = 0;  // times the loop stopped accepting at the cap
    // What the loop's table did, where the reader adds it (TableFigures).
    std::uint64_t client_closed_oldest = 0;
    std::uint64_t client_refused = 0;
    std::uint64_t handshakes_dropped = 0;
};

// One open connection's share of the cap, held by its task for as long as it
// serves the connection. Releasing it (on any thread) wakes a loop that waits
// at the cap.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<detail::Gate> gate, std::shared_ptr<detail::Entry> entry = nullptr)
        : gate_{std::move(gate)}, entry_{std::move(entry)} {}
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

    void release();
    // The connection's entry in the loop's table, for its task (empty
    // without a table).
    ConnectionHandle handle() const { return ConnectionHandle{entry_}; }

private:
    std::shared_ptr<detail::Gate> gate_;
    std::shared_ptr<detail::Entry> entry_;
};

// Runs `task`, then releases `slot`: the task's connection counts against the
// cap until the task has ended, whichever way it ends.
asio::awaitable<void> holding(ConnectionSlot slot, asio::awaitable<void> task);

struct AcceptHandlers {
    // The executor the next connection's socket is to belong to.
    std::function<asio::any_io_executor()> next_executor;
    // A new connection, with its slot.
    std::function<void(asio::ip::tcp::socket, const asio::ip::tcp::endpoint&, ConnectionSlot)> on_connection;
    // An accept error worth reporting, at most once a second; `suppressed`
    // counts the errors held back since the last call.
    std::function<void(const boost::system::error_code&, std::size_t suppressed)> on_error;
    // Optional: errors passed over without a report (still subject to the
    // pause when they are not about one connection).
    std::function<bool(const boost::system::error_code&)> is_quiet{};
    // Optional: whether the client may be served at all; a connection it
    // refuses is closed before anything else (it takes no slot and no place
    // in the table).
    std::function<bool(const asio::ip::address&)> admit{};
    // Optional: a client at its share in the table, with what was done.
    std::function<void(const asio::ip::address&, ConnectionTable::Verdict)> on_limited{};
};

class AcceptLoop {
public:
    AcceptLoop(asio::ip::tcp::acceptor& acceptor, AcceptOptions options, AcceptHandlers handlers);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Accepts until stop(), then returns an empty code; or until the acceptor
    // is closed by someone else, then returns the error of the failed accept.
    asio::awaitable<boost::system::error_code> run();
    // Ends run() at its next step and closes the acceptor (new connection
    // attempts are then refused by the system). Idempotent.
    void stop();
    // Connections whose slots are still held.
    std::size_t open_connections() const;
    // A reader of the loop's figures, safe from any thread and for as long
    // as it is held, past the loop's end (then: what the slots still hold).
    std::function<AcceptFigures()> figures() const;

private:
    asio::ip::tcp::acceptor& acceptor_;
    const AcceptOptions options_;
    const AcceptHandlers handlers_;
    std::shared_ptr<detail::Gate> gate_;
    // The pause after an error.
    asio::steady_timer timer_;
    // Signalled by the release that frees a slot while the loop waits at the cap.
    Event slot_freed_;
    ErrorThrottle throttle_;
    bool stopped_ = false;
};

}  // namespace zelvane::net
