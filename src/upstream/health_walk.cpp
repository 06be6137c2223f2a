// What the walk does with resolver health on, beside asking in the order of
// ResolverHealth::walk (walk.cpp): the outcomes health learns, the hedge of a
// slow first exchange, the probes of down resolvers, and their events.
//
// Probes are started by queries, not by a timer: a query that finds a down
// resolver whose back-off has passed spawns its probe as a task of its own on
// the query's thread and goes on without it. So nothing runs while nothing
// is down, no task outlives the runtime's stop by more than an exchange, and
// the all-down answer still starts the probes. With no traffic at all a down
// resolver is not probed; the first query after a quiet spell probes it at
// once (its back-off has long passed), so the second one may use it again.
//
// A probe asks ". IN NS", which every resolver can answer from its root
// hints; any DNS answer to it, whatever its rcode, shows the resolver
// answers. Some refuse that question with an HTTP error status (a DoH front
// that allows only the names it serves) while answering real queries, so
// once one has refused it the probes replay instead the last client query
// that failed there, kept by health for that.
#include "upstream/health_walk.hpp"

#include "core/deadline.hpp"
#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "dns_client/match.hpp"
#include "upstream/request_budget.hpp"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <random>

namespace zelvane::upstream {

namespace {

constexpr std::string_view k_target = k_doh_target;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// "250 ms", "2 s" as timeouts read (duration_text); below a millisecond in us.
std::string latency_text(microseconds t) {
    if (t < milliseconds{1}) return fmt::format("{} us", t.count());
    return duration_text(std::chrono::duration_cast<milliseconds>(t));
}

void log_event(const WalkState& state, const HealthEvent& e, std::string_view cause = {}) {
    if (!e) return;
    const std::string& name = state.resolvers[e.resolver].name;
    switch (e.kind) {
        case HealthEvent::Kind::MarkedDown:
            ZLOG_WARN(k_target, "resolver marked down", log::kv("resolver", name), log::kv("cause", cause),
                      log::kv("retry_in", duration_text(e.retry_in)));
            break;
        case HealthEvent::Kind::BackUp:
            ZLOG_INFO(k_target, "resolver back up", log::kv("resolver", name),
                      log::kv("down_for", duration_text(e.down_for)));
            break;
        case HealthEvent::Kind::Degraded:
            ZLOG_WARN(k_target, "resolver degraded", log::kv("resolver", name),
                      log::kv("median", latency_text(e.median)), log::kv("best", latency_text(e.best)));
            break;
        case HealthEvent::Kind::NoLongerDegraded:
            ZLOG_INFO(k_target, "resolver no longer degraded", log::kv("resolver", name),
                      log::kv("median", latency_text(e.median)), log::kv("best", latency_text(e.best)));
            break;
        case HealthEvent::Kind::StillDown:
            ZLOG_INFO(k_target, "resolver still down", log::kv("resolver", name), log::kv("cause", cause),
                      log::kv("next_probe_in", duration_text(e.retry_in)));
            break;
        case HealthEvent::Kind::None: break;
    }
}

}  // namespace

void log_failed(const WalkState& state, std::size_t i, const Failure& f, Next next) {
    switch (next) {
        case Next::Unlogged: break;
        case Next::None:
            ZLOG_WARN(k_target, "resolver failed", log::kv("resolver", state.resolvers[i].name),
                      log::kv("error", f.message()));
            break;
        case Next::Trying:
            ZLOG_WARN(k_target, "resolver failed, trying next", log::kv("resolver", state.resolvers[i].name),
                      log::kv("error", f.message()));
            break;
    }
}

void settle(const WalkState& state, std::size_t i, ByteView query, const Exchanged& x, Next next) {
    if (x.cancelled()) return;
    ResolverHealth& health = *state.health;
    if (x.result) {
        log_event(state, health.record_success(i, x.latency, Clock::now()));
        return;
    }
    const Failure& f = x.result.error();
    log_failed(state, i, f, next);
    // A server that refused every stream (RFC 9113 8.7: not processed) is up:
    // that is no failure of its health; nor is our own connection cap.
    if (f.refused() || f.at_connection_cap) return;
    health.keep_failed_query(i, query);
    log_event(state, health.record_failure(i, f.kind, Clock::now()), f.cause);
}

namespace {

// ". IN NS" with RD set and a fresh random ID: a question every resolver
// answers from its root hints, whatever it serves.
Bytes probe_query() {
    thread_local std::mt19937 random{std::random_device{}()};
    const auto id = static_cast<std::uint16_t>(random());
    return Bytes{static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id & 0xff),
                 0x01,
                 0x00,
                 0x00,
                 0x01,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x02,
                 0x00,
                 0x01};
}

// One probe of down resolver `i`, with the usual timeouts: a DNS answer to
// it brings it back, anything else doubles its back-off.
asio::awaitable<void> probe(std::shared_ptr<const WalkState> state, std::size_t i) {
    ResolverHealth& health = *state->health;
    std::optional<Bytes> kept = health.replay_query(i);
    const bool replayed = kept.has_value();
    const Bytes query = replayed ? std::move(*kept) : probe_query();
    ZLOG_DEBUG(k_target, "probing resolver", log::kv("resolver", state->resolvers[i].name),
               log::kv("replay", replayed));
    const Clock::time_point asked = Clock::now();
    ForwardResult r =
        co_await state->kinds[i]->exchange(query, Clock::time_point::max(), k_request_budget.per_resolver);
    const Exchanged x = timed(std::move(r), asked);
    // A DoH body is whatever the server sent; the plain DNS kinds have
    // matched theirs already, and the check passes them alike.
    if (x.result && dns_client::answers_query(*x.result, query, dns_client::message_id(query))) {
        log_event(*state, health.probe_succeeded(i, x.latency, Clock::now(), replayed));
        co_return;
    }
    const bool refused = !x.result && x.result.error().code == Failure::Code::Status;
    std::string cause = "the answer does not answer the probe";
    if (!x.result) cause = x.result.error().cause.empty() ? x.result.error().message() : x.result.error().cause;
    ZLOG_DEBUG(k_target, "resolver probe failed", log::kv("resolver", state->resolvers[i].name),
               log::kv("cause", cause));
    log_event(*state, health.probe_failed(i, Clock::now(), refused, replayed), cause);
}

}  // namespace

