#include "upstream/health.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace zelvane::upstream {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Answer times go into log-spaced buckets, four to an octave (steps of about
// 19 %), from 1 us up to 2^26 us (67 s; longer ones count as that).
constexpr std::size_t k_buckets = 104;
constexpr std::uint64_t k_max_us = std::uint64_t{1} << 26;
// One answer's weight: halving it eight times wears it out.
constexpr std::uint32_t k_weight = 256;
// Past the first k_decay_every answers, the quantiles are recomputed on one
// answer in this many.
constexpr std::uint64_t k_refresh_every = 8;

std::size_t bucket_of(std::uint64_t us) {
    us = std::min(us, k_max_us - 1);
    if (us < 4) return static_cast<std::size_t>(us);
    const auto e = static_cast<std::size_t>(std::bit_width(us)) - 1;  // 2..25
    return 4 * (e - 1) + static_cast<std::size_t>((us >> (e - 2)) & 3);
}

// The middle of a bucket's range, in us.
std::int64_t bucket_value(std::size_t b) {
    if (b < 4) return static_cast<std::int64_t>(b);
    const std::size_t e = b / 4 + 1, sub = b % 4;
    const std::uint64_t low = (4 + sub) << (e - 2), high = (5 + sub) << (e - 2);
    return static_cast<std::int64_t>((low + high) / 2);
}

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_ticks(std::int64_t n) { return Clock::time_point{Clock::duration{n}}; }

constexpr std::int64_t k_never = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_not_yet = std::numeric_limits<std::int64_t>::min();

}  // namespace

// One cache line (or more) per resolver, so that workers recording answers of
// different resolvers do not contend.
struct alignas(64) ResolverHealth::Resolver {
    std::atomic<bool> down{false};
    std::atomic<bool> degraded{false};
    std::atomic<bool> probing{false};
    std::atomic<std::uint32_t> failures{0};  // ordinary ones in a row
    std::atomic<std::uint32_t> backoff_step{0};
    std::atomic<std::int64_t> down_since{0};
    std::atomic<std::int64_t> next_probe{k_never};
    std::atomic<std::uint64_t> answers{0};
    std::atomic<std::int64_t> median_us{0};
    std::atomic<std::int64_t> p95_us{0};
    std::array<std::atomic<std::uint32_t>, k_buckets> weights{};
    // The last ". NS" probe was refused with an HTTP status: probes replay
    // the kept failed query instead.
    std::atomic<bool> replay{false};
    std::atomic<std::int64_t> reported{k_not_yet};  // the last StillDown
    // The kept failed query. Whoever takes the pointer out of the slot owns
    // what it points to, and nothing is read through a pointer still in the
    // slot: a writer swaps its copy in and frees what it took out; a reader
    // takes the copy out, copies it and puts it back unless a newer one came
    // meanwhile. So no lock, and no copy is freed while read. Writes come
    // with failures only; the reads are the one probe of the resolver at a
    // time and a rebuild, so a reader that finds the slot empty while
    // another holds the copy (it then probes with ". NS") is rare and
    // harmless.
    std::atomic<Bytes*> kept{nullptr};

    Resolver() = default;
    ~Resolver() { delete kept.load(std::memory_order_acquire); }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    void add_sample(microseconds latency) {
        const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
        weights[bucket_of(us)].fetch_add(k_weight, std::memory_order_relaxed);
        const std::uint64_t n = answers.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % k_decay_every == 0) {
            for (auto& w : weights) {
                std::uint32_t v = w.load(std::memory_order_relaxed);
                while (v != 0 && !w.compare_exchange_weak(v, v / 2, std::memory_order_relaxed)) {
                }
            }
        }
        // A pass over the buckets costs more than the rest of an answer's
        // bookkeeping together (measured: about 4 % of a forward's
        // instructions on every answer), so once the first answers have been
        // learnt the quantiles are refreshed on every k_refresh_every-th.
        if (n > k_decay_every && n % k_refresh_every != 0) return;
        // Both quantiles from one pass over a snapshot.
        std::array<std::uint32_t, k_buckets> snap;
        std::uint64_t total = 0;
        for (std::size_t b = 0; b < k_buckets; ++b) total += snap[b] = weights[b].load(std::memory_order_relaxed);
        if (total < std::uint64_t{k_min_samples} * k_weight) return;
        const std::uint64_t at50 = (total + 1) / 2, at95 = (total * 95 + 99) / 100;
        std::uint64_t sum = 0;
        std::int64_t m = 0, p = 0;
        for (std::size_t b = 0; b < k_buckets && p == 0; ++b) {
            sum += snap[b];
            if (m == 0 && sum >= at50) m = std::max<std::int64_t>(bucket_value(b), 1);
            if (sum >= at95) p = std::max<std::int64_t>(bucket_value(b), 1);
        }
        median_us.store(m, std::memory_order_relaxed);
        p95_us.store(p, std::memory_order_relaxed);
    }
};

