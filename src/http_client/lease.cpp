/*
 * Finds the connection each request of an exchange goes over. `ready` hands out one that is
 * already open without suspending; when it comes back empty, `lease` dials. Connections under the
 * exchange's home key are shared through the shard's pools, while an HTTP/2 connection dialled for
 * a redirect target belongs to this object and ends with the try, so `new_try` has to run before
 * each try. A dial made here first takes a slot under the connection cap, and the slot then stays
 * with the connection.
 */
#include "http_client/lease.hpp"

#include "http_client/http_client.hpp"
#include "http_client/shard.hpp"

#include <algorithm>

namespace zelvane::http_client {

namespace {

DialTarget dial_target(const RequestUrl& u, const OwnEndpoints* own, bool offer_h2) {
    DialTarget t;
    t.own = own;
    t.offer_h2 = offer_h2;
    if (u.proxy && !u.https) {
        // Plain http goes to the proxy itself, in absolute form.
        t.host = u.proxy->host;
        t.port = u.proxy->port;
        return t;
    }
    t.host = u.host;
    t.port = u.port;
    t.tls_name = u.tls_name;
    // For https through a proxy, `host` stays the origin at the far end of the tunnel; the proxy
    // is only the way there.
    if (u.proxy) {
        t.proxy_host = u.proxy->host;
        t.proxy_port = u.proxy->port;
        t.proxy_authorization = u.proxy->authorization;
    }
    return t;
}

// The key is set here because `give_back` passes the pool nothing but the connection.
Http1Lease leased(Http1ConnectionPtr c, const RequestUrl& u, bool reused) {
    c->pool_key = u.pool_key;
    return Http1Lease{std::move(c), reused};
}

}  // namespace

// `take_slot_` captures `this`, so the object must stay where it was built.
Leases::Leases(const HttpClient& client, Shard& shard, std::string_view home_key, Clock::time_point deadline)
    : client_{client}, shard_{shard}, home_key_{home_key}, deadline_{deadline}, take_slot_{[this] {
          return take_slot();
      }} {}

Leases::~Leases() { new_try(); }

void Leases::new_try() {
    at_cap_ = false;
    // Dropping our pointer alone would not close a connection that someone else still holds. The
    // slot goes last, after the shutdown.
    if (own_) own_->shutdown();
    own_.reset();
    own_slot_ = {};
}

bool Leases::pooled(const RequestUrl& u) const { return u.pool_key == home_key_; }

DialLimits Leases::limits() const {
    const auto timeout = client_.options().connect_timeout;
    // With a 5 s connect timeout and 2 s left before the deadline, the dial must end in 2 s, while
    // the second field still says 5 s.
    return {std::min(Clock::now() + timeout, deadline_), timeout};
}

SlotOrFailure Leases::take_slot() {
    auto slot = shard_.take_slot();
    if (slot) return slot;
    // Stays set until `new_try`, so the failure that ends the try can report the cap, also when
    // the HTTP/2 pool asked through `take_slot_`.
    at_cap_ = true;
    return Failure::send(shard_.core->cap->cause());
}

Lease Leases::ready(const RequestUrl& u, Want want) {
    // An empty lease sends the caller to `lease`; a resend that wants a fresh connection must not
    // get a pooled one.
    if (want == Want::FreshHttp1) return {};
    if (u.https && !shard_.h2.speaks_http1(u.pool_key)) {
        if (auto open = shard_.h2.open_connection(u.pool_key)) return open;
        // Serves a resend within the same try to a redirect target.
        if (own_ && own_->open()) return own_;
        return {};
    }
    if (auto c = shard_.http1.take(u.pool_key)) return leased(std::move(c), u, true);
    return {};
}

// `u` is held by reference across the dial and must outlive the await.
asio::awaitable<Lease> Leases::lease(const RequestUrl& u, Want want) {
    if (want == Want::Any && u.https && !shard_.h2.speaks_http1(u.pool_key)) {
        H2Lease h2 = co_await lease_h2(u);
        if (auto* c = std::get_if<std::shared_ptr<H2Connection>>(&h2)) co_return std::move(*c);
        if (auto* f = std::get_if<Failure>(&h2)) co_return std::move(*f);
        UseHttp1& http1 = std::get<UseHttp1>(h2);
        // This dial found the server chose HTTP/1.1: the request goes over it.
        if (http1.fresh) {
            co_return leased(make_http1_connection(std::move(http1.fresh->stream), std::move(http1.slot)), u, false);
        }
        // Another exchange's dial found out: as any HTTP/1.1 request.
        if (auto c = shard_.http1.take(u.pool_key)) co_return leased(std::move(c), u, true);
    }
    co_return co_await dial_http1(u);
}

asio::awaitable<H2Lease> Leases::lease_h2(const RequestUrl& u) {
    std::string why;
    TlsContext* tls = client_.tls_context(&why);
    if (tls == nullptr) co_return Failure::send(std::move(why));
    const DialTarget target = dial_target(u, client_.own_endpoints(), true);
    if (pooled(u)) co_return co_await shard_.h2.acquire(u.pool_key, target, limits(), *tls, take_slot_);
    auto slot = take_slot();
    if (!slot) co_return std::move(slot).error();
    H2Lease lease = co_await shard_.h2.open(target, limits(), *tls, false);
    if (auto* h2 = std::get_if<std::shared_ptr<H2Connection>>(&lease)) {
        // A resend gets here when the earlier connection is no longer open; it is shut down before
        // its slot is replaced.
        if (own_) own_->shutdown();
        own_ = *h2;
        own_slot_ = std::move(*slot);
    }
    // The server chose HTTP/1.1: the slot moves on with the stream, for `lease` to put into the
    // connection. After a failed dial it is simply released on return.
    if (auto* http1 = std::get_if<UseHttp1>(&lease)) http1->slot = std::move(*slot);
    co_return lease;
}

asio::awaitable<Lease> Leases::dial_http1(const RequestUrl& u) {
    const DialTarget target = dial_target(u, client_.own_endpoints(), false);
    std::string why;
    TlsContext* tls = u.https ? client_.tls_context(&why) : nullptr;
    if (u.https && tls == nullptr) co_return Failure::send(std::move(why));
    auto slot = take_slot();
    if (!slot) co_return std::move(slot).error();
    Http1ConnectionPtr c;
    if (u.https) {
        // A redirect target's session is not kept: it may be one of ever new origins.
        auto d = co_await dial_tls(target, limits(), *tls, pooled(u) ? &shard_.h2.sessions() : nullptr);
        if (!d) co_return std::move(d).error();
        c = make_http1_connection(std::move(d->stream), std::move(*slot));
    } else {
        auto d = co_await dial_tcp(target, limits());
        if (!d) co_return std::move(d).error();
        c = make_http1_connection(std::move(*d), std::move(*slot));
    }
    // Reached only when the dial succeeded, so failed ones are not counted.
    shard_.core->opened.fetch_add(1, std::memory_order_relaxed);
    co_return leased(std::move(c), u, false);
}

void Leases::give_back(const RequestUrl& u, Http1Lease c, bool reusable) {
    // A redirect target's connection is closed after use, unless it came
    // from the pool (another resolver's origin).
    if (reusable && (c.reused || pooled(u))) shard_.http1.give_back(std::move(c.connection));
}

// The resend that follows dials afresh, so it loses nothing by the emptied list.
void Leases::drop_idle(const RequestUrl& u) { shard_.http1.drop(u.pool_key); }

}  // namespace zelvane::http_client