void start_due_probes(const std::shared_ptr<const WalkState>& state, const asio::any_io_executor& ex,
                      Clock::time_point now) {
    ResolverHealth& health = *state->health;
    for (std::size_t i = 0; i < health.size(); ++i) {
        if (!health.try_start_probe(i, now)) continue;
        asio::co_spawn(ex, probe(state, i), TaskFailureLogger{k_target, "resolver probe"});
    }
}

namespace {

// The two exchanges of a hedged query. Each runs as a task of its own on the
// query's thread, bound to its own cancellation signal, so that the one still
// running when the other answers can be cancelled (its HTTP/2 stream reset,
// its HTTP/1.1 connection closed) while the query goes on without waiting
// for it. The tasks own what they use: the query's bytes are copied.
struct Race {
    Race(const asio::any_io_executor& ex, ByteView q) : wake{ex}, query(q.begin(), q.end()) {}
    Event wake;
    Bytes query;
    std::array<std::optional<Exchanged>, 2> done;
    std::array<asio::cancellation_signal, 2> cancel;
    std::array<bool, 2> started{};
    // Requests each leg may send, set aside from the query's request budget as it starts.
    std::array<unsigned, 2> allowance{};
    // Left to finish after the other answered, settling its own outcome.
    std::array<bool, 2> sample{};
};

asio::awaitable<void> run_leg(std::shared_ptr<const WalkState> state, std::shared_ptr<Race> race, int leg,
                              std::size_t i, Clock::time_point deadline) {
    // A cancelled leg ends through the exchange's own error path, not by an
    // exception at its next co_await.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto leg_index = static_cast<std::size_t>(leg);
    const Clock::time_point asked = Clock::now();
    ForwardResult r = co_await state->kinds[i]->exchange(race->query, deadline, race->allowance[leg_index]);
    race->done[leg_index] = timed(std::move(r), asked);
    if (race->sample[leg_index]) settle(*state, i, race->query, *race->done[leg_index], Next::Unlogged);
    race->wake.notify();
}

void start_leg(const std::shared_ptr<const WalkState>& state, const std::shared_ptr<Race>& race, int leg, std::size_t i,
               Clock::time_point deadline, unsigned allowance, const asio::any_io_executor& ex) {
    const auto leg_index = static_cast<std::size_t>(leg);
    race->started[leg_index] = true;
    race->allowance[leg_index] = allowance;
    // The completion handler holds the race too, so the signal outlives
    // everything of the task that may still reach it.
    asio::co_spawn(ex, run_leg(state, race, leg, i, deadline),
                   asio::bind_cancellation_slot(race->cancel[leg_index].slot(), [race](std::exception_ptr e) {
                       log_task_failure(k_target, "hedged exchange", e);
                   }));
}

}  // namespace