ResolverHealth::ResolverHealth(std::size_t resolvers, std::uint64_t seed)
    : size_{resolvers}, resolvers_{new Resolver[resolvers]}, random_{seed} {}

ResolverHealth::~ResolverHealth() = default;

std::chrono::milliseconds ResolverHealth::backoff(std::uint32_t step, std::uint64_t random) {
    const std::int64_t cap = k_max_backoff.count();
    const std::int64_t base = step >= 6 ? cap : std::min(k_first_backoff.count() << step, cap);
    return milliseconds{base - static_cast<std::int64_t>(random % static_cast<std::uint64_t>(base / 4 + 1))};
}

std::chrono::milliseconds ResolverHealth::draw_backoff(std::uint32_t step) {
    // splitmix64 over a shared counter: cheap, and distinct for each draw.
    std::uint64_t z = random_.fetch_add(0x9e3779b97f4a7c15u, std::memory_order_relaxed);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return backoff(step, z ^ (z >> 31));
}

HealthEvent ResolverHealth::mark_down(std::size_t i, Clock::time_point now) {
    Resolver& r = resolvers_[i];
    // Written before the state flips, so a prober that sees it down sees the
    // probe time of this incident. Two callers racing to mark it down write
    // alike values; only the winner reports.
    const milliseconds retry = draw_backoff(0);
    r.failures.store(0, std::memory_order_relaxed);
    r.backoff_step.store(1, std::memory_order_relaxed);
    r.down_since.store(ticks(now), std::memory_order_relaxed);
    r.next_probe.store(ticks(now + retry), std::memory_order_relaxed);
    bool up = false;
    if (!r.down.compare_exchange_strong(up, true, std::memory_order_acq_rel)) return {};
    return {.kind = HealthEvent::Kind::MarkedDown, .resolver = i, .retry_in = retry};
}

HealthEvent ResolverHealth::bring_up(std::size_t i, Clock::time_point now) {
    Resolver& r = resolvers_[i];
    bool down = true;
    if (!r.down.compare_exchange_strong(down, false, std::memory_order_acq_rel)) return {};
    const auto since = from_ticks(r.down_since.load(std::memory_order_relaxed));
    return {.kind = HealthEvent::Kind::BackUp,
            .resolver = i,
            .down_for = std::chrono::duration_cast<milliseconds>(now - since)};
}

HealthEvent ResolverHealth::judge_speed(std::size_t i) {
    Resolver& r = resolvers_[i];
    const std::int64_t m = r.median_us.load(std::memory_order_relaxed);
    if (m == 0) return {};
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = 0; j < size_; ++j) {
        if (j == i || resolvers_[j].down.load(std::memory_order_relaxed)) continue;
        const std::int64_t mj = resolvers_[j].median_us.load(std::memory_order_relaxed);
        if (mj != 0) best = std::min(best, mj);
    }
    if (best == std::numeric_limits<std::int64_t>::max()) best = m;  // no other to be slower than
    const std::int64_t floor = microseconds{k_degraded_floor}.count();
    // Out again only at 3x / 40 ms, so a median near the line does not flap.
    const bool slow = m > best * k_degraded_factor && m > floor;
    const bool fast = m <= best * (k_degraded_factor - 1) || m <= floor * 4 / 5;
    HealthEvent e{.resolver = i, .median = microseconds{m}, .best = microseconds{best}};
    bool was = !slow;
    if ((slow || fast) && r.degraded.compare_exchange_strong(was, slow, std::memory_order_relaxed)) {
        e.kind = slow ? HealthEvent::Kind::Degraded : HealthEvent::Kind::NoLongerDegraded;
    }
    return e;
}

