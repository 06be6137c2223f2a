#include "metrics/metrics.hpp"

#include "core/runtime.hpp"
#include "metrics/process.hpp"
#include "metrics/text.hpp"

#include <algorithm>

namespace zelvane::metrics {

namespace {

using Type = TextWriter::Type;
constexpr auto k_relaxed = std::memory_order_relaxed;
constexpr std::size_t k_buckets = k_latency_bounds.size() + 1;

// The bounds in nanoseconds, so that an observation is integer compares only;
// kept in step with k_latency_bounds by the assertion below.
constexpr std::array<std::int64_t, k_latency_bounds.size()> k_bounds_ns{
    100'000,    250'000,     500'000,     1'000'000,   2'500'000,     5'000'000,     10'000'000,   25'000'000,
    50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};
static_assert([] {
    for (std::size_t i = 0; i < k_bounds_ns.size(); ++i) {
        if (static_cast<double>(k_bounds_ns[i]) / 1e9 != k_latency_bounds[i]) return false;
    }
    return true;
}());

constexpr std::array<Front, k_fronts> k_all_fronts{Front::Udp, Front::Tcp, Front::Dot, Front::Doh};

struct Histogram {
    std::array<std::atomic<std::uint64_t>, k_buckets> counts{};
    std::atomic<std::uint64_t> sum_ns{0};

    void observe(Clock::duration took) noexcept {
        const std::int64_t ns = std::max<std::int64_t>(0, std::chrono::nanoseconds(took).count());
        std::size_t i = 0;
        while (i < k_bounds_ns.size() && ns > k_bounds_ns[i]) ++i;
        counts[i].fetch_add(1, k_relaxed);
        sum_ns.fetch_add(static_cast<std::uint64_t>(ns), k_relaxed);
    }
};

// One histogram summed over the slots.
struct HistogramTotal {
    std::array<std::uint64_t, k_buckets> counts{};
    std::uint64_t sum_ns = 0;

