#include "upstream/dns_resolver.hpp"

#include "core/log.hpp"
#include "net/bind.hpp"

namespace zelvane::upstream {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_target = k_doh_target;
// How long looked-up addresses serve before the host is looked up again:
// the bootstrap keeps its own answers for their TTL; this spares the
// system's resolver a lookup per query.
constexpr std::chrono::seconds k_keep_addresses{60};
// Within the connect limit a try that had less than this says little of the
// resolver (a query's budget cut it short).
constexpr std::chrono::seconds k_connect_limit{3};

Failure failure_of(const dns_client::DnsFailure& df, const std::string& display) {
    using Kind = dns_client::DnsFailure::Kind;
    Failure f{.code = Failure::Code::Dns, .cause = df.cause, .url = display, .requests = 1};
    switch (df.kind) {
        case Kind::Ordinary: break;
        case Kind::Connect: f.connecting = true; break;
        case Kind::ConnectTimeout:
            f.kind = FailureKind::ConnectTimeout;
            f.connecting = true;
            break;
        case Kind::TlsHandshake: f.kind = FailureKind::TlsHandshake; break;
        case Kind::SilentTimeout:
            f.kind = FailureKind::TotalTimeoutWithoutAnswer;
            f.timed_out = true;
            break;
        case Kind::Cancelled: f.cancelled = true; break;
    }
    return f;
}

metrics::Exchange class_of(const Failure& f) {
    if (f.cancelled) return metrics::Exchange::Cancelled;
    switch (f.kind) {
        case FailureKind::TlsHandshake: return metrics::Exchange::Tls;
        case FailureKind::ConnectTimeout:
        case FailureKind::TotalTimeoutWithoutAnswer: return metrics::Exchange::Timeout;
        case FailureKind::Ordinary: break;
    }
    return f.connecting ? metrics::Exchange::Connect : metrics::Exchange::Other;
}

}  // namespace

struct DnsResolver::Resolved {
    Clock::time_point expires = Clock::time_point::max();
    std::vector<std::shared_ptr<dns_client::DnsClient>> clients;
    std::string error;  // why there are none
};

DnsResolver::DnsResolver(const ResolverEntry& entry, std::shared_ptr<dns_client::DotContext> tls,
                         metrics::Metrics* metrics, std::optional<std::size_t> index)
    : entry_{entry}, metrics_{metrics}, index_{index} {
    options_.tls = std::move(tls);
    auto target = dns_client::parse_resolver_url(entry.url, entry.tls_name);
    if (!target) {
        unusable_ = target.error().message();
        display_ = entry.url;
        return;
    }
    display_ = target->display();
    target_ = std::move(*target);
    if (!target_->needs_resolving()) {
        auto client = dns_client::DnsClient::make(*target_, options_);
        auto r = std::make_shared<Resolved>();
        if (client) {
            r->clients.push_back(std::move(*client));
        } else {
            unusable_ = client.error().message();
        }
        fixed_ = std::move(r);
    }
}

asio::awaitable<std::shared_ptr<const DnsResolver::Resolved>> DnsResolver::clients() const {
    if (fixed_) co_return fixed_;
    auto current = resolved_.load(std::memory_order_acquire);
    if (current && Clock::now() < current->expires) co_return current;
    // Looked up again: several workers at once may each look it up, which
    // the bootstrap's own table (or getaddrinfo) answers alike.
    auto found = co_await net::lookup_host(target_->host);
    auto fresh = std::make_shared<Resolved>();
    fresh->expires = Clock::now() + k_keep_addresses;
    if (!found || found->empty()) {
        fresh->error =
            "failed to resolve " + target_->host + ": " + (found ? std::string{"no address"} : found.error().message());
        // Kept addresses serve on while the host cannot be looked up.
        if (current && !current->clients.empty()) co_return current;
    } else {
        for (const auto& address : *found) {
            dns_client::DnsResolverTarget t = *target_;
            t.address = address;
            if (auto client = dns_client::DnsClient::make(std::move(t), options_)) {
                fresh->clients.push_back(std::move(*client));
            }
        }
    }
    std::shared_ptr<const Resolved> out = std::move(fresh);
    resolved_.store(out, std::memory_order_release);
    co_return out;
}

asio::awaitable<ForwardResult> DnsResolver::exchange(ByteView query, Clock::time_point deadline,
                                                     unsigned /*max_requests*/) const {
    const auto count = [this](metrics::Exchange outcome, Clock::duration took) {
        if (metrics_ != nullptr && index_) metrics_->upstream(*index_, outcome, took);
    };
    ZLOG_DEBUG(k_target, "forwarding query to upstream", log::kv("resolver", entry_.name), log::kv("url", display_));
    const Clock::time_point began = Clock::now();
    const auto fail = [&](Failure f) {
        if (!f.cancelled) {
            ZLOG_DEBUG(k_target, "upstream exchange failed", log::kv("resolver", entry_.name), log::kv("url", display_),
                       log::kv("cause", f.cause));
        }
        count(class_of(f), Clock::now() - began);
        if (deadline < began + k_connect_limit) f.kind = FailureKind::Ordinary;
        f.resolver = entry_.name;
        return f;
    };
    if (unusable_) co_return fail(Failure{.code = Failure::Code::Dns, .cause = *unusable_, .url = display_});
    // A literal's client without touching a reference count that every
    // worker shares; a named host's list held for the exchange.
    std::shared_ptr<const Resolved> held;
    const Resolved* resolved = fixed_.get();
    if (resolved == nullptr) {
        held = co_await clients();
        resolved = held.get();
    }
    if (resolved->clients.empty()) {
        Failure f{.code = Failure::Code::Dns, .cause = resolved->error, .url = display_};
        f.connecting = true;
        co_return fail(std::move(f));
    }
    std::optional<Failure> last;
    for (const auto& client : resolved->clients) {
        auto answer = co_await client->exchange(query, deadline);
        if (answer) {
            ZLOG_DEBUG(k_target, "received upstream response", log::kv("resolver", entry_.name),
                       log::kv("bytes", answer->size()));
            count(metrics::Exchange::Answered, Clock::now() - began);
            co_return std::move(*answer);
        }
        last = failure_of(answer.error(), display_);
        // Only an address that cannot be reached sends us on to the next.
        if (!answer.error().could_not_connect() || Clock::now() >= deadline) break;
    }
    co_return fail(std::move(*last));
}

}  // namespace zelvane::upstream
