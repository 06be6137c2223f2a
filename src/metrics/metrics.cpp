/*
 * Counts DNS queries and upstream exchanges per worker and renders the totals as Prometheus text.
 * Workers add to atomics in their own slot without a lock; a scrape holds sources_mutex_, sums the
 * slots and calls the registered sources for figures kept elsewhere. Route and resolver names
 * become small indices under that mutex, and each index leads to counters in a chunk reached
 * through an atomic pointer. An index is never reused or withdrawn, so a worker may go on counting
 * with one after a reload. set_current only decides which registered names a scrape prints.
 */
#include "metrics/metrics.hpp"

#include "core/runtime.hpp"
#include "metrics/process.hpp"
#include "metrics/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zelvane::metrics {

namespace {

using Type = TextWriter::Type;
// Enough for the counters, since nothing else is inferred from the value of one. The chunk
// pointers need acquire and release instead.
constexpr auto k_relaxed = std::memory_order_relaxed;
// One more than the bounds: the last bucket takes whatever exceeds the largest bound.
constexpr std::size_t k_buckets = k_latency_bounds.size() + 1;

// The bounds in nanoseconds, so that an observation is integer compares only;
// kept in step with k_latency_bounds by the assertion below.
constexpr std::array<std::int64_t, k_latency_bounds.size()> k_bounds_ns{
    100'000,    250'000,     500'000,     1'000'000,   2'500'000,     5'000'000,     10'000'000,   25'000'000,
    50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};
// The comparison of doubles is exact on purpose. Both operands of the division are exact, so
// 100'000 / 1e9 rounds to the same double as the literal 0.0001.
static_assert([] {
    for (std::size_t i = 0; i < k_bounds_ns.size(); ++i) {
        if (static_cast<double>(k_bounds_ns[i]) / 1e9 != k_latency_bounds[i]) return false;
    }
    return true;
}());

// Sets the order in which fronts are printed. A new front has to be added here as well: a list
// shorter than k_fronts still compiles, with the rest filled by the enum's zero value.
constexpr std::array<Front, k_fronts> k_all_fronts{Front::Udp, Front::Tcp, Front::Dot, Front::Doh};

// Each bucket counts only the observations between its own bounds, not a running total, so one
// observation touches one bucket and the sum.
struct Histogram {
    std::array<std::atomic<std::uint64_t>, k_buckets> counts{};
    std::atomic<std::uint64_t> sum_ns{0};

    void observe(Clock::duration took) noexcept {
        // A negative duration counts as zero; the cast to unsigned below would otherwise add a
        // huge number to the sum.
        const std::int64_t ns = std::max<std::int64_t>(0, std::chrono::nanoseconds(took).count());
        // Bounds are inclusive: 250'000 ns stops at bucket 1, 250'001 ns goes on to bucket 2.
        // Anything over 5'000'000'000 ns runs through all 15 bounds and lands in bucket 15, the
        // extra one.
        std::size_t i = 0;
        while (i < k_bounds_ns.size() && ns > k_bounds_ns[i]) ++i;
        // The bucket and the sum are two separate additions, so a scrape between them can see the
        // observation in one and not yet in the other.
        counts[i].fetch_add(1, k_relaxed);
        sum_ns.fetch_add(static_cast<std::uint64_t>(ns), k_relaxed);
    }
};

// One histogram summed over the slots.
struct HistogramTotal {
    std::array<std::uint64_t, k_buckets> counts{};
    std::uint64_t sum_ns = 0;

