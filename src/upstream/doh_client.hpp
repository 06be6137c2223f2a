// The upstream DoH client: DohClient holds the resolver list and the one HTTP
// client of the process; UpstreamClient adds the rotation counter and is what
// the front ends call. Copies are cheap: they share the resolver list, the
// HTTP client and (for UpstreamClient) the counter.
#pragma once

#include "core/bytes.hpp"
#include "upstream/strategy.hpp"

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
    std::string display() const;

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
    // http_client.hpp); `pool_shards` has no effect.
    explicit DohClient(std::vector<ResolverEntry> resolvers, std::size_t pool_shards = 0);
    DohClient(std::vector<ResolverEntry> resolvers, std::shared_ptr<HttpClient> http);

    const std::vector<ResolverEntry>& resolvers() const { return *resolvers_; }
    const std::shared_ptr<HttpClient>& http() const { return http_; }

    // Our own DoH listen endpoints, once bound: the HTTP client then refuses
    // every request that would reach them, and each configured resolver whose
    // URL (or proxy) names one of them is reported with a WARN.
    void set_own_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) const;

    // Tries the resolvers in ring order from `start`, each at most once.
    asio::awaitable<ForwardResult> forward_from(ByteView query, std::uint64_t start) const;
    // One exchange with one resolver: POST the query, return the 2xx body.
    asio::awaitable<ForwardResult> query_resolver(const ResolverEntry& resolver, ByteView query) const;

    // The resolver URLs, parsed once at construction, in resolver order.
    struct Prepared;

private:
    std::shared_ptr<const std::vector<ResolverEntry>> resolvers_;
    std::shared_ptr<const std::vector<Prepared>> prepared_;
    std::shared_ptr<HttpClient> http_;
};

class UpstreamClient {
public:
    // The strategy is taken and not kept: both walk the ring alike (forward).
    UpstreamClient(DohClient client, UpstreamStrategy strategy);

    // Takes the start index with one fetch-and-add, then forward_from.
    asio::awaitable<ForwardResult> forward(ByteView query) const;

    const DohClient& doh() const { return client_; }
    std::uint64_t counter() const { return counter_->load(std::memory_order_relaxed); }

private:
    DohClient client_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace zelvane::upstream
