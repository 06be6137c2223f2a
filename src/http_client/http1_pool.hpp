// One client's idle HTTP/1.1 connections in one io_context, per pool key,
// each list oldest first.
//
// One sweep timer, every sweep period (half a second, or an eighth of
// `idle_timeout` when that is under 4 s), closes the connections idle longer
// than `idle_timeout` and starts a watch on the others: a one-byte read,
// whose completion means the server closed the connection (EOF, reset) or
// sent bytes we never asked for, and the connection is dropped at once. A
// connection reused before the next sweep (the busy case) so costs no timer
// and no system call; a server's close is seen within one sweep period.
//
// As many are kept as the load needs: `take` hands out the most recently
// used, so the connections beyond those busy at once in the last
// `idle_timeout` stay unused at the front of their list and expire. A small
// fixed bound instead closes the extras of every burst on release and dials
// them again for the next one (a connect for about every tenth query at
// 1,024 in flight). The bounds here are backstops; the real one is the client's
// connection cap (the descriptor budget), where idle connections are closed
// first. A worker closes only its own idle connections at the cap, so those
// of all workers together leave a quarter of the cap free (`max_idle_total`).
//
// Single-threaded, like the io_context it belongs to.
#pragma once

#include "http_client/http1_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvane::http_client {

struct Http1PoolOptions {
    std::chrono::milliseconds idle_timeout{4000};
    std::size_t max_idle_per_key = 4096;
    std::size_t max_idle_per_pool = 4096;
    // Idle connections over every pool of the client at most (0: no bound).
    std::size_t max_idle_total = 0;
};

class Http1Pool {
public:
    // `idle_count` counts the idle connections of every pool of the client;
    // it outlives the pool (the client's shared state, held by the shard).
    Http1Pool(Http1PoolOptions options, std::atomic<std::uint64_t>& idle_count)
        : options_{options}, idle_count_{idle_count} {}
    ~Http1Pool();
    Http1Pool(const Http1Pool&) = delete;
    Http1Pool& operator=(const Http1Pool&) = delete;

    // The most recently used idle connection of `key` (the least likely to
    // be closed by now), or null. A close or stray bytes the watch has not
    // seen yet show on first use (peeking here would cost a system call on
    // every reuse).
    Http1ConnectionPtr take(std::string_view key);
    // Keeps `c` idle under its pool key, unless the pool is full.
    void give_back(Http1ConnectionPtr c);
    // Closes every idle connection of `key`: one of them was found dead.
    void drop(std::string_view key);
    // Closes the connection idle longest, of any key, to make room for a new
    // one (at the connection cap); false when none is idle.
    bool close_oldest();

private:
    using List = std::vector<Http1ConnectionPtr>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::chrono::milliseconds sweep_period() const;
    void arm_sweep(const asio::any_io_executor& ex);
    void sweep();
    void watch(const Http1ConnectionPtr& c);
    void remove(const Http1ConnectionPtr& c);
    void forget(std::size_t n);

    Http1PoolOptions options_;
    std::atomic<std::uint64_t>& idle_count_;
    // Keys with no idle connection stay (no churn for the common one-key
    // case) until there are as many keys as idle connections may be kept.
    std::unordered_map<std::string, List, Hash, std::equal_to<>> idle_;
    std::size_t total_ = 0;
    // Made on first use, on the worker's executor; its waits hold it weakly,
    // so one that completes after the pool went sees it gone.
    std::shared_ptr<asio::steady_timer> sweeper_;
    bool sweeping_ = false;
};

}  // namespace zelvane::http_client
