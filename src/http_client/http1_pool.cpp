/*
 * Keeps idle HTTP/1.1 connections in one list per key, oldest first. take() hands out the newest
 * and ends its idle spell; give_back() starts a new spell and arms the sweep if none is pending. A
 * sweep closes what has been idle too long, watches the rest for a close by the peer, and re-arms
 * itself while anything is idle. total_ and the shared idle_count_ must change with the lists.
 */
#include "http_client/http1_pool.hpp"

#include <algorithm>

namespace zelvane::http_client {

using boost::system::error_code;

namespace {

// How often the pool closes expired idle connections and starts watching new
// ones (shorter when `idle_timeout` is under 4 s: an eighth of it).
constexpr std::chrono::milliseconds k_sweep_period{500};

// Ends the idle spell: a pending watch completes as stale.
void leave(Http1Connection& c) {
    // The new number makes a pending receive stale even if its completion is already queued, where
    // cancel() can no longer reach it.
    ++c.idle_generation;
    if (!c.watched) return;
    c.watched = false;
    error_code ignored;
    c.socket().cancel(ignored);
}

void close(Http1Connection& c) {
    leave(c);
    error_code ignored;
    c.socket().close(ignored);
}

}  // namespace

Http1Pool::~Http1Pool() {
    if (sweeper_) sweeper_->cancel();
    for (auto& [key, list] : idle_) {
        // Keeps watch handlers off `this` once the pool is gone, as they compare the generation
        // before they use it.
        for (auto& c : list) leave(*c);
    }
}

Http1ConnectionPtr Http1Pool::take(std::string_view key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    Http1ConnectionPtr c = std::move(it->second.back());
    it->second.pop_back();
    forget(1);
    leave(*c);
    return c;
}

void Http1Pool::give_back(Http1ConnectionPtr c) {
    // Closed as `c` goes. The total is read relaxed: other workers may pass
    // it by a few at once, the connection cap stays exact.
    if (total_ >= options_.max_idle_per_pool) return;
    if (options_.max_idle_total != 0 && idle_count_.load(std::memory_order_relaxed) >= options_.max_idle_total) return;
    const std::string& key = c->pool_key;
    auto it = idle_.find(key);
    if (it == idle_.end()) {
        // Keys outlive their connections as empty lists; those are dropped here, once the map
        // holds max_idle_per_pool keys.
        if (idle_.size() >= options_.max_idle_per_pool) {
            std::erase_if(idle_, [](const auto& entry) { return entry.second.empty(); });
            if (idle_.size() >= options_.max_idle_per_pool) return;
        }
        it = idle_.emplace(key, List{}).first;
    }
    List& list = it->second;
    if (list.size() >= options_.max_idle_per_key) return;
    c->idle_since = Clock::now();
    ++c->idle_generation;
    const auto executor = c->socket().get_executor();
    list.push_back(std::move(c));
    ++total_;
    idle_count_.fetch_add(1, std::memory_order_relaxed);
    if (!sweeping_) arm_sweep(executor);
}

void Http1Pool::drop(std::string_view key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    for (auto& c : it->second) leave(*c);
    forget(it->second.size());
    it->second.clear();
}

bool Http1Pool::close_oldest() {
    List* oldest = nullptr;
    for (auto& [key, list] : idle_) {
        if (!list.empty() && (oldest == nullptr || list.front()->idle_since < oldest->front()->idle_since)) {
            oldest = &list;
        }
    }
    if (oldest == nullptr) return false;
    Http1ConnectionPtr c = std::move(oldest->front());
    oldest->erase(oldest->begin());
    forget(1);
    close(*c);
    return true;
}

std::chrono::milliseconds Http1Pool::sweep_period() const {
    // A timeout of 2 s gives 250 ms and one of 30 s is capped at 500 ms. Under 8 ms the division
    // gives 0, raised to 1 ms so the timer cannot spin.
    return std::clamp(options_.idle_timeout / 8, std::chrono::milliseconds{1}, k_sweep_period);
}

void Http1Pool::arm_sweep(const asio::any_io_executor& ex) {
    if (!sweeper_) sweeper_ = std::make_shared<asio::steady_timer>(ex);
    sweeping_ = true;
    sweeper_->expires_after(sweep_period());
    sweeper_->async_wait([this, weak = std::weak_ptr<asio::steady_timer>{sweeper_}](const error_code& ec) {
        // The pool owns the timer, so a lock that succeeds shows `this` is still there, even if
        // the wait had completed before the destructor's cancel().
        const auto alive = weak.lock();
        if (ec || !alive) return;
        sweep();
    });
}

void Http1Pool::sweep() {
    const auto cutoff = Clock::now() - options_.idle_timeout;
    for (auto& [key, list] : idle_) {
        // The list is in order of idle_since, so all before the first fresh entry have expired.
        const auto fresh = std::find_if(list.begin(), list.end(),
                                        [cutoff](const Http1ConnectionPtr& c) { return c->idle_since > cutoff; });
        for (auto i = list.begin(); i != fresh; ++i) close(**i);
        forget(static_cast<std::size_t>(fresh - list.begin()));
        list.erase(list.begin(), fresh);
        for (auto& c : list) {
            // The receive never runs its handler inside this call, so remove() cannot change the
            // list under the loop.
            if (!c->watched) watch(c);
        }
    }
    sweeping_ = false;
    if (total_ > 0) arm_sweep(sweeper_->get_executor());
}

// The watch holds a weak reference, and `idle_generation` tells the current
// idle spell from an earlier one.
void Http1Pool::watch(const Http1ConnectionPtr& c) {
    c->watched = true;
    // A byte, an end of stream and an error all lead to removal, since no answer is due on an idle
    // connection and a byte read here is lost to the next exchange.
    c->socket().async_receive(asio::buffer(&c->probe, 1), [this, weak = std::weak_ptr<Http1Connection>{c},
                                                           spell = c->idle_generation](const error_code&, std::size_t) {
        const Http1ConnectionPtr dead = weak.lock();
        // Checked first: `this` is valid only while the connection is still idle here.
        if (!dead || dead->idle_generation != spell) return;
        remove(dead);
    });
}

void Http1Pool::remove(const Http1ConnectionPtr& c) {
    const auto it = idle_.find(c->pool_key);
    if (it == idle_.end()) return;
    List& list = it->second;
    const auto at = std::find(list.begin(), list.end(), c);
    if (at == list.end()) return;
    // `c` must not refer to the list's own element, which this erase destroys before close() uses
    // it.
    list.erase(at);
    forget(1);
    close(*c);
}

void Http1Pool::forget(std::size_t n) {
    total_ -= n;
    idle_count_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace zelvane::http_client
