/*
 * Sends a query to one resolver and returns the answer, over UDP with a TCP fallback or over a
 * small pool of stream connections. Each exchange first finds the calling worker's state, through
 * a thread-local cache in front of a service owned by the io_context, and then hands the query to
 * the UDP or the stream path. That state holds the answer times, the TLS session and the
 * connections; it has no lock, so it must only be touched from its own context's thread.
 * References to it stay valid across suspensions until the context shuts down.
 */
#include "dns_client/client.hpp"

#include "dns_client/answer_times.hpp"
#include "dns_client/match.hpp"
#include "dns_client/udp.hpp"

#include <fmt/format.h>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

namespace zelvane::dns_client {

namespace {

// Counting from 1 keeps 0 free for an empty cache entry, and a client built at a destroyed one's
// address still gets state of its own.
std::atomic<std::uint64_t> g_next_client{1};

// One client's state in one worker.
struct WorkerState {
    AnswerTimes times;
    // Handed to each TLS connection this client opens in this worker, so a later handshake can
    // resume what an earlier one stored.
    std::shared_ptr<TlsSessionSlot> session = std::make_shared<TlsSessionSlot>();
    std::vector<std::shared_ptr<StreamConnection>> connections;
    std::uint64_t opened = 0;
    // Connections count into this through a raw pointer, so a WorkerState must keep its address
    // while they can still finish a handshake.
    std::uint64_t resumed = 0;
};

// Bumped when any state service shuts down, which invalidates every thread's
// cached entry: a new io_context may reuse a dead one's address.
std::atomic<std::uint64_t> g_epoch{0};

class StateService : public asio::execution_context::service {
public:
    using key_type = StateService;
    static inline asio::execution_context::id id;

    explicit StateService(asio::execution_context& context) : asio::execution_context::service{context} {}

    WorkerState& state(std::uint64_t client) {
        auto& slot = states_[client];
        if (!slot) slot = std::make_unique<WorkerState>();
        return *slot;
    }
    // Looks up without creating, so asking for metrics leaves no empty state behind in a worker
    // that never used the client.
    WorkerState* find(std::uint64_t client) {
        auto it = states_.find(client);
        return it == states_.end() ? nullptr : it->second.get();
    }

private:
    void shutdown() override {
        g_epoch.fetch_add(1, std::memory_order_acq_rel);
        for (auto& [client, s] : states_) {
            // Closing must come before the clear: a connection's coroutine can outlive the list,
            // and once closed it no longer writes to the `resumed` counter freed below.
            for (auto& c : s->connections) c->close(DnsFailure{.cause = "shutting down"});
        }
        states_.clear();
    }

