#include "http_client/h2_pool.hpp"

#include "core/deadline.hpp"
#include "core/event.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zelvane::http_client {

namespace {
// Origins remembered. Only those exchanges start from come here (redirect
// targets are not pooled), but a client may be given any number of URLs:
// past this, the ones with no connection are forgotten.
constexpr std::size_t k_max_origins = 256;

constexpr std::chrono::seconds k_first_backoff{1};
constexpr std::chrono::seconds k_max_backoff{30};
}  // namespace

// A connection being opened; those who wait for it wait on `done`, notified
// when the outcome is known. The dial's deadline is the earliest of all the
// waiters' (it started first), so no waiter needs its own.
struct H2Pool::Dialing {
    explicit Dialing(const asio::any_io_executor& ex) : done{ex} {}
    Event done;
    bool finished = false;
    std::optional<Failure> failure;
};

H2Pool::~H2Pool() {
    for (auto& [origin, o] : origins_) {
        if (o.live) o.live->close("client shut down");
    }
    for (auto& u : unlisted_) {
        if (auto c = u.connection.lock()) c->close("client shut down");
    }
}

void H2Pool::let_go(Origin& o) {
    if (!o.live) return;
    if (o.live->answers() > 0) o.backoff = {};
    if (o.live->closed_for_abuse()) {
        o.backoff = o.backoff == Clock::duration{} ? Clock::duration{k_first_backoff}
                                                   : std::min<Clock::duration>(o.backoff * 2, k_max_backoff);
        o.abuse = o.live->abuse();
        o.redial_at = Clock::now() + o.backoff;
    }
    unlisted_.push_back({o.live, std::move(o.slot)});
    o.live.reset();
}

void H2Pool::forget_closed() {
    std::erase_if(unlisted_, [](const Unlisted& u) {
        const auto c = u.connection.lock();
        return !c || c->closed();
    });
}

std::shared_ptr<H2Connection> H2Pool::open_connection(std::string_view origin) const {
    auto it = origins_.find(origin);
    if (it == origins_.end() || !it->second.live || !it->second.live->open()) return nullptr;
    return it->second.live;
}

std::optional<Failure> H2Pool::backing_off(const Origin& o, Clock::time_point now) {
    if (o.backoff == Clock::duration{} || now >= o.redial_at) return std::nullopt;
    const auto retry = std::chrono::ceil<std::chrono::seconds>(o.redial_at - now);
    return Failure::send(fmt::format("not redialled after {} (retry in {})",
                                     o.abuse == H2Abuse::Flood ? "an HTTP/2 flood" : "the server allowed no stream",
                                     duration_text(retry)));
}

bool H2Pool::speaks_http1(std::string_view origin) const {
    auto it = origins_.find(origin);
    return it != origins_.end() && it->second.http1;
}

asio::awaitable<H2Lease> H2Pool::acquire(const std::string& origin, const DialTarget& target, DialLimits limits,
                                         TlsContext& tls, const TakeSlot& take_slot) {
    forget_closed();
    if (origins_.size() >= k_max_origins && !origins_.contains(origin)) {
        for (auto it = origins_.begin(); it != origins_.end();) {
            Origin& o = it->second;
            if (o.dialing || (o.live && o.live->open()) || backing_off(o, Clock::now())) {
                ++it;
                continue;
            }
            let_go(o);
            it = origins_.erase(it);
        }
    }
    for (;;) {
        auto& o = origins_[origin];
        // A connection that is closed or going away finishes its own streams
        // and is released by them.
        if (o.live && !o.live->open()) let_go(o);
        if (o.live) co_return o.live;
        if (o.dialing) {
            auto d = o.dialing;
            while (!d->finished) co_await d->done.wait();
            if (d->failure) co_return *d->failure;
            // Now open (or HTTP/1.1, or already gone again): look again.
            if (speaks_http1(origin)) co_return UseHttp1{};
            continue;
        }
        if (auto failure = backing_off(o, Clock::now())) co_return std::move(*failure);

        auto slot = take_slot ? take_slot() : SlotOrFailure{ConnectionCap::Slot{}};
        if (!slot) co_return std::move(slot).error();
        auto d = std::make_shared<Dialing>(co_await asio::this_coro::executor);
        origins_[origin].dialing = d;
        // Its own task, deaf to this exchange's cancellation: the dial serves
        // every exchange that waits for it.
        H2Lease lease =
            co_await asio::co_spawn(co_await asio::this_coro::executor, open(target, limits, tls),
                                    asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
        // Looked up again: other exchanges ran while this one dialled.
        auto& after = origins_[origin];
        after.dialing.reset();
        if (auto* http1 = std::get_if<UseHttp1>(&lease)) {
            after.http1 = true;
            http1->slot = std::move(*slot);
        }
        if (auto* h2 = std::get_if<std::shared_ptr<H2Connection>>(&lease)) {
            after.live = *h2;
            after.slot = std::move(*slot);
        }
        if (auto* f = std::get_if<Failure>(&lease)) d->failure = *f;
        d->finished = true;
        d->done.notify();
        co_return lease;
    }
}

asio::awaitable<H2Lease> H2Pool::open(const DialTarget& target, DialLimits limits, TlsContext& tls, bool resume) {
    auto dialed = co_await dial_tls(target, limits, tls, resume ? &sessions_ : nullptr);
    if (!dialed) co_return std::move(dialed).error();
    if (opened_ != nullptr) opened_->fetch_add(1, std::memory_order_relaxed);
    if (dialed->alpn != Alpn::H2) co_return UseHttp1{std::make_unique<TlsConnection>(std::move(*dialed))};
    auto h2 = H2Connection::make(std::move(dialed->stream), options_);
    auto started = co_await h2->start(limits.deadline);
    if (!started) co_return std::move(started).error();
    co_return h2;
}

}  // namespace zelvane::http_client
