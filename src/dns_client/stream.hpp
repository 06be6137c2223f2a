// A TCP or DoT connection to one resolver, shared by the exchanges of one
// worker thread (RFC 7766 6.2.1.1, RFC 7858 3.3): queries are pipelined, each
// under an ID of the connection's own (so two clients' queries with the same
// ID never clash), and answers taken in whatever order they come, matched by
// ID and question. At most `max_in_flight` queries at once; closed after
// `idle_timeout` without any query in flight. Opening it (TCP, then TLS)
// has `connect_timeout`; exchanges that come meanwhile wait for it.
//
// Only the thread of its executor touches it. What a hostile resolver can
// make it hold is bounded: one message of at most 65,535 bytes being read,
// and the queries in flight.
#pragma once

#include "core/bytes.hpp"
#include "dns_client/failure.hpp"
#include "dns_client/target.hpp"
#include "dns_client/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::dns_client {

using Clock = std::chrono::steady_clock;

struct StreamOptions {
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds idle_timeout{10000};
    std::size_t max_in_flight = 128;
};

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
    // Starts connecting to `resolver` at once; `tls` (with `session`, where
    // the handshake resumes from and stores to) for DoT, null for TCP.
    static std::shared_ptr<StreamConnection> open(const asio::any_io_executor& ex, asio::ip::tcp::endpoint resolver,
                                                  std::shared_ptr<DotContext> tls, std::string tls_name,
                                                  std::shared_ptr<TlsSessionSlot> session, StreamOptions options,
                                                  std::uint64_t* resumed_count = nullptr);
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Sends `query` (a client's, its ID replaced on the wire) and waits for
    // its answer until `deadline`; the answer comes back with the query's ID.
    asio::awaitable<DnsExchangeResult> exchange(ByteView query, Clock::time_point deadline);

    // Takes a new query now: not closed, not retired, below max_in_flight
    // and with few bytes waiting to be written.
    bool has_room() const;
    bool closed() const { return closed_; }
    // The connection answered a query before: a close that loses queries on
    // it may be the resolver's own idle close, worth one try on a new one.
    bool reused() const { return answered_ > 0; }
    std::size_t in_flight() const { return pending_.size(); }
    // The handshake of a DoT connection resumed a session.
    bool resumed() const { return resumed_; }

    // Fails every query in flight with `cause` and closes the socket.
    void close(DnsFailure failure);

    struct Pending;

private:
    StreamConnection(const asio::any_io_executor& ex, std::shared_ptr<DotContext> tls, std::string tls_name,
                     std::shared_ptr<TlsSessionSlot> session, StreamOptions options, std::uint64_t* resumed_count);

    asio::awaitable<void> run(std::shared_ptr<StreamConnection> self, asio::ip::tcp::endpoint resolver);
    asio::awaitable<std::optional<DnsFailure>> connect(asio::ip::tcp::endpoint resolver);
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop(std::shared_ptr<StreamConnection> self);
    asio::ip::tcp::socket& socket();
    std::uint16_t free_id() const;
    void finish(Pending& p);

    asio::any_io_executor executor_;
    std::shared_ptr<DotContext> tls_context_;
    std::string tls_name_;
    std::shared_ptr<TlsSessionSlot> session_;
    StreamOptions options_;
    std::optional<asio::ip::tcp::socket> tcp_;
    std::optional<TlsStream> tls_;
    bool open_ = false;  // connected (and the handshake done)
    bool closed_ = false;
    bool retired_ = false;
    bool resumed_ = false;
    // Counted up when a handshake resumes; its owner (the worker's state)
    // outlives every run of this connection's tasks.
    std::uint64_t* resumed_count_;
    std::uint64_t answered_ = 0;
    // The queries in flight, few enough (max_in_flight) for a linear search.
    std::vector<Pending*> pending_;
    Bytes out_;      // framed queries waiting for the writer
    Bytes writing_;  // the ones being written
    Bytes message_;  // the answer being read
    Clock::time_point last_query_;
    Clock::time_point last_read_;
    asio::steady_timer writer_wake_;
};

}  // namespace zelvane::dns_client
