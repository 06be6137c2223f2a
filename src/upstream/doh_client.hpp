// The upstream DoH client: DohClient holds the resolver list and the one HTTP
// client of the process; UpstreamClient adds the rotation counter and is what
// the front ends call. Copies are cheap: a DohClient is one pointer to state
// that never changes after construction (the resolvers, their prepared URLs
// and the HTTP client), shared by every copy; an UpstreamClient adds one to
// its counter, shared by its copies, so the copies a front end hands its
// tasks rotate as one.
//
// Call `forward`, `forward_from` and `query_resolver` from coroutines on
// single-threaded io_contexts, like HttpClient::post (http_client.hpp).
#pragma once

#include "core/bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::upstream {

namespace asio = boost::asio;

class HttpClient;

// One resolver: its name (for logs and errors) and its DoH URL.
struct ResolverEntry {
    std::string name;
    std::string url;
    bool operator==(const ResolverEntry&) const = default;
};

class UpstreamError {
public:
    enum class Kind { Http, Status, NoResolvers };

    static UpstreamError http(std::string resolver, std::string client_text);
    static UpstreamError status(std::string resolver, std::uint16_t code);
    static UpstreamError no_resolvers();

    Kind kind() const { return kind_; }
    std::uint16_t status_code() const { return status_; }
    // "HTTP error from upstream NAME: TEXT", "upstream NAME returned status
    // 503", "no resolvers configured".
    std::string message() const;

private:
    Kind kind_ = Kind::NoResolvers;
    std::string resolver_;
    std::string client_text_;
    std::uint16_t status_ = 0;
};

using ForwardResult = boost::system::result<Bytes, UpstreamError>;

class DohClient {
public:
    // Builds the process's HTTP client (its pool kept per io_context, see
    // http_client.hpp).
    explicit DohClient(std::vector<ResolverEntry> resolvers);
    DohClient(std::vector<ResolverEntry> resolvers, std::shared_ptr<HttpClient> http);

    const std::vector<ResolverEntry>& resolvers() const;
    const std::shared_ptr<HttpClient>& http() const;

    // Our own DoH listen endpoints, once bound: the HTTP client (shared by
    // every copy) then refuses every request that would reach them, and each
    // configured resolver whose URL (or proxy) names one of them is reported
    // with a WARN. Call from one thread at a time.
    void set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints);

    // Tries the resolvers in ring order from `start`, each at most once.
    asio::awaitable<ForwardResult> forward_from(ByteView query, std::uint64_t start) const;
    // One exchange with one resolver: POST the query, return the 2xx body.
    asio::awaitable<ForwardResult> query_resolver(const ResolverEntry& resolver, ByteView query) const;

    // A resolver URL, parsed once at construction.
    struct Prepared;
    struct State;

private:
    std::shared_ptr<const State> state_;
};

// How an UpstreamClient picks resolvers, as configured. Both values select
// the same way: each forward starts one resolver further along the ring.
enum class UpstreamStrategy { RoundRobin, Failover };

class UpstreamClient {
public:
    // A new rotation counter at 0. The strategy is kept for what it says of
    // the configuration; it does not change the walk.
    explicit UpstreamClient(DohClient client, UpstreamStrategy strategy = UpstreamStrategy::RoundRobin);

    // Takes the start index with one fetch-and-add, then forward_from.
    asio::awaitable<ForwardResult> forward(ByteView query) const;

    const DohClient& doh() const { return client_; }
    std::uint64_t counter() const { return counter_->load(std::memory_order_relaxed); }
    UpstreamStrategy strategy() const { return strategy_; }

private:
    DohClient client_;
    UpstreamStrategy strategy_;
    // Shared by this client's copies (not by other UpstreamClients).
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace zelvane::upstream
