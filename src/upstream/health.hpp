// What the resolvers have shown lately, shared by every worker thread: which
// are down (skipped until a background probe gets an answer), which are
// degraded (slow next to the fastest, taken after the others), each one's
// answer-time quantiles, and the budget that bounds hedged queries.
//
// Thread safety: every member may be called from any thread at once; the
// state is atomics only, so past the constructor no call blocks, and only the
// copy of a failed query (keep_failed_query, failed_query) allocates. A transition (down,
// back up, degraded, no longer degraded) is returned once, to the caller
// whose record made it, for it to log. Time comes in as `now`, never from the
// clock, so a test decides what time it is.
#pragma once

#include "core/bytes.hpp"
#include "core/failure.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace zelvane::upstream {

using Clock = std::chrono::steady_clock;

struct HealthEvent {
    enum class Kind {
        None,
        MarkedDown,        // retry_in: when the first probe goes
        BackUp,            // down_for: since it was marked down
        Degraded,          // median, best
        NoLongerDegraded,  // median, best
        StillDown,         // retry_in: when the next probe goes
    };
    Kind kind = Kind::None;
    std::size_t resolver = 0;
    std::chrono::milliseconds retry_in{0};
    std::chrono::milliseconds down_for{0};
    std::chrono::microseconds median{0};  // this resolver's recent median answer time
    std::chrono::microseconds best{0};    // the fastest resolver's, up and not this one
    explicit operator bool() const { return kind != Kind::None; }
};

