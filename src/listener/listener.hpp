// The plain DNS front end: UDP and TCP listeners on one address, and the relay
// that turns one query's bytes into the bytes of its reply.
#pragma once

#include "access/gate.hpp"
#include "cache/cache.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/runtime.hpp"
#include "forward/plan.hpp"
#include "forward/router.hpp"
#include "listener/memory_trim.hpp"
#include "metrics/metrics.hpp"
#include "net/connection_table.hpp"
#include "ratelimit/limiter.hpp"
#include "tls/server_tls.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::dns::listener {

namespace asio = boost::asio;

// Why a listener ended: what happened, to branch on, and the system's text.
class ListenerError {
public:
    enum class Kind { UdpBind, TcpBind, AcceptEnded };
    ListenerError(Kind kind, std::string system_text) : kind_{kind}, text_{std::move(system_text)} {}
    Kind kind() const { return kind_; }
    // "failed to bind UDP socket: ...", "failed to bind TCP listener: ...",
    // "TCP listener stopped accepting: ...".
    std::string message() const;
    // A bind refused for want of privilege (EACCES).
    bool permission_denied() const;

private:
    Kind kind_;
    std::string text_;
};

// For an ERROR event on a bind that EACCES refused on a port below 1024:
// what the operator is missing. Empty otherwise.
std::string_view bind_hint(const ListenerError& error, std::string_view listen);
// The failure as the service manager's status line shows it:
// "<addr>: failed to bind UDP socket: ..." with the hint in parentheses.
std::string bind_status(const ListenerError& error, std::string_view listen);

// The outcome of every bind the listeners make (two per address), for the
// readiness notification. add() may be called from any thread; wait() and
// the constructor's executor belong to the one waiter.
class BindReport : public std::enable_shared_from_this<BindReport> {
public:
    BindReport(asio::any_io_executor waiter, std::size_t expected)
        : waiter_{std::move(waiter)}, expected_{expected}, event_{waiter_} {}
    // `failure` empty: that bind succeeded.
    void add(std::string failure);
    // The failures once every bind has reported, in the order they came.
    asio::awaitable<std::vector<std::string>> wait();

private:
    asio::any_io_executor waiter_;
    std::size_t expected_;
    std::size_t reported_ = 0;  // waiter's executor only, as are the next two
    std::vector<std::string> failures_;
    Event event_;
};