    // Loads each counter on its own while workers go on writing, so the result is not a snapshot
    // of one instant. What is missed now appears in the next scrape.
    void add(const Histogram& h) {
        for (std::size_t i = 0; i < k_buckets; ++i) counts[i] += h.counts[i].load(k_relaxed);
        sum_ns += h.sum_ns.load(k_relaxed);
    }
    // The sum stays in integer nanoseconds across the slots and becomes seconds only here, so no
    // rounding builds up while adding.
    void write(TextWriter& out, std::string_view name, Labels labels) const {
        out.histogram(name, labels, k_latency_bounds, counts, static_cast<double>(sum_ns) / 1e9);
    }
};

// The exchanges are indexed by the value of Exchange. The latency covers answered exchanges only,
// so its bucket total follows that one entry, not the sum of them all.
struct ResolverCounters {
    std::array<std::atomic<std::uint64_t>, k_exchanges> exchanges{};
    Histogram latency;
    std::atomic<std::uint64_t> hedges_sent{0};
    std::atomic<std::uint64_t> hedges_won{0};
};

using RouteCounters = std::array<std::array<std::atomic<std::uint64_t>, k_outcomes>, k_fronts>;

// Counters come in chunks of this many names, allocated when the chunk's
// first name is registered and never moved or freed while the object lives:
// a worker writes into a chunk it reached through an atomic pointer, with no
// lock, while the main thread may be adding the next chunk. A few resolvers
// take one chunk a slot, not the whole cap.
constexpr std::size_t k_chunk = 16;
// The pointer arrays have cap / k_chunk entries. A cap of 40 would give 2 entries for chunks of
// 16, and index 32, still under the cap, would reach past the array.
static_assert(k_max_resolvers % k_chunk == 0 && k_max_routes % k_chunk == 0);
// Both built-in routes lie in the first chunk, which the constructor allocates. query() relies on
// this when it falls back to the default route without a null check.
static_assert(k_route_default < k_chunk && k_route_local < k_chunk);

// The alignment keeps the chunks of two workers off a shared cache line, since each slot gets
// chunks of its own.
struct alignas(64) ResolverChunk {
    std::array<ResolverCounters, k_chunk> at;
};
struct alignas(64) RouteChunk {
    std::array<RouteCounters, k_chunk> at;
};

}  // namespace

// One worker's counters, on cache lines of its own.
struct alignas(64) Metrics::Slot {
    // Null until registered; published with release, so that a worker that
    // sees a chunk sees it zeroed.
    std::array<std::atomic<RouteChunk*>, k_max_routes / k_chunk> routes{};
    // Held in place rather than in chunks, because the number of fronts is fixed at compile time.
    std::array<Histogram, k_fronts> answer;
    std::array<std::atomic<ResolverChunk*>, k_max_resolvers / k_chunk> resolvers{};

    Slot() = default;
    // The slot owns its chunks through plain pointers, so a copy would delete them twice.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        // No worker may still be counting at this point, which is why relaxed loads suffice.
        // Chunks that were never allocated are null, and deleting null does nothing.
        for (auto& c : routes) delete c.load(k_relaxed);
        for (auto& c : resolvers) delete c.load(k_relaxed);
    }

    // The counters of a registered index (null past the chunks allocated).
    ResolverCounters* resolver(std::size_t index) const noexcept {
        // Index 37 is position 5 of chunk 2. A result that is not null proves only that the chunk
        // exists: with three names registered, index 10 still yields zeroed counters.
        if (index >= k_max_resolvers) return nullptr;
        // Pairs with the release store in index_locked, so the zeroed contents of a new chunk are
        // visible before its address is used.
        ResolverChunk* chunk = resolvers[index / k_chunk].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk->at[index % k_chunk];
    }
    RouteCounters* route(std::size_t index) const noexcept {
        if (index >= k_max_routes) return nullptr;
        RouteChunk* chunk = routes[index / k_chunk].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk->at[index % k_chunk];
    }
};

// These strings become label values, so changing one ends the old time series and starts another.
std::string_view name_of(Front front) {
    switch (front) {
        case Front::Udp: return "udp";
        case Front::Tcp: return "tcp";
        case Front::Dot: return "dot";
        case Front::Doh: return "doh";
    }
    return "unknown";
}

// The scrape casts each number below k_outcomes to an Outcome and asks for its name. Every one
// needs its own case: two that fell through to "unknown" would yield two samples with the same
// labels.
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