HealthEvent ResolverHealth::record_success(std::size_t i, std::chrono::microseconds latency, Clock::time_point now) {
    Resolver& r = resolvers_[i];
    r.failures.store(0, std::memory_order_relaxed);
    r.add_sample(latency);
    if (HealthEvent e = bring_up(i, now)) return e;
    return judge_speed(i);
}

HealthEvent ResolverHealth::record_failure(std::size_t i, FailureKind kind, Clock::time_point now) {
    Resolver& r = resolvers_[i];
    if (r.down.load(std::memory_order_acquire)) return {};
    if (kind == FailureKind::Ordinary && r.failures.fetch_add(1, std::memory_order_relaxed) + 1 < k_failures_to_down) {
        return {};
    }
    return mark_down(i, now);
}

std::size_t ResolverHealth::walk(std::uint64_t start, std::span<std::uint16_t> out) const {
    if (size_ == 0) return 0;
    const std::size_t first = static_cast<std::size_t>(start % size_);
    const bool trickle = start % k_trickle == 0;
    std::size_t n = 0;
    // Two passes over the ring: the resolvers that go first, then the rest.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < size_ && n < out.size(); ++k) {
            const std::size_t i = (first + k) % size_;
            const Resolver& r = resolvers_[i];
            if (r.down.load(std::memory_order_relaxed)) continue;
            const bool late = r.degraded.load(std::memory_order_relaxed) != trickle;
            if (late == (pass == 1)) out[n++] = static_cast<std::uint16_t>(i);
        }
    }
    return n;
}

bool ResolverHealth::down(std::size_t i) const { return resolvers_[i].down.load(std::memory_order_relaxed); }
bool ResolverHealth::degraded(std::size_t i) const { return resolvers_[i].degraded.load(std::memory_order_relaxed); }
std::chrono::microseconds ResolverHealth::median(std::size_t i) const {
    return microseconds{resolvers_[i].median_us.load(std::memory_order_relaxed)};
}
std::chrono::microseconds ResolverHealth::p95(std::size_t i) const {
    return microseconds{resolvers_[i].p95_us.load(std::memory_order_relaxed)};
}

bool ResolverHealth::try_start_probe(std::size_t i, Clock::time_point now) {
    Resolver& r = resolvers_[i];
    if (!r.down.load(std::memory_order_acquire)) return false;
    if (ticks(now) < r.next_probe.load(std::memory_order_acquire)) return false;
    bool idle = false;
    return r.probing.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
}

HealthEvent ResolverHealth::probe_succeeded(std::size_t i, std::chrono::microseconds latency, Clock::time_point now,
                                            bool replayed) {
    if (!replayed) resolvers_[i].replay.store(false, std::memory_order_relaxed);
    HealthEvent e = record_success(i, latency, now);
    resolvers_[i].probing.store(false, std::memory_order_release);
    return e;
}

HealthEvent ResolverHealth::probe_failed(std::size_t i, Clock::time_point now, bool refused, bool replayed) {
    Resolver& r = resolvers_[i];
    if (!replayed) r.replay.store(refused, std::memory_order_relaxed);
    const std::uint32_t step = r.backoff_step.load(std::memory_order_relaxed);
    if (step < 6) r.backoff_step.store(step + 1, std::memory_order_relaxed);
    HealthEvent e;
    // Only the prober writes while probing is set, so plain stores suffice.
    if (r.down.load(std::memory_order_acquire)) {
        const milliseconds wait = draw_backoff(step);
        r.next_probe.store(ticks(now + wait), std::memory_order_release);
        const std::int64_t last = r.reported.load(std::memory_order_relaxed);
        if (last == k_not_yet || now - from_ticks(last) >= k_still_down_every) {
            r.reported.store(ticks(now), std::memory_order_relaxed);
            e = {.kind = HealthEvent::Kind::StillDown, .resolver = i, .retry_in = wait};
        }
    }
    r.probing.store(false, std::memory_order_release);
    return e;
}