asio::awaitable<RaceEnd> hedged(const std::shared_ptr<const WalkState>& state, ByteView query, std::size_t first,
                                std::size_t second, Clock::time_point deadline, unsigned& spent, bool more_after) {
    ResolverHealth& health = *state->health;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex, query);
    const std::array<std::size_t, 2> resolver{first, second};
    const unsigned first_allowance = exchange_allowance(k_request_budget, spent);
    spent += first_allowance;
    start_leg(state, race, 0, first, deadline, first_allowance, ex);

    const bool trickle = health.degraded(first) && !health.degraded(second);
    const milliseconds delay = health.hedge_delay(trickle ? second : first);
    Deadline timer{ex};
    timer.arm(Clock::now() + delay, [&wake = race->wake] { wake.notify(); });
    Deadline::Scope disarm{timer};
    bool hedge_decided = false;
    std::array<bool, 2> settled{};
    RaceEnd end;
    for (;;) {
        for (std::size_t leg = 0; leg < 2; ++leg) {
            if (!race->done[leg] || settled[leg]) continue;
            settled[leg] = true;
            Exchanged& x = *race->done[leg];
            // Something is left to try: the other leg still running, the
            // second resolver not yet asked, or the walk after the second.
            const std::size_t other = 1 - leg;
            const bool more =
                (race->started[other] && !race->done[other]) || (leg == 0 && !race->started[1]) || more_after;
            settle(*state, resolver[leg], race->query, x, more ? Next::Trying : Next::None);
            spent -= race->allowance[leg] - std::min(x.requests(), race->allowance[leg]);
            if (x.result) {
                if (leg == 1 && state->metrics) state->metrics->hedge_won(state->metric_indices[second]);
                if (race->started[other] && !race->done[other]) {
                    if (trickle && other == 0) {
                        race->sample[0] = true;
                    } else {
                        race->cancel[other].emit(asio::cancellation_type::terminal);
                    }
                }
                end.answer = std::move(x.result);
                co_return end;
            }
            end.last = x.result.error();
        }
        const bool first_done = race->done[0].has_value();
        if (first_done && (!race->started[1] || race->done[1])) co_return end;
        if (!hedge_decided && !first_done && timer.expired()) {
            hedge_decided = true;
            const unsigned allowance = exchange_allowance(k_request_budget, spent);
            if (allowance > 0 && !health.down(second) && health.try_take_hedge()) {
                ZLOG_DEBUG(k_target, "query hedged", log::kv("resolver", state->resolvers[first].name),
                           log::kv("after", duration_text(delay)));
                end.hedged = true;
                if (state->metrics) state->metrics->hedge_sent(state->metric_indices[second]);
                spent += allowance;
                start_leg(state, race, 1, second, deadline, allowance, ex);
            }
        }
        // The query's own cancellation ends the race and both its legs.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            for (std::size_t leg = 0; leg < 2; ++leg) {
                if (race->started[leg] && !race->done[leg]) race->cancel[leg].emit(asio::cancellation_type::terminal);
            }
            if (!end.last) {
                end.last = Failure{.code = Failure::Code::Cancelled, .resolver = state->resolvers[first].name};
            }
            co_return end;
        }
        co_await race->wake.wait();
    }
}

}  // namespace zelvane::upstream
