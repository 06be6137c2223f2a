/*
 * Looks host names up by asking the configured resolvers in turn and keeps the results in a table
 * that concurrent callers share. lookup() tries the hosts source, then join() decides under the
 * mutex whether the caller gets kept addresses, waits, or leads a new exchange. The exchange runs
 * as a task of its own, refresh(), which calls ask() and hands the outcome to settle(); that
 * updates the entry and wakes the waiters. An entry's in_flight flag is set under the mutex before
 * refresh() starts and cleared by settle(), which keeps it to one exchange per name at a time. The
 * mutex is not held across a co_await.
 */
#include "bootstrap/bootstrap.hpp"

#include "bootstrap/address_answer.hpp"
#include "core/log.hpp"
#include "core/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace zelvane::bootstrap {

namespace {

constexpr std::string_view k_target = "zelvane::bootstrap";
constexpr std::uint8_t k_rcode_nxdomain = 3;
// How often the refresher looks for names near their expiry, and how soon a
// failed refresh is tried again.
constexpr std::chrono::seconds k_refresh_tick{1};
constexpr std::chrono::seconds k_retry_after{30};
// Names kept at most: the configuration's hosts are a few, but redirects
// may name others, and a resolver must not grow this table at will.
constexpr std::size_t k_max_names = 1024;

// Gives the spellings of a name one key in the table: "Example.COM." and "example.com" both become
// "example.com".
std::string lower(std::string_view host) {
    std::string out{host};
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (out.ends_with('.')) out.pop_back();
    return out;
}

// One generator per thread, so concurrent lookups need no lock for it.
std::uint16_t random_id() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(generator());
}

}  // namespace

Bootstrap::Outcome Bootstrap::failed(boost::system::error_code error, std::string cause) {
    return Outcome{error, std::move(cause), {}, {}};
}

// When one family runs out, the rest of the other follows: IPv4 a, b, c and IPv6 x give x, a, b,
// c.
std::vector<asio::ip::address> interleaved(const std::vector<asio::ip::address>& addresses) {
    std::vector<asio::ip::address> v6;
    std::vector<asio::ip::address> v4;
    for (const auto& a : addresses) (a.is_v6() ? v6 : v4).push_back(a);
    std::vector<asio::ip::address> out;
    out.reserve(addresses.size());
    for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size()) out.push_back(v6[i]);
        if (i < v4.size()) out.push_back(v4[i]);
    }
    return out;
}

// One caller waiting for a lookup under way: woken on its own executor.
struct Bootstrap::Waiter {
    // The expiry is out of reach, so only a cancel ends the wait: from settle(), or through the
    // caller's cancellation slot.
    explicit Waiter(const asio::any_io_executor& ex) : timer{ex, Clock::time_point::max()} {}
    asio::steady_timer timer;
    bool done = false;  // touched on the timer's executor only
    boost::system::error_code error;
    std::vector<asio::ip::address> addresses;
};

Bootstrap::Bootstrap(BootstrapOptions options) : options_{std::move(options)} {}

asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> Bootstrap::lookup(
    std::string host, asio::cancellation_slot cancel) {
    host = lower(host);
    if (options_.hosts) {
        // A hosts answer bypasses the table: it is neither kept nor refreshed, and is read afresh
        // by each lookup.
        if (auto local = options_.hosts(host); !local.empty()) co_return interleaved(local);
    }
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    // Spawned outside the lock: a task may run at once, up to its settle().
    switch (join(host, waiter)) {
        // join() has already filled in the addresses and did not queue this waiter, so nobody else
        // touches it.
        case Joined::Kept: co_return std::move(waiter->addresses);
        case Joined::KeptRefreshing:
            asio::co_spawn(refresher_ ? refresher_ : executor, refresh(host),
                           TaskFailureLogger{k_target, "bootstrap refresh"});
            co_return std::move(waiter->addresses);
        case Joined::Unkept: {
            // Past the bound on names: asked each time, kept nowhere.
            const Outcome outcome = co_await ask(host);
            if (outcome.error) co_return outcome.error;
            co_return outcome.addresses;
        }
        case Joined::Leading:
            // The leader waits like the others. As the exchange is a separate task, cancelling the
            // leader's wait does not take the result from those who joined it.
            asio::co_spawn(executor, refresh(host), TaskFailureLogger{k_target, "bootstrap lookup"});
            break;
        case Joined::Waiting: break;
    }
    (void)co_await waiter->timer.async_wait(asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    // The wait ended without settle()'s handler, so by cancellation. The entry may still list this
    // waiter; its shared pointer keeps it alive until settle() is through with it.
    if (!waiter->done) co_return boost::system::error_code{asio::error::operation_aborted};
    if (waiter->error) co_return waiter->error;
    co_return std::move(waiter->addresses);
}

Bootstrap::Joined Bootstrap::join(const std::string& host, const std::shared_ptr<Waiter>& waiter) {
    const std::lock_guard lock{mutex_};
    auto it = names_.find(host);
    if (it == names_.end()) {
        if (names_.size() >= k_max_names) {
            // Only names without addresses and with no exchange under way make room. An entry in
            // flight holds the waiters that settle() must wake, so it has to stay.
            std::erase_if(names_, [](const auto& n) { return n.second.addresses.empty() && !n.second.in_flight; });
        }
        if (names_.size() >= k_max_names) return Joined::Unkept;
        it = names_.emplace(host, Entry{}).first;
    }
    Entry& e = it->second;
    // refresh_at counts only for names with addresses. One whose lookups have all failed is asked
    // again by the next caller, without a pause.
    if (!e.addresses.empty()) {
        // Kept addresses answer at once, even past their time while the
        // refresh keeps failing; a due refresh goes on in the background.
        waiter->addresses = e.addresses;
        if (e.in_flight || Clock::now() < e.refresh_at) return Joined::Kept;
        e.in_flight = true;
        return Joined::KeptRefreshing;
    }
    // Queued before the flag is tested, so that the leader is on the list settle() wakes too.
    e.waiters.push_back(waiter);
    if (e.in_flight) return Joined::Waiting;
    e.in_flight = true;
    return Joined::Leading;
}

asio::awaitable<Bootstrap::Outcome> Bootstrap::ask(const std::string& host) const {
    // One deadline covers both types and every resolver; a slow first resolver leaves less time
    // for the next.
    const auto deadline = Clock::now() + options_.timeout;
    Outcome out = failed(asio::error::host_not_found_try_again, "no bootstrap resolver");
    for (const BootstrapResolver& resolver : options_.resolvers) {
        std::vector<asio::ip::address> found;
        std::uint32_t ttl = UINT32_MAX;
        bool answered = false;
        bool nxdomain = false;
        std::string cause;
        for (const std::uint16_t qtype : {k_type_aaaa, k_type_a}) {
            auto query = address_query(host, qtype, random_id());
            // A malformed name fails the same way with any resolver, so the loop ends here.
            if (!query) co_return failed(asio::error::host_not_found, query.error());
            auto answer = co_await resolver.exchange(*query, deadline);
            if (!answer) {
                cause = answer.error();
                // A failure for one type does not stop the other: addresses from A still count
                // when AAAA got no reply.
                continue;
            }
            auto read = read_address_answer(*query, *answer);
            if (!read) {
                cause = read.error();
                continue;
            }
            if (read->rcode != 0 && read->rcode != k_rcode_nxdomain) {
                cause = fmt::format("{} answered with RCODE {}", resolver.name, read->rcode);
                continue;
            }
            answered = true;
            nxdomain = nxdomain || read->rcode == k_rcode_nxdomain;
            // An answer without addresses reports TTL 0; taking it in would drag an IPv4-only name
            // down to the minimum.
            if (!read->addresses.empty()) ttl = std::min(ttl, read->ttl);
            found.insert(found.end(), read->addresses.begin(), read->addresses.end());
        }
        if (!found.empty()) {
            // With the default minimum a TTL of 20 becomes 60, 300 stays and 604800 becomes 86400.
            // std::clamp needs min_ttl to be no greater than k_max_ttl.
            const auto clamped = std::clamp(std::chrono::seconds{ttl}, options_.min_ttl, k_max_ttl);
            co_return Outcome{{}, {}, interleaved(found), clamped};
        }
        if (answered) {
            // The resolver says the name has no address: asking the next
            // one would only find the same.
            co_return failed(asio::error::host_not_found,
                             nxdomain ? "no such name (NXDOMAIN)" : "the name has no A or AAAA record");
        }
        // Overwritten by each resolver that fails, so the caller and the log see the last one's
        // cause.
        out.cause = resolver.name + ": " + cause;
        if (Clock::now() >= deadline) break;
    }
    co_return out;
}

// The caller must have set in_flight for this name. The host is taken by value because the
// coroutine can outlive the string it was started with.
asio::awaitable<void> Bootstrap::refresh(std::string host) {
    const Outcome outcome = co_await ask(host);
    settle(host, outcome);
}

void Bootstrap::settle(const std::string& host, const Outcome& outcome) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<asio::ip::address> addresses;
    bool warn = false;
    bool kept = false;
    {
        const std::lock_guard lock{mutex_};
        Entry& e = names_[host];
        e.in_flight = false;
        // Taken out under the lock and woken after it is released; a lookup arriving later starts
        // from a clean list.
        waiters.swap(e.waiters);
        if (!outcome.error) {
            e.addresses = outcome.addresses;
            // Refreshed at four fifths of the TTL: before expiry, with room
            // for a retry or two.
            e.refresh_at = Clock::now() + outcome.ttl * 4 / 5;
            e.failing = false;
        } else {
            // Only the first failure in a run warns; a success resets the flag.
            warn = !e.failing;
            e.failing = true;
            kept = !e.addresses.empty();
            e.refresh_at = Clock::now() + k_retry_after;
        }
        // After a failed refresh these are still the old addresses, copied so that they can be
        // used without the lock.
        addresses = e.addresses;
    }
    if (warn) {
        if (kept) {
            ZLOG_WARN(k_target, "bootstrap lookup failed; keeping the addresses it had", log::kv("host", host),
                      log::kv("cause", outcome.cause));
        } else {
            ZLOG_WARN(k_target, "bootstrap lookup failed", log::kv("host", host), log::kv("cause", outcome.cause));
        }
    } else if (!outcome.error) {
        ZLOG_DEBUG(k_target, "bootstrap lookup", log::kv("host", host), log::kv("addresses", addresses.size()),
                   log::kv("ttl", static_cast<std::uint64_t>(outcome.ttl.count())));
    }
    for (auto& w : waiters) {
        // Posted to the waiter's own executor, where its fields and timer belong. Done in place,
        // the cancel could come before lookup() has begun its wait, and would then wake nothing.
        asio::post(w->timer.get_executor(),
                   [w, error = addresses.empty() ? outcome.error : boost::system::error_code{}, addresses] {
                       w->done = true;
                       w->error = error;
                       w->addresses = addresses;
                       w->timer.cancel();
                   });
    }
}

void Bootstrap::start_refreshing(const asio::any_io_executor& executor) {
    // Written without the mutex, and lookup() reads it the same way, so this call has to come
    // before lookups run on other threads.
    refresher_ = executor;
    asio::co_spawn(executor, refresh_loop(), TaskFailureLogger{k_target, "bootstrap refresher"});
}

asio::awaitable<void> Bootstrap::refresh_loop() {
    asio::steady_timer tick{co_await asio::this_coro::executor};
    for (;;) {
        tick.expires_after(k_refresh_tick);
        auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::vector<std::string> due;
        {
            const std::lock_guard lock{mutex_};
            const auto now = Clock::now();
            for (auto& [host, e] : names_) {
                if (!e.in_flight && !e.addresses.empty() && now >= e.refresh_at) {
                    // Marked while still locked, so that a lookup() in the meantime returns the
                    // kept addresses and starts no second refresh.
                    e.in_flight = true;
                    due.push_back(host);
                }
            }
        }
        // One name after another: each may take up to the lookup timeout, and the next tick is set
        // only after the last. Callers are not held up, since these names have addresses.
        for (auto& host : due) co_await refresh(std::move(host));
    }
}

}  // namespace zelvane::bootstrap
