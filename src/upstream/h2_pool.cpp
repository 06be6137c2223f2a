#include "upstream/h2_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvane::upstream {

namespace {
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// Origins remembered; redirects can name new ones without end. Past this,
// the ones with no connection are forgotten.
constexpr std::size_t k_max_origins = 256;
}  // namespace

// A connection being opened; those who wait for it wait on `done`, which is
// cancelled when the outcome is known. The dial's deadline is the earliest
// of all the waiters' (it started first), so no waiter needs its own.
struct H2Pool::Dialing {
    explicit Dialing(const asio::any_io_executor& ex) : done{ex, asio::steady_timer::time_point::max()} {}
    asio::steady_timer done;
    bool finished = false;
    std::string failure;
    bool own = false;
};

H2Pool::~H2Pool() {
    for (auto& [origin, o] : origins_) {
        if (o.live) o.live->close("client shut down");
    }
}

std::shared_ptr<H2Connection> H2Pool::open_connection(std::string_view origin) const {
    auto it = origins_.find(origin);
    if (it == origins_.end() || !it->second.live || !it->second.live->open()) return nullptr;
    return it->second.live;
}

bool H2Pool::speaks_http1(std::string_view origin) const {
    auto it = origins_.find(origin);
    return it != origins_.end() && it->second.http1;
}

asio::awaitable<H2Lease> H2Pool::acquire(const std::string& origin, const DialTarget& target, DialLimits limits,
                                         TlsContext& tls) {
    if (origins_.size() >= k_max_origins && !origins_.contains(origin)) {
        std::erase_if(origins_, [](const auto& kv) {
            const Origin& o = kv.second;
            return !o.dialing && (!o.live || !o.live->open());
        });
    }
    for (;;) {
        auto& o = origins_[origin];
        // A connection that is closed or going away finishes its own streams
        // and is released by them.
        if (o.live && !o.live->open()) o.live.reset();
        if (o.live) co_return H2Lease{o.live, std::nullopt, {}};
        if (o.dialing) {
            auto d = o.dialing;
            while (!d->finished) co_await d->done.async_wait(k_tuple);
            if (!d->failure.empty()) co_return H2Lease{nullptr, std::nullopt, d->failure, d->own};
            // Now open (or HTTP/1.1, or already gone again): look again.
            if (speaks_http1(origin)) co_return H2Lease{};
            continue;
        }

        auto d = std::make_shared<Dialing>(co_await asio::this_coro::executor);
        o.dialing = d;
        auto dialed = co_await dial_tls(target, limits, tls, &sessions_);
        H2Lease lease;
        std::shared_ptr<H2Connection> h2;
        if (dialed && opened_ != nullptr) opened_->fetch_add(1, std::memory_order_relaxed);
        if (!dialed) {
            lease.failure = std::move(dialed.error().cause);
            lease.own = dialed.error().own;
        } else if (dialed->alpn != Alpn::H2) {
            lease.http1.emplace(std::move(*dialed));
        } else {
            h2 = H2Connection::make(std::move(dialed->stream), options_);
            lease.failure = co_await h2->start(limits.deadline);
            if (lease.failure.empty()) lease.h2 = h2;
        }
        // Looked up again: other exchanges ran while this one dialled.
        auto& after = origins_[origin];
        after.dialing.reset();
        if (lease.http1) after.http1 = true;
        if (lease.h2) after.live = lease.h2;
        d->failure = lease.failure;
        d->own = lease.own;
        d->finished = true;
        d->done.cancel();
        co_return lease;
    }
}

}  // namespace zelvane::upstream