struct ListenerOptions {
    // Datagrams relayed at once; at the bound the listener stops reading and
    // lets the kernel queue absorb the burst.
    std::size_t udp_max_in_flight = 4096;
    // A TCP client must deliver each whole query within this time of its
    // first byte, and take each answer we write within it.
    std::chrono::milliseconds tcp_query_timeout{10'000};
    // A TCP connection with nothing in flight and no query begun is closed
    // after this long (RFC 7766 section 6.2.3). Ten seconds outlasts the gap
    // between a stub's A and AAAA or a forwarder's burst, and lets go of
    // clients that have moved on, so idle connections do not pile up.
    std::chrono::milliseconds tcp_idle_timeout{10'000};
    // Queries of one TCP connection relayed at once; at the bound its reader
    // stops until one is answered. Thirty-two covers what pipelining clients
    // keep outstanding (a stub two, forwarders and load tools a few dozen)
    // while one connection still cannot hold more than a small share of the
    // upstream's capacity.
    std::size_t tcp_max_in_flight = 32;
    // TCP connections open at once; at the cap the listener accepts no more
    // until one ends (the listen backlog holds the rest).
    std::size_t tcp_max_connections = 1024;
    // Pause after an accept error that is not about one connection (out of
    // descriptors, say): accepting again at once would only fail again.
    std::chrono::milliseconds tcp_accept_error_pause{1'000};
    // A DNS-over-TLS client must finish its handshake within this time.
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    // Connections one client (an IPv4 address, an IPv6 /64) may hold on each
    // stream front, TCP and DoT apart: past it its oldest connection in its
    // handshake or without a query in flight is closed for the new one, and
    // with none such the new one is refused. 0: no share.
    std::size_t max_connections_per_client = 0;
    // DoT handshakes in progress at once; a new connection at the cap drops
    // the oldest. 0: no cap.
    std::size_t max_tls_handshakes = 1024;
    // DNS over TLS (RFC 7858) on these addresses as well, when `tls` is set:
    // the same connection handler after the handshake, TCP's limits, and the
    // TCP connection cap shared between all the stream listeners.
    std::vector<std::string> dot_listen{};
    std::shared_ptr<tls::ServerTls> tls{};
    // Memory given back after a burst of queries (memory_trim.hpp).
    TrimOptions trim{};
    // What the listeners count their queries in flight on. Left empty,
    // run_dns_listeners makes one and trims by it; handle_tcp_connection
    // alone counts nothing then.
    std::shared_ptr<QueryGauge> gauge{};
    // What the TCP and DoT connections count themselves on while open (the
    // HTTP server may count its own on the same), for the same trim. Left
    // empty, run_dns_listeners makes one.
    std::shared_ptr<BurstGauge> connections{};
    // What every query is served with: the default resolvers, the routes,
    // the cache and the query rate, each query taking the one current when
    // it arrives. Null: a plan that never changes, of the client the
    // listeners are given and the next three.
    std::shared_ptr<forward::CurrentPlan> plan{};
    // The answer cache both listeners answer from; none: every query goes upstream.
    std::shared_ptr<cache::Cache> cache{};
    // The routes to take before the default resolvers; null: none.
    std::shared_ptr<const forward::Router> router{};
    // Clients outside the allow list are refused: a UDP datagram dropped, a
    // TCP connection closed at accept. None: every client is served.
    std::shared_ptr<access::Gate> gate{};
    // Each client's query rate, checked on every query after the allow list:
    // a UDP query over it dropped, a TCP or DoT one answered REFUSED. None:
    // no limit.
    std::shared_ptr<ratelimit::RateLimiter> rate_limit{};
    // The stream fronts' connection tables (make_stream_table), when the
    // caller keeps them to change the per-client share later; none: made by
    // run_dns_listeners.
    std::shared_ptr<net::ConnectionTable> tcp_table{};
    std::shared_ptr<net::ConnectionTable> dot_table{};
    // Told each bind's outcome, when given.
    std::shared_ptr<BindReport> bind_report{};
    // Where queries and connections are counted; null: nowhere. Outlives
    // the listeners.
    metrics::Metrics* metrics = nullptr;
};

// Sets `options.plan` to a fixed plan of `client` and the options' cache,
// routes and rate when it is not set.
void with_plan(ListenerOptions& options, const upstream::UpstreamClient& client);

// Spawns a UDP listener and a TCP listener for each address, in order, and
// the task that trims memory after bursts, and returns when any listener has
// ended (in practice only when one failed to bind). Never fails.
asio::awaitable<void> run_dns_listeners(upstream::UpstreamClient client, std::vector<std::string> listen,
                                        Runtime& runtime, ListenerOptions options = {});

// Binds the UDP socket and serves it: one worker reads it, and the datagrams
// are relayed concurrently, on that worker while the load is light and on
// more of them as it grows, each sending its replies directly, at most
// `udp_max_in_flight` in flight in all. Ends only when the bind fails.
asio::awaitable<ListenerError> run_udp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options = {});

// Binds the TCP listening socket and accepts for ever (at most
// `tcp_max_connections` open at once), each connection onto the next worker
// with a task of its own. Ends only when the bind fails (or with AcceptEnded,
// should the acceptor ever be closed under it).
// `table` is the front's, shared by its acceptors (make_stream_table); none:
// one of its own, counted in the metrics.
asio::awaitable<ListenerError> run_tcp_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options = {},
                                                std::shared_ptr<net::ConnectionTable> table = nullptr);
// The same for DNS over TLS on `listen`, each connection's TLS handshake
// first (within `tls_handshake_timeout`, counted in the cap). Its events are
// the TCP listener's with transport=tls.
asio::awaitable<ListenerError> run_dot_listener(std::string listen, const upstream::UpstreamClient& client,
                                                Runtime& runtime, ListenerOptions options,
                                                std::shared_ptr<net::ConnectionTable> table = nullptr);

// The connection table of a stream front (DoT when `is_tls`) by `options`'
// share and handshake cap, and its figures counted in `metrics`.
std::shared_ptr<net::ConnectionTable> make_stream_table(const ListenerOptions& options, bool is_tls);
void watch_table(metrics::Metrics& metrics, bool is_tls, const std::shared_ptr<net::ConnectionTable>& table);

// Serves one connection (RFC 7766): length-prefixed queries (RFC 1035
// section 4.2.2) until the client closes its side, the idle limit passes or
// an I/O error; each query relayed at once, each answer written whole as it
// completes (out of order), at most `tcp_max_in_flight` in flight. After the
// client's half-close the answers in flight are written, then it closes. The
// error is the failure that ended it ("early eof" when the peer closed inside
// a query, a timeout, a system error).
// `handle` is the connection's place in its front's table, told its state.
asio::awaitable<Result<void>> handle_tcp_connection(asio::ip::tcp::socket socket, upstream::UpstreamClient client,
                                                    asio::ip::tcp::endpoint peer, ListenerOptions options,
                                                    net::ConnectionHandle handle = {});
// The same after a server TLS handshake with `context`.
asio::awaitable<Result<void>> handle_dot_connection(asio::ip::tcp::socket socket, upstream::UpstreamClient client,
                                                    asio::ip::tcp::endpoint peer, ListenerOptions options,
                                                    std::shared_ptr<tls::ServerContext> context,
                                                    net::ConnectionHandle handle = {});

}  // namespace zelvane::dns::listener