class ResolverHealth {
public:
    // A resolver is down after this many ordinary failures in a row.
    static constexpr std::uint32_t k_failures_to_down = 3;
    // Degraded: median above this many times the best, and above k_degraded_floor.
    static constexpr std::uint32_t k_degraded_factor = 4;
    static constexpr std::chrono::milliseconds k_degraded_floor{50};
    // A degraded resolver goes first on one query in this many.
    static constexpr std::uint64_t k_trickle = 64;
    // Quantiles are known once this many answers weigh in the histogram.
    static constexpr std::uint32_t k_min_samples = 4;
    // The histogram's weights halve every k_decay_every answers, so its
    // quantiles follow about the last 2 * k_decay_every.
    static constexpr std::uint32_t k_decay_every = 32;
    // Probe back-off: k_first_backoff doubling up to k_max_backoff, each drawn
    // from [3/4, 1] of its step so that workers' probes do not line up.
    static constexpr std::chrono::milliseconds k_first_backoff{1000};
    static constexpr std::chrono::milliseconds k_max_backoff{60'000};
    // The hedge delay: a resolver's p95 clamped to these, the default until
    // its quantiles are known.
    static constexpr std::chrono::milliseconds k_hedge_min{10};
    static constexpr std::chrono::milliseconds k_hedge_max{1000};
    static constexpr std::chrono::milliseconds k_hedge_default{250};
    // Hedges: one per 20 queries (5 %), with at most k_hedge_burst saved up.
    static constexpr std::uint64_t k_queries_per_hedge = 20;
    static constexpr std::uint64_t k_hedge_burst = 10;
    // A failed probe reports StillDown at most this often per resolver.
    static constexpr std::chrono::seconds k_still_down_every{60};
    // The largest failed query kept as a probe; a larger one is not kept.
    static constexpr std::size_t k_kept_query_max = 512;

    explicit ResolverHealth(std::size_t resolvers, std::uint64_t seed = 0x9e3779b97f4a7c15u);
    ~ResolverHealth();
    ResolverHealth(const ResolverHealth&) = delete;
    ResolverHealth& operator=(const ResolverHealth&) = delete;

    std::size_t size() const { return size_; }

    // An exchange with resolver `i` ended with a 2xx answer after `latency`.
    // Brings a down resolver back up.
    HealthEvent record_success(std::size_t i, std::chrono::microseconds latency, Clock::time_point now);
    // An exchange with resolver `i` failed (not one that a hedge made moot).
    // A failure of a resolver already down changes nothing.
    HealthEvent record_failure(std::size_t i, FailureKind kind, Clock::time_point now);

    // The resolvers to try for the query whose rotating counter is `start`,
    // written to `out`: ring order from start % size(), down ones left out,
    // degraded ones after the others (before them on one query in
    // k_trickle), each once. Returns how many were written (at most
    // out.size()); 0 when every resolver is down.
    std::size_t walk(std::uint64_t start, std::span<std::uint16_t> out) const;

    bool down(std::size_t i) const;
    bool degraded(std::size_t i) const;
    // Recent median and 95th percentile of answer times; zero until
    // k_min_samples answers came.
    std::chrono::microseconds median(std::size_t i) const;
    std::chrono::microseconds p95(std::size_t i) const;

    // True for exactly one caller while `i` is down, its probe time has come
    // and no probe of it is running: that caller probes, then reports with
    // probe_succeeded or probe_failed.
    bool try_start_probe(std::size_t i, Clock::time_point now);
    // The probe got a DNS answer (any rcode): `i` is back up (the BackUp
    // event). `replayed`: the probe was the kept failed query.
    HealthEvent probe_succeeded(std::size_t i, std::chrono::microseconds latency, Clock::time_point now,
                                bool replayed = false);
    // The probe failed: the next one waits twice as long, up to k_max_backoff.
    // `refused`: with an HTTP error status. A ". NS" probe (not `replayed`)
    // refused makes the later probes replay the kept failed query while one
    // is kept; one not refused makes them ". NS" again. Returns StillDown
    // (retry_in: the next probe's wait) for at most one failure per
    // k_still_down_every.
    HealthEvent probe_failed(std::size_t i, Clock::time_point now, bool refused = false, bool replayed = false);
    // When the next probe of `i` is due (meaningful while it is down).
    Clock::time_point next_probe(std::size_t i) const;
    // The probe to send in place of ". NS": the kept failed query once a
    // ". NS" probe of `i` was refused; nullopt otherwise or when none is kept.
    std::optional<Bytes> replay_query(std::size_t i) const;

    // Keeps a copy of `query`, a client query that just failed on `i`, for
    // replay_query: at most one per resolver, the last one; one larger than
    // k_kept_query_max (or empty) is not kept and leaves the one before. For
    // the failure path only: it allocates.
    void keep_failed_query(std::size_t i, ByteView query);
    // The copy kept for `i`, if any.
    std::optional<Bytes> failed_query(std::size_t i) const;

    // Takes over what `old` knows of its resolver `old_index` as this one's
    // `new_index` (the same resolver in a list built anew): down or degraded,
    // the failure streak, the answer times, the probe back-off and time, the
    // kept failed query. Not a probe under way, which reports to `old`. Call
    // before this object is shared; `old` may be in use: what is recorded on
    // it meanwhile may or may not come over.
    void carry_from(const ResolverHealth& old, std::size_t old_index, std::size_t new_index);

    // How long to wait for `i` before hedging to the next resolver.
    std::chrono::milliseconds hedge_delay(std::size_t i) const;
    // Every query counts once; a hedge spends k_queries_per_hedge of them.
    void note_query();
    bool try_take_hedge();

    // Back-off step `step` (0: the first after marking down), drawn from
    // [3/4, 1] of min(k_first_backoff << step, k_max_backoff) by `random`.
    static std::chrono::milliseconds backoff(std::uint32_t step, std::uint64_t random);

private:
    struct Resolver;
    std::chrono::milliseconds draw_backoff(std::uint32_t step);
    HealthEvent mark_down(std::size_t i, Clock::time_point now);
    HealthEvent bring_up(std::size_t i, Clock::time_point now);
    HealthEvent judge_speed(std::size_t i);

    std::size_t size_;
    std::unique_ptr<Resolver[]> resolvers_;
    std::atomic<std::uint64_t> random_;
    std::atomic<std::uint64_t> queries_{0};
    // Credit spent on hedges. Each query earns one, a hedge costs
    // k_queries_per_hedge, the start gives a full burst (k_hedge_burst
    // hedges' worth); spent counts as at least queries_, so credit beyond
    // the burst expires.
    std::atomic<std::uint64_t> hedge_spent_{0};
};

}  // namespace zelvane::upstream
