/*
 * Turns the per-front tallies of queries that failed with every resolver down into one periodic
 * ERROR line per front. Query paths add to a front's atomic word through note(), while a single
 * background coroutine wakes every k_outage_period and closes each word in turn. The word carries
 * both the tally and whether an outage is under way, so the two always change together.
 */
#include "forward/outage.hpp"

#include "core/log.hpp"
#include "core/task.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace zelvane::forward {

namespace {

namespace asio = boost::asio;

// The fronts' own targets (listener/relay.hpp, routes/routes.hpp), which
// this module sits below.
constexpr std::string_view k_dns_target = "zelvane::dns::listener";
constexpr std::string_view k_doh_target = "zelvane::routes";

std::array<OutageCount, metrics::k_fronts> g_counts;

std::string summary(std::uint64_t queries) {
    return fmt::format("{} queries answered SERVFAIL: every resolver is down", queries);
}

// ERROR like the outage's first line: each of these queries failed, and a
// filter at "error" still shows how long the outage lasts.
void write_summary(metrics::Front front, std::uint64_t queries) {
    const auto name = metrics::name_of(front);
    if (front == metrics::Front::Doh) {
        // The level is checked before summary() builds its string.
        if (ZLOG_ENABLED(log::Level::Error, k_doh_target)) {
            ZLOG_ERROR(k_doh_target, summary(queries), log::kv("front", name));
        }
    } else if (ZLOG_ENABLED(log::Level::Error, k_dns_target)) {
        ZLOG_ERROR(k_dns_target, summary(queries), log::kv("front", name));
    }
}

asio::awaitable<void> summarise_outages() {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        timer.expires_after(k_outage_period);
        // as_tuple hands a cancelled wait back as `ec` instead of throwing, so the loop ends
        // quietly.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        write_outage_summaries();
    }
}

}  // namespace

std::uint64_t OutageCount::close_period() {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    if (w == 0) return 0;
    for (;;) {
        // Five queries from idle leave 5: the word becomes k_ongoing and 4 is returned, the first
        // having had its own line. Three more make k_ongoing + 3, which returns 3. An empty period
        // then resets the word to 0, so the next note() returns true.
        const std::uint64_t queries = w & ~k_ongoing;
        // A note() landing in between makes the exchange fail and reloads `w`, so that query is
        // still counted.
        if (word_.compare_exchange_weak(w, queries > 0 ? k_ongoing : 0, std::memory_order_relaxed)) {
            // Not under way before: the period's first query started it.
            return (w & k_ongoing) != 0 || queries == 0 ? queries : queries - 1;
        }
    }
}

OutageCount& outage_count(metrics::Front front) { return g_counts[static_cast<std::size_t>(front)]; }

void write_outage_summaries() {
    for (std::size_t f = 0; f < metrics::k_fronts; ++f) {
        const auto front = static_cast<metrics::Front>(f);
        if (const std::uint64_t queries = outage_count(front).close_period(); queries > 0)
            write_summary(front, queries);
    }
}

void start_outage_summaries(const asio::any_io_executor& ex) {
    asio::co_spawn(ex, summarise_outages(), TaskFailureLogger{k_dns_target, "outage summaries"});
}

}  // namespace zelvane::forward