// Has to cover each value below k_exchanges, for the same reason as the outcomes.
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

// The source is left with a null metrics_, so exactly one of the two objects removes the
// registration.
Watch::Watch(Watch&& other) noexcept
    : metrics_{std::exchange(other.metrics_, nullptr)}, id_{std::exchange(other.id_, 0)} {}

Watch& Watch::operator=(Watch&& other) noexcept {
    // Without this check a self-move would remove the registration and then keep its dead id.
    if (this != &other) {
        if (metrics_ != nullptr) metrics_->unwatch(id_);
        metrics_ = std::exchange(other.metrics_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Calls into the Metrics object and takes its mutex, so a live Watch must not outlast that object,
// nor be destroyed from inside a source while a scrape is calling it.
Watch::~Watch() {
    if (metrics_ != nullptr) metrics_->unwatch(id_);
}

// At least one slot exists even for zero workers, as slot() divides by the count and always
// returns a reference. Members are initialised in declaration order, so slot_count_ has to be
// declared before slots_.
Metrics::Metrics(std::size_t workers)
    : slot_count_{std::max<std::size_t>(1, workers)},
      slots_{std::make_unique<Slot[]>(slot_count_)},
      loaded_at_{std::chrono::system_clock::now()} {
    // No lock is needed, because no other thread can have the object yet. The two names get
    // indices 0 and 1 in this order, which k_route_default and k_route_local have to match.
    [[maybe_unused]] const auto default_route = index_locked(true, "default");
    [[maybe_unused]] const auto local_route = index_locked(true, "local");
    current_routes_ = {k_route_default, k_route_local};
}

// Defined here, where Slot is a complete type, as the unique_ptr needs that to delete the array.
Metrics::~Metrics() = default;

// Returns the position of the name in its list, adding it on first sight, so asking again gives
// the same index. The caller holds sources_mutex_, except in the constructor.
Result<std::size_t> Metrics::index_locked(bool route, std::string_view name) {
    std::vector<std::string>& names = route ? route_names_ : resolver_names_;
    if (const auto it = std::find(names.begin(), names.end(), name); it != names.end()) {
        return static_cast<std::size_t>(it - names.begin());
    }
    const std::size_t cap = route ? k_max_routes : k_max_resolvers;
    // The cap counts every distinct name ever registered, including those no longer current,
    // because indices are not given back.
    if (names.size() == cap) {
        return Error{fmt::format("too many distinct {} names since start ({}): restart to clear them",
                                 route ? "route" : "resolver", cap)};
    }
    const std::size_t index = names.size();
    // Published before the index is handed out: a worker given the index
    // finds its chunk.
    if (index % k_chunk == 0) {
        // Only the first name of a chunk allocates, and it does so in every slot. The seventeenth
        // name, index 16, creates chunk 1, and indices 17 to 31 then find it ready.
        for (std::size_t i = 0; i < slot_count_; ++i) {
            if (route) {
                slots_[i].routes[index / k_chunk].store(new RouteChunk{}, std::memory_order_release);
            } else {
                slots_[i].resolvers[index / k_chunk].store(new ResolverChunk{}, std::memory_order_release);
            }
        }
    }
    names.emplace_back(name);
    return index;
}

Result<std::size_t> Metrics::resolver_index(std::string_view name) {
    const std::lock_guard lock{sources_mutex_};
    return index_locked(false, name);
}

Result<std::size_t> Metrics::route_index(std::string_view name) {
    const std::lock_guard lock{sources_mutex_};
    return index_locked(true, name);
}

// Registers the names and makes them the ones a scrape prints. The new lists are built aside and
// moved in at the end, so an error leaves the previous ones in force, though names registered
// before the error stay registered.
Result<void> Metrics::set_current(const std::vector<std::string>& resolvers, const std::vector<std::string>& routes) {
    const std::lock_guard lock{sources_mutex_};
    // A name given twice is kept once; otherwise the scrape would print its series twice.
    const auto add = [](std::vector<std::size_t>& to, std::size_t index) {
        if (std::find(to.begin(), to.end(), index) == to.end()) to.push_back(index);
    };
    std::vector<std::size_t> current_resolvers;
    for (const auto& name : resolvers) {
        auto index = index_locked(false, name);
        if (!index) return std::move(index).error();
        add(current_resolvers, *index);
    }
    // The built-in routes are printed whatever the configuration holds, and a configured route
    // named "default" or "local" merges with them.
    std::vector<std::size_t> current_routes{k_route_default, k_route_local};
    for (const auto& name : routes) {
        auto index = index_locked(true, name);
        if (!index) return std::move(index).error();
        add(current_routes, *index);
    }
    current_resolvers_ = std::move(current_resolvers);
    current_routes_ = std::move(current_routes);
    return {};
}

void Metrics::config_reloaded(bool ok, std::chrono::system_clock::time_point at) {
    const std::lock_guard lock{sources_mutex_};
    // Entry 1 counts the reloads taken and entry 0 those refused; scrape() reads them in the same
    // way.
    ++reloads_[ok ? 1 : 0];
    last_reload_ok_ = ok;
    if (ok) loaded_at_ = at;
}

Metrics::Slot& Metrics::slot() noexcept {
    // A worker of another runtime (tests run several) shares a slot; the
    // division is left to that case.
    const std::size_t i = this_worker_index();
    // With 4 slots, worker 6 uses slot 2. The totals stay right when a slot is shared, since every
    // update is an atomic add; the workers only contend for the cache lines.
    return slots_[i < slot_count_ ? i : i % slot_count_];
}

void Metrics::query(Front front, Outcome outcome, Clock::duration took, std::size_t route) noexcept {
    Slot& s = slot();
    const auto f = static_cast<std::size_t>(front);
    RouteCounters* counters = s.route(route);
    // An index without a chunk is counted under the default route, so the query still appears in
    // the totals.
    if (counters == nullptr) counters = s.route(k_route_default);
    (*counters)[f][static_cast<std::size_t>(outcome)].fetch_add(1, k_relaxed);
    // These three outcomes are counted but not timed, so the histogram's count can be lower than
    // the query total of the same front.
    if (outcome != Outcome::Dropped && outcome != Outcome::Refused && outcome != Outcome::Ratelimited) {
        s.answer[f].observe(took);
    }
}

// Unlike query(), there is no entry to fall back to: an index without a chunk is not counted at
// all.
void Metrics::upstream(std::size_t resolver, Exchange outcome, Clock::duration took) noexcept {
    ResolverCounters* r = slot().resolver(resolver);
    if (r == nullptr) return;
    r->exchanges[static_cast<std::size_t>(outcome)].fetch_add(1, k_relaxed);
    // The time of a failed exchange is left out, so timeouts do not distort the answer times.
    if (outcome == Exchange::Answered) r->latency.observe(took);
}

void Metrics::hedge_sent(std::size_t resolver) noexcept {
    if (ResolverCounters* r = slot().resolver(resolver)) r->hedges_sent.fetch_add(1, k_relaxed);
}

void Metrics::hedge_won(std::size_t resolver) noexcept {
    if (ResolverCounters* r = slot().resolver(resolver)) r->hedges_won.fetch_add(1, k_relaxed);
}

// Sources for one front add up. There is no way to remove one, so whatever it captures must stay
// valid for as long as scrapes can run. It is called on the scraping thread with the mutex held.
void Metrics::watch_connections(Front front, std::function<ConnectionFigures()> source) {
    const std::lock_guard lock{sources_mutex_};
    connections_[static_cast<std::size_t>(front)].push_back(std::move(source));
}

void Metrics::watch_udp_in_flight(std::function<std::size_t()> source) {
    const std::lock_guard lock{sources_mutex_};
    udp_in_flight_.push_back(std::move(source));
}

// The source is called with a position in indices, not with the resolver index itself: for indices
// {5, 2}, the state of resolver 2 comes from source(1). The registration lasts as long as the
// returned Watch, so discarding the result ends it at once.
Watch Metrics::watch_resolvers(std::vector<std::size_t> indices, std::function<ResolverState(std::size_t)> source) {
    const std::lock_guard lock{sources_mutex_};
    // Ids only go up, so a late unwatch cannot remove a newer registration.
    const std::uint64_t id = next_watch_++;
    resolver_state_.push_back({id, std::move(indices), std::move(source)});
    return Watch{this, id};
}

// Waits for a scrape in progress to finish. Once this returns the source is not called again, and
// what it captured may be destroyed.
void Metrics::unwatch(std::uint64_t id) noexcept {
    const std::lock_guard lock{sources_mutex_};
    std::erase_if(resolver_state_, [id](const StateSource& s) { return s.id == id; });
}

void Metrics::watch_cache(std::function<CacheFigures()> source) {
    const std::lock_guard lock{sources_mutex_};
    cache_.push_back(std::move(source));
}

void Metrics::watch_refused(std::function<std::uint64_t(Front)> source) {
    const std::lock_guard lock{sources_mutex_};
    // Replaces the earlier source, where the other watch methods add to a list.
    refused_ = std::move(source);
}

// The mutex is held throughout, so names, current lists and sources stay fixed for one scrape
// while workers go on counting. A source must therefore not call back into a method that takes the
// same mutex.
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
    for (const std::size_t r : current_routes_) {
        for (const Front front : k_all_fronts) {
            const auto f = static_cast<std::size_t>(front);
            for (std::size_t o = 0; o < k_outcomes; ++o) {
                // The pointer is used unchecked because a current route is a registered one, and
                // registering allocated its chunk in every slot.
                std::uint64_t n = sum([&](const Slot& s) { return (*s.route(r))[f][o].load(k_relaxed); });
                // The access check refuses before any route is known.
                if (r == k_route_default && static_cast<Outcome>(o) == Outcome::Refused && refused_) {
                    n += refused_(front);
                }
                out.sample("zelvane_queries_total",
                           {{"front", name_of(front)},
                            {"outcome", name_of(static_cast<Outcome>(o))},
                            {"route", route_names_[r]}},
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
    for (const std::size_t r : current_resolvers_) {
        // Outcomes that have not occurred are passed on as 0, so each series is present before its
        // first event.
        for (std::size_t x = 0; x < k_exchanges; ++x) {
            out.sample("zelvane_upstream_exchanges_total",
                       {{"resolver", resolver_names_[r]}, {"outcome", name_of(static_cast<Exchange>(x))}},
                       sum([&](const Slot& s) { return s.resolver(r)->exchanges[x].load(k_relaxed); }));
        }
    }
    out.family("zelvane_upstream_duration_seconds", Type::Histogram,
               "Time an upstream resolver took to answer, by resolver (answered exchanges only).");
    for (const std::size_t r : current_resolvers_) {
        HistogramTotal total;
        for (std::size_t i = 0; i < slot_count_; ++i) total.add(slots_[i].resolver(r)->latency);
        total.write(out, "zelvane_upstream_duration_seconds", {{"resolver", resolver_names_[r]}});
    }
    out.family("zelvane_upstream_hedges_sent_total", Type::Counter,
               "Queries hedged to this resolver after the first one was slow.");
    for (const std::size_t r : current_resolvers_) {
        out.sample("zelvane_upstream_hedges_sent_total", {{"resolver", resolver_names_[r]}},
                   sum([&](const Slot& s) { return s.resolver(r)->hedges_sent.load(k_relaxed); }));
    }
    out.family("zelvane_upstream_hedges_won_total", Type::Counter, "Hedged queries this resolver answered first.");
    for (const std::size_t r : current_resolvers_) {
        out.sample("zelvane_upstream_hedges_won_total", {{"resolver", resolver_names_[r]}},
                   sum([&](const Slot& s) { return s.resolver(r)->hedges_won.load(k_relaxed); }));
    }

    if (!resolver_state_.empty()) {
        // Each resolver's newest watch and its position there.
        std::vector<std::pair<const StateSource*, std::size_t>> watched(resolver_names_.size());
        // Sources are stored in order of registration and later ones overwrite earlier ones here,
        // so the newest wins when two name the same resolver.
        for (const StateSource& s : resolver_state_) {
            for (std::size_t p = 0; p < s.indices.size(); ++p) {
                // Skips an index that no registered name has, which would otherwise write past the
                // vector.
                if (s.indices[p] < watched.size()) watched[s.indices[p]] = {&s, p};
            }
        }
        out.family("zelvane_upstream_resolver_state", Type::Gauge,
                   "1 for the state each resolver is in (up, down, degraded), else 0.");
        for (const std::size_t r : current_resolvers_) {
            const auto [source, position] = watched[r];
            // A current resolver that no source covers is reported as up.
            const ResolverState state = source != nullptr ? source->source(position) : ResolverState::Up;
            // Each resolver gives three samples: one that is down has up 0, down 1 and degraded 0.
            for (const auto& [value, name] : {std::pair{ResolverState::Up, "up"},
                                              {ResolverState::Down, "down"},
                                              {ResolverState::Degraded, "degraded"}}) {
                out.sample("zelvane_upstream_resolver_state", {{"resolver", resolver_names_[r]}, {"state", name}},
                           std::uint64_t{state == value});
            }
        }
    }

    // Gathered once before printing, so each source is called once per scrape and the families
    // below work from the same reading.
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
        // UDP has no connections, so it gets no series here or in the next two families.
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
    // Only these two fronts run over TLS.
    for (const Front front : {Front::Dot, Front::Doh}) {
        out.sample("zelvane_tls_handshakes_dropped_total", {{"front", name_of(front)}},
                   connections[static_cast<std::size_t>(front)].handshakes_dropped);
    }
    // Written even without a source, as 0, unlike the cache families below.
    std::uint64_t in_flight = 0;
    for (const auto& source : udp_in_flight_) in_flight += source();
    out.family("zelvane_udp_in_flight", Type::Gauge, "UDP queries received and not yet answered.");
    out.sample("zelvane_udp_in_flight", {}, in_flight);

    // Without a cache source the families are left out entirely, so no cache is distinct from an
    // empty one.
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
        // Each of these families has a single sample without labels, written straight after its
        // header.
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

    out.family("zelvane_config_reloads_total", Type::Counter,
               "Configuration reloads (SIGHUP), by whether the new configuration was taken or refused.");
    out.sample("zelvane_config_reloads_total", {{"result", "ok"}}, reloads_[1]);
    out.sample("zelvane_config_reloads_total", {{"result", "failed"}}, reloads_[0]);
    out.family("zelvane_config_last_reload_successful", Type::Gauge,
               "1 when the last configuration reload was taken (and before any), 0 when it was refused.");
    out.sample("zelvane_config_last_reload_successful", {}, std::uint64_t{last_reload_ok_});
    // As Prometheus keeps its own: the time of the last load that took, the
    // start's until a reload takes; a refused reload shows in the two above.
    out.family("zelvane_config_last_reload_success_timestamp_seconds", Type::Gauge,
               "Unix time the running configuration was loaded: at start or by the last reload that was taken.");
    // Converting to a duration of doubles gives seconds with the fraction kept, whatever the tick
    // of the system clock.
    out.sample("zelvane_config_last_reload_success_timestamp_seconds", {},
               std::chrono::duration<double>(loaded_at_.time_since_epoch()).count());

    write_process_figures(out, read_process_figures());
    return out.take();
}

}  // namespace zelvane::metrics