    std::unordered_map<std::uint64_t, std::unique_ptr<WorkerState>> states_;
};

// use_service locks the context's registry; a thread mostly asks for one
// client's state after another's, so a one-entry cache saves the lock.
struct StateCache {
    asio::execution_context* context = nullptr;
    std::uint64_t client = 0;
    std::uint64_t epoch = 0;
    WorkerState* state = nullptr;
};
thread_local StateCache t_cache;

WorkerState& local_state(asio::execution_context& context, std::uint64_t client) {
    StateCache& cache = t_cache;
    const std::uint64_t epoch = g_epoch.load(std::memory_order_acquire);
    // All three must match. The initial null context equals no real one, so a thread's first call
    // always goes to the service; after a shutdown moves the epoch from 0 to 1, an entry stored
    // under 0 misses too.
    if (cache.context != &context || cache.client != client || cache.epoch != epoch) {
        cache = {&context, client, epoch, &asio::use_service<StateService>(context).state(client)};
    }
    return *cache.state;
}

}  // namespace

Result<std::shared_ptr<DnsClient>> DnsClient::make(DnsResolverTarget target, DnsClientOptions options) {
    if (target.transport == Transport::Tls && !options.tls) {
        auto built = DotContext::build(options.extra_ca_file);
        if (!built) return std::move(built).error();
        options.tls = std::move(*built);
    }
    return std::make_shared<DnsClient>(std::move(target), std::move(options));
}

DnsClient::DnsClient(DnsResolverTarget target, DnsClientOptions options)
    : target_{std::move(target)}, options_{std::move(options)}, id_{g_next_client.fetch_add(1)} {}

DnsClient::Connections DnsClient::connections_here(asio::execution_context& context) const {
    auto* s = asio::use_service<StateService>(context).find(id_);
    if (s == nullptr) return {};
    // Closed connections stay listed until the next pick() erases them, so they have to be left
    // out of the count here.
    const auto open =
        std::count_if(s->connections.begin(), s->connections.end(), [](const auto& c) { return !c->closed(); });
    return {static_cast<std::size_t>(open), s->opened, s->resumed};
}

namespace {

// A connection with room for one more query: the first open one that has it,
// else a new one while there are fewer than `max`; null at the bound.
std::shared_ptr<StreamConnection> pick(WorkerState& w, const asio::any_io_executor& ex, const DnsResolverTarget& target,
                                       const DnsClientOptions& o) {
    // Erased first because the bound below is on the list's size: with a limit of 4, four dead
    // connections would otherwise block every new one.
    std::erase_if(w.connections, [](const auto& c) { return c->closed(); });
    for (auto& c : w.connections) {
        if (c->has_room()) return c;
    }
    if (w.connections.size() >= o.max_connections_per_worker) return nullptr;
    const bool tls = target.transport == Transport::Tls;
    // Returns before the connection is up. It already has room while connecting, so further
    // queries queue on it instead of each opening another.
    auto c = StreamConnection::open(ex, {*target.address, target.port}, tls ? o.tls : nullptr,
                                    tls ? target.verify_name() : std::string{}, tls ? w.session : nullptr, o.stream,
                                    &w.resumed);
    w.connections.push_back(c);
    ++w.opened;
    return c;
}

asio::awaitable<DnsExchangeResult> stream_exchange(WorkerState& w, const DnsResolverTarget& target,
                                                   const DnsClientOptions& o, ByteView query,
                                                   Clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
        auto c = pick(w, ex, target, o);
        if (!c) {
            co_return DnsFailure{.cause = fmt::format("every connection to the resolver is full ({} queries in flight)",
                                                      o.max_connections_per_worker * o.stream.max_in_flight)};
        }
        // Read before the exchange, so that it describes the connection as this query found it.
        const bool reused = c->reused();
        auto r = co_await c->exchange(query, deadline);
        // A connection that had served before may have been closed by the
        // resolver's own idle timer as the query went: one more try on a new
        // connection (RFC 7766 6.2.1).
        const bool lost_on_reuse = !r && r.error().kind == DnsFailure::Kind::Ordinary && reused && c->closed();
        // At most two attempts are made. A timeout or a cancellation is of another kind than
        // Ordinary and returns at once, and the next pick() drops the closed connection before it
        // chooses.
        if (!lost_on_reuse || attempt > 0 || Clock::now() >= deadline) co_return r;
    }
}

}  // namespace

asio::awaitable<DnsExchangeResult> DnsClient::exchange(ByteView query, Clock::time_point deadline) const {
    if (!target_.address) {
        co_return DnsFailure{.kind = DnsFailure::Kind::Connect,
                             .cause = "the resolver's host name " + target_.host + " is not resolved"};
    }
    // 12 bytes is a bare DNS header; 65535 is the most that the two-byte length prefix of a stream
    // can express.
    if (query.size() < 12 || query.size() > 65535) co_return DnsFailure{.cause = "query of an invalid size"};
    const auto ex = co_await asio::this_coro::executor;
    WorkerState& w = local_state(asio::query(ex, asio::execution::context), id_);
    if (target_.transport != Transport::Udp) co_return co_await stream_exchange(w, target_, options_, query, deadline);

    auto udp = co_await udp_exchange({*target_.address, target_.port}, query, deadline, w.times.retransmit_after());
    if (!udp.result) co_return std::move(udp.result);
    // Done before the truncation check: a truncated answer still measures the resolver's UDP
    // response time.
    if (!udp.retransmitted) w.times.add(udp.latency);
    if (!truncated(*udp.result)) co_return std::move(udp.result);
    // The same deadline applies, so TCP gets only the time that UDP left over.
    auto tcp = co_await stream_exchange(w, target_, options_, query, deadline);
    if (tcp) co_return tcp;
    DnsFailure failure = std::move(tcp).error();
    // Only the text changes. The kind stays that of the TCP failure, so a refused connection is
    // still reported as Connect.
    failure.cause = "answer truncated and TCP failed: " + failure.cause;
    co_return failure;
}

}  // namespace zelvane::dns_client