std::optional<Bytes> ResolverHealth::replay_query(std::size_t i) const {
    if (!resolvers_[i].replay.load(std::memory_order_relaxed)) return std::nullopt;
    return failed_query(i);
}

void ResolverHealth::keep_failed_query(std::size_t i, ByteView query) {
    // One too large to keep leaves the last one that was not: a query that
    // failed there too, and as good a probe.
    if (query.empty() || query.size() > k_kept_query_max) return;
    delete resolvers_[i].kept.exchange(new Bytes(query.begin(), query.end()), std::memory_order_acq_rel);
}

std::optional<Bytes> ResolverHealth::failed_query(std::size_t i) const {
    std::atomic<Bytes*>& slot = resolvers_[i].kept;
    Bytes* held = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (held == nullptr) return std::nullopt;
    std::optional<Bytes> copy{*held};
    Bytes* empty = nullptr;
    if (!slot.compare_exchange_strong(empty, held, std::memory_order_acq_rel)) delete held;  // a newer one came
    return copy;
}

void ResolverHealth::carry_from(const ResolverHealth& old, std::size_t old_index, std::size_t new_index) {
    const Resolver& from = old.resolvers_[old_index];
    Resolver& to = resolvers_[new_index];
    // Relaxed: this object is not shared yet, and whoever shares it
    // publishes these with it. The fields are copied one by one while `old`
    // serves on, so a record landing on it meanwhile may come over in part
    // or not at all: lost, like any outcome of the old list after the swap,
    // it costs at most a few exchanges' worth of learning again.
    const auto copy = [](const auto& a, auto& b) {
        b.store(a.load(std::memory_order_relaxed), std::memory_order_relaxed);
    };
    copy(from.down, to.down);
    copy(from.degraded, to.degraded);
    copy(from.failures, to.failures);
    copy(from.backoff_step, to.backoff_step);
    copy(from.down_since, to.down_since);
    copy(from.next_probe, to.next_probe);
    copy(from.answers, to.answers);
    copy(from.median_us, to.median_us);
    copy(from.p95_us, to.p95_us);
    for (std::size_t b = 0; b < k_buckets; ++b) copy(from.weights[b], to.weights[b]);
    copy(from.replay, to.replay);
    copy(from.reported, to.reported);
    if (auto q = old.failed_query(old_index)) keep_failed_query(new_index, *q);
}

Clock::time_point ResolverHealth::next_probe(std::size_t i) const {
    return from_ticks(resolvers_[i].next_probe.load(std::memory_order_acquire));
}

std::chrono::milliseconds ResolverHealth::hedge_delay(std::size_t i) const {
    const std::int64_t p = resolvers_[i].p95_us.load(std::memory_order_relaxed);
    if (p == 0) return k_hedge_default;
    return std::clamp(milliseconds{(p + 999) / 1000}, k_hedge_min, k_hedge_max);
}

void ResolverHealth::note_query() { queries_.fetch_add(1, std::memory_order_relaxed); }

bool ResolverHealth::try_take_hedge() {
    // Credit earned: one per query, plus a full burst at start; credit older
    // than the burst's worth has expired (spent is never below queries).
    const std::uint64_t burst = k_hedge_burst * k_queries_per_hedge;
    const std::uint64_t q = queries_.load(std::memory_order_relaxed);
    std::uint64_t spent = hedge_spent_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t floor = std::max(spent, q);
        if (floor + k_queries_per_hedge > q + burst) return false;
        if (hedge_spent_.compare_exchange_weak(spent, floor + k_queries_per_hedge, std::memory_order_relaxed)) {
            return true;
        }
    }
}

}  // namespace zelvane::upstream