    void add(const Histogram& h) {
        for (std::size_t i = 0; i < k_buckets; ++i) counts[i] += h.counts[i].load(k_relaxed);
        sum_ns += h.sum_ns.load(k_relaxed);
    }
    void write(TextWriter& out, std::string_view name, Labels labels) const {
        out.histogram(name, labels, k_latency_bounds, counts, static_cast<double>(sum_ns) / 1e9);
    }
};

struct ResolverCounters {
    std::array<std::atomic<std::uint64_t>, k_exchanges> exchanges{};
    Histogram latency;
    std::atomic<std::uint64_t> hedges_sent{0};
    std::atomic<std::uint64_t> hedges_won{0};
};

}  // namespace

// One worker's counters, on cache lines of its own.
struct alignas(64) Metrics::Slot {
    using Queries = std::array<std::array<std::atomic<std::uint64_t>, k_outcomes>, k_fronts>;
    std::unique_ptr<Queries[]> queries;  // by route index
    std::array<Histogram, k_fronts> answer;
    std::unique_ptr<ResolverCounters[]> resolvers;
};

std::string_view name_of(Front front) {
    switch (front) {
        case Front::Udp: return "udp";
        case Front::Tcp: return "tcp";
        case Front::Dot: return "dot";
        case Front::Doh: return "doh";
    }
    return "unknown";
}

std::string_view name_of(Outcome outcome) {
    switch (outcome) {
        case Outcome::Answered: return "answered";
        case Outcome::Cache: return "cache";
        case Outcome::Stale: return "stale";
        case Outcome::Servfail: return "servfail";
        case Outcome::Invalid: return "invalid";
        case Outcome::Dropped: return "dropped";
        case Outcome::Refused: return "refused";
        case Outcome::Ratelimited: return "ratelimited";
    }
    return "unknown";
}

std::string_view name_of(Exchange exchange) {
    switch (exchange) {
        case Exchange::Answered: return "answered";
        case Exchange::Connect: return "connect";
        case Exchange::Timeout: return "timeout";
        case Exchange::Tls: return "tls";
        case Exchange::Status: return "status";
        case Exchange::Body: return "body";
        case Exchange::RefusedStream: return "refused_stream";
        case Exchange::Cancelled: return "cancelled";
        case Exchange::Other: return "other";
    }
    return "unknown";
}

Metrics::Metrics(std::size_t workers, std::vector<std::string> resolvers, std::vector<std::string> routes)
    : resolvers_{std::move(resolvers)},
      slot_count_{std::max<std::size_t>(1, workers)},
      slots_{std::make_unique<Slot[]>(slot_count_)} {
    routes_ = {"default", "local"};
    routes_.insert(routes_.end(), std::make_move_iterator(routes.begin()), std::make_move_iterator(routes.end()));
    for (std::size_t i = 0; i < slot_count_; ++i) {
        slots_[i].resolvers = std::make_unique<ResolverCounters[]>(resolvers_.size());
        slots_[i].queries = std::make_unique<Slot::Queries[]>(routes_.size());
    }
}

Metrics::~Metrics() = default;

Metrics::Slot& Metrics::slot() noexcept {
    // A worker of another runtime (tests run several) shares a slot; the
    // division is left to that case.
    const std::size_t i = this_worker_index();
    return slots_[i < slot_count_ ? i : i % slot_count_];
}

void Metrics::query(Front front, Outcome outcome, Clock::duration took, std::size_t route) noexcept {
    Slot& s = slot();
    const auto f = static_cast<std::size_t>(front);
    if (route >= routes_.size()) route = k_route_default;
    s.queries[route][f][static_cast<std::size_t>(outcome)].fetch_add(1, k_relaxed);
    if (outcome != Outcome::Dropped && outcome != Outcome::Refused && outcome != Outcome::Ratelimited) {
        s.answer[f].observe(took);
    }
}

void Metrics::upstream(std::size_t resolver, Exchange outcome, Clock::duration took) noexcept {
    if (resolver >= resolvers_.size()) return;
    ResolverCounters& r = slot().resolvers[resolver];
    r.exchanges[static_cast<std::size_t>(outcome)].fetch_add(1, k_relaxed);
    if (outcome == Exchange::Answered) r.latency.observe(took);
}

void Metrics::hedge_sent(std::size_t resolver) noexcept {
    if (resolver < resolvers_.size()) slot().resolvers[resolver].hedges_sent.fetch_add(1, k_relaxed);
}

void Metrics::hedge_won(std::size_t resolver) noexcept {
    if (resolver < resolvers_.size()) slot().resolvers[resolver].hedges_won.fetch_add(1, k_relaxed);
}

void Metrics::watch_connections(Front front, std::function<ConnectionFigures()> source) {
    const std::lock_guard lock{sources_mutex_};
    connections_[static_cast<std::size_t>(front)].push_back(std::move(source));
}

void Metrics::watch_udp_in_flight(std::function<std::size_t()> source) {
    const std::lock_guard lock{sources_mutex_};
    udp_in_flight_.push_back(std::move(source));
}

void Metrics::watch_resolvers(std::function<ResolverState(std::size_t)> source, std::size_t first, std::size_t count) {
    const std::lock_guard lock{sources_mutex_};
    resolver_state_.push_back({first, count, std::move(source)});
}

void Metrics::watch_cache(std::function<CacheFigures()> source) {
    const std::lock_guard lock{sources_mutex_};
    cache_.push_back(std::move(source));
}

void Metrics::watch_refused(std::function<std::uint64_t(Front)> source) {
    const std::lock_guard lock{sources_mutex_};
    refused_ = std::move(source);
}

std::string Metrics::scrape() const {
    const std::lock_guard lock{sources_mutex_};
    TextWriter out;
    const auto sum = [this](auto&& read) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < slot_count_; ++i) total += read(slots_[i]);
        return total;
    };

    out.family("zelvane_queries_total", Type::Counter,
               "DNS queries received, by front end and by what became of them.");
    for (std::size_t r = 0; r < routes_.size(); ++r) {
        for (const Front front : k_all_fronts) {
            const auto f = static_cast<std::size_t>(front);
            for (std::size_t o = 0; o < k_outcomes; ++o) {
                std::uint64_t n = sum([&](const Slot& s) { return s.queries[r][f][o].load(k_relaxed); });
                // The access check refuses before any route is known.
                if (r == k_route_default && static_cast<Outcome>(o) == Outcome::Refused && refused_) {
                    n += refused_(front);
                }
                out.sample(
                    "zelvane_queries_total",
                    {{"front", name_of(front)}, {"outcome", name_of(static_cast<Outcome>(o))}, {"route", routes_[r]}},
                    n);
            }
        }
    }
    out.family("zelvane_answer_duration_seconds", Type::Histogram,
               "Time from a query's arrival to its answer, by front end.");
    for (const Front front : k_all_fronts) {
        HistogramTotal total;
        for (std::size_t i = 0; i < slot_count_; ++i) total.add(slots_[i].answer[static_cast<std::size_t>(front)]);
        total.write(out, "zelvane_answer_duration_seconds", {{"front", name_of(front)}});
    }

    out.family("zelvane_upstream_exchanges_total", Type::Counter,
               "Exchanges with upstream resolvers, by resolver and how they ended.");
    for (std::size_t r = 0; r < resolvers_.size(); ++r) {
        for (std::size_t x = 0; x < k_exchanges; ++x) {
            out.sample("zelvane_upstream_exchanges_total",
                       {{"resolver", resolvers_[r]}, {"outcome", name_of(static_cast<Exchange>(x))}},
                       sum([&](const Slot& s) { return s.resolvers[r].exchanges[x].load(k_relaxed); }));
        }
    }
    out.family("zelvane_upstream_duration_seconds", Type::Histogram,
               "Time an upstream resolver took to answer, by resolver (answered exchanges only).");
    for (std::size_t r = 0; r < resolvers_.size(); ++r) {
        HistogramTotal total;
        for (std::size_t i = 0; i < slot_count_; ++i) total.add(slots_[i].resolvers[r].latency);
        total.write(out, "zelvane_upstream_duration_seconds", {{"resolver", resolvers_[r]}});
    }
    out.family("zelvane_upstream_hedges_sent_total", Type::Counter,
               "Queries hedged to this resolver after the first one was slow.");
    for (std::size_t r = 0; r < resolvers_.size(); ++r) {
        out.sample("zelvane_upstream_hedges_sent_total", {{"resolver", resolvers_[r]}},
                   sum([&](const Slot& s) { return s.resolvers[r].hedges_sent.load(k_relaxed); }));
    }
    out.family("zelvane_upstream_hedges_won_total", Type::Counter, "Hedged queries this resolver answered first.");
    for (std::size_t r = 0; r < resolvers_.size(); ++r) {
        out.sample("zelvane_upstream_hedges_won_total", {{"resolver", resolvers_[r]}},
                   sum([&](const Slot& s) { return s.resolvers[r].hedges_won.load(k_relaxed); }));
    }

    if (!resolver_state_.empty()) {
        out.family("zelvane_upstream_resolver_state", Type::Gauge,
                   "1 for the state each resolver is in (up, down, degraded), else 0.");
        for (std::size_t r = 0; r < resolvers_.size(); ++r) {
            ResolverState state = ResolverState::Up;
            for (const auto& s : resolver_state_) {
                if (r >= s.first && r - s.first < s.count) state = s.source(r - s.first);
            }
            for (const auto& [value, name] : {std::pair{ResolverState::Up, "up"},
                                              {ResolverState::Down, "down"},
                                              {ResolverState::Degraded, "degraded"}}) {
                out.sample("zelvane_upstream_resolver_state", {{"resolver", resolvers_[r]}, {"state", name}},
                           std::uint64_t{state == value});
            }
        }
    }

    std::array<ConnectionFigures, k_fronts> connections{};
    for (std::size_t f = 0; f < k_fronts; ++f) {
        for (const auto& source : connections_[f]) {
            const ConnectionFigures c = source();
            connections[f].open += c.open;
            connections[f].cap_reached += c.cap_reached;
            connections[f].client_closed_oldest += c.client_closed_oldest;
            connections[f].client_refused += c.client_refused;
            connections[f].handshakes_dropped += c.handshakes_dropped;
        }
    }
    out.family("zelvane_connections_open", Type::Gauge, "Client connections open, by front end.");
    for (const Front front : k_all_fronts) {
        if (front == Front::Udp) continue;
        out.sample("zelvane_connections_open", {{"front", name_of(front)}},
                   std::uint64_t{connections[static_cast<std::size_t>(front)].open});
    }
    out.family("zelvane_connection_cap_reached_total", Type::Counter,
               "Times a front end reached its connection cap and stopped accepting until a connection ended.");
    for (const Front front : k_all_fronts) {
        if (front == Front::Udp) continue;
        out.sample("zelvane_connection_cap_reached_total", {{"front", name_of(front)}},
                   connections[static_cast<std::size_t>(front)].cap_reached);
    }
    out.family("zelvane_client_connections_limited_total", Type::Counter,
               "New connections from a client at its share of a front's connections: by whether its oldest idle "
               "connection was closed for it or it was refused.");
    for (const Front front : k_all_fronts) {
        if (front == Front::Udp) continue;
        const ConnectionFigures& c = connections[static_cast<std::size_t>(front)];
        out.sample("zelvane_client_connections_limited_total", {{"front", name_of(front)}, {"action", "closed_oldest"}},
                   c.client_closed_oldest);
        out.sample("zelvane_client_connections_limited_total", {{"front", name_of(front)}, {"action", "refused"}},
                   c.client_refused);
    }
    out.family("zelvane_tls_handshakes_dropped_total", Type::Counter,
               "TLS handshakes dropped, oldest first, to make room at the cap on handshakes in progress.");
    for (const Front front : {Front::Dot, Front::Doh}) {
        out.sample("zelvane_tls_handshakes_dropped_total", {{"front", name_of(front)}},
                   connections[static_cast<std::size_t>(front)].handshakes_dropped);
    }
    std::uint64_t in_flight = 0;
    for (const auto& source : udp_in_flight_) in_flight += source();
    out.family("zelvane_udp_in_flight", Type::Gauge, "UDP queries received and not yet answered.");
    out.sample("zelvane_udp_in_flight", {}, in_flight);

    if (!cache_.empty()) {
        CacheFigures c;
        for (const auto& source : cache_) {
            const CacheFigures one = source();
            c.entries += one.entries;
            c.hits += one.hits;
            c.misses += one.misses;
            c.evictions += one.evictions;
            c.stale_answers += one.stale_answers;
            c.coalesced += one.coalesced;
            c.prefetches += one.prefetches;
            c.bytes += one.bytes;
            c.coalesce_refused += one.coalesce_refused;
        }
        const auto write = [&out](std::string_view name, Type type, std::string_view help, std::uint64_t v) {
            out.family(name, type, help);
            out.sample(name, {}, v);
        };
        write("zelvane_cache_entries", Type::Gauge, "Answers held in the cache.", c.entries);
        write("zelvane_cache_bytes", Type::Gauge, "Bytes the cached answers take, their bookkeeping included.",
              c.bytes);
        write("zelvane_cache_hits_total", Type::Counter, "Queries answered from the cache.", c.hits);
        write("zelvane_cache_misses_total", Type::Counter, "Queries the cache had no answer for.", c.misses);
        write("zelvane_cache_evictions_total", Type::Counter, "Answers evicted from the cache to make room.",
              c.evictions);
        write("zelvane_cache_stale_answers_total", Type::Counter, "Answers served from the cache past their TTL.",
              c.stale_answers);
        write("zelvane_cache_coalesced_total", Type::Counter,
              "Queries that waited for an identical query already sent upstream.", c.coalesced);
        write("zelvane_cache_coalesce_refused_total", Type::Counter,
              "Identical queries past the bound on those waiting for one upstream exchange, answered SERVFAIL.",
              c.coalesce_refused);
        write("zelvane_cache_prefetches_total", Type::Counter,
              "Popular answers refreshed in the background before they expired.", c.prefetches);
    }

    write_process_figures(out, read_process_figures());
    return out.take();
}

}  // namespace zelvane::metrics
