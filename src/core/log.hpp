// Structured log events written as lines to standard output.
//
// Emit through the ZLOG_* macros: they test the level first, so an event the
// filter rejects costs two relaxed atomic loads and formats nothing. The
// filter may be replaced while threads log (set_filter): each call site
// then decides again once.
//
//   ZLOG_INFO(k_target, "starting zelvane", log::kv("listen", listen));
//
// Field values: text-like values are written in display form, log::Quoted in
// quoted form, integers in decimal, bool as true/false. Every line is built in
// a thread-local buffer and written whole, so lines never interleave across
// threads. A thread that runs an event loop may keep its INFO, DEBUG and
// TRACE lines back and write them in one go (buffer_this_thread); WARN and
// ERROR are written at once, with the lines before them, so a thread's
// lines always come out in the order it made them.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelvane::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The level filter: directives "level", "target" or "target=level", comma
// separated. The longest matching target decides; a bare level is the least
// specific; no match means the event is not written.
class Filter {
public:
    struct Directive {
        std::string target;  // empty for a bare level
        Level level;
        bool operator==(const Directive&) const = default;
    };

    // A filter with the single directive "info".
    Filter();
    // nullopt: the variable is unset or not UTF-8, giving "info". A malformed
    // directive anywhere also gives "info"; the empty text gives no directive.
    static Filter parse(std::optional<std::string_view> value);

    bool enabled(Level level, std::string_view target) const;
    // Whether some event of target `root`, or of a target under it
    // ("root::..."), passes at some level.
    bool passes_some(std::string_view root) const;
    // Whether the directive that decides for `root` itself says "off": a
    // filter that silences it on purpose ("off", "zelvane=off").
    bool turns_off(std::string_view root) const;

    bool operator==(const Filter&) const = default;

private:
    std::vector<Directive> directives_;
};

// Receives one or more whole lines, each ending in a newline; calls never
// overlap.
using Sink = void (*)(std::string_view lines);

// Reads ZELVANE_LOG and NO_COLOR and installs the process-wide logger. A second
// call is a fatal error. A filter that lets nothing of the service through
// gets the notice below on standard error.
void setup();
// The value of ZELVANE_LOG as setup() reads it: nullopt when unset or not UTF-8.
std::optional<std::string> filter_value();
// Replaces the filter of the installed logger (Filter::parse of `value`),
// keeping its output; safe while any thread logs. Each call site sees the new
// filter at its next event. Returns whether the filter changed; when it did
// and lets nothing of the service through, writes the notice to standard
// error. A replaced filter is kept (a few hundred bytes per change) so that
// a thread still reading it never reads freed memory.
bool set_filter(std::optional<std::string_view> value);
// For a filter value that lets no event of the "zelvane" targets through
// without turning them off on purpose, the line that says so, with its
// newline: `notice: the log filter "warning" lets no event of zelvane
// through (levels: ...)`. Empty for any other value.
std::string silence_notice(std::optional<std::string_view> value);
// Installs a logger explicitly (tests, benchmarks). Replaces any earlier one,
// as set_filter does. A null sink writes to standard output.
// Not `buffered`: every thread writes each line at once, as the main thread
// does (for tests that look for a line as soon as its work is done).
void install(Filter filter, bool color, Sink sink = nullptr, bool buffered = true);

// Makes the calling thread hold its INFO and lower lines back. `schedule` is
// called, on this thread, when a line enters its empty buffer: it is to run
// flush_this_thread() on this thread once the work ready now is done (a post
// to its event loop). The buffer is also written when its oldest line is
// 50 ms old as another line comes, past 64 KiB, and when the thread ends.
// A null `schedule` writes what is held and stops the buffering.
using Schedule = void (*)(void* arg);
void buffer_this_thread(Schedule schedule, void* arg);
// Writes the lines the calling thread holds.
void flush_this_thread();

// A text field rendered in quoted form.
struct Quoted {
    std::string_view text;
};

template <typename T>
struct Kv {
    std::string_view name;
    const T& value;
};

template <typename T>
Kv<T> kv(std::string_view name, const T& value) {
    return {name, value};
}

namespace detail {

// One line under construction; lives in a thread-local buffer.
class Line {
public:
    Line(Level level, std::string_view target, std::string_view message);
    void field(std::string_view name, std::string_view display);
    void field_quoted(std::string_view name, std::string_view text);
    void field(std::string_view name, std::uint64_t value);
    void field(std::string_view name, std::int64_t value);
    void field(std::string_view name, bool value);
    void finish();

private:
    void name(std::string_view name);
    std::string& buf_;
    bool color_;
    Level level_;
    std::size_t start_;  // where this line begins in the thread's buffer
};

template <typename T>
void add(Line& line, const Kv<T>& f) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Quoted>) {
        line.field_quoted(f.name, f.value.text);
    } else if constexpr (std::is_same_v<V, bool>) {
        line.field(f.name, f.value);
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
        line.field(f.name, static_cast<std::uint64_t>(f.value));
    } else if constexpr (std::is_integral_v<V>) {
        line.field(f.name, static_cast<std::int64_t>(f.value));
    } else {
        line.field(f.name, std::string_view{f.value});
    }
}

// Bumped (release) after each new logger is published.
extern std::atomic<std::uint32_t> generation;
// Reads the logger current at or after `generation`'s value just loaded.
bool compute_enabled(Level level, std::string_view target);

// Remembers per call site whether its level and target pass the filter.
class Callsite {
public:
    constexpr Callsite(Level level, std::string_view target) : level_{level}, target_{target} {}
    bool enabled() {
        const auto gen = generation.load(std::memory_order_relaxed);
        const auto state = state_.load(std::memory_order_relaxed);
        if ((state >> 1) == gen) return (state & 1) != 0;
        // Pairs with the release bump: the logger read below is the one that
        // `gen` announced, or a later one (never an earlier one, whose answer
        // would then be kept under the new generation).
        std::atomic_thread_fence(std::memory_order_acquire);
        const bool on = compute_enabled(level_, target_);
        state_.store((gen << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
        return on;
    }

private:
    Level level_;
    std::string_view target_;
    std::atomic<std::uint32_t> state_{0};  // (generation << 1) | enabled; generation 0 = never
};

}  // namespace detail

template <typename... F>
void emit(Level level, std::string_view target, std::string_view message, const F&... fields) {
    detail::Line line{level, target, message};
    (detail::add(line, fields), ...);
    line.finish();
}

}  // namespace zelvane::log

#define ZLOG(level, target, ...)                                                        \
    do {                                                                                \
        static ::zelvane::log::detail::Callsite zlog_site_{(level), (target)};          \
        if (zlog_site_.enabled()) ::zelvane::log::emit((level), (target), __VA_ARGS__); \
    } while (false)

// Whether an event of this level and target would be written, cached at the
// call site like ZLOG itself: for work that only feeds a log event.
#define ZLOG_ENABLED(level, target)                                            \
    ([]() -> ::zelvane::log::detail::Callsite& {                               \
        static ::zelvane::log::detail::Callsite zlog_site_{(level), (target)}; \
        return zlog_site_;                                                     \
    }()                                                                        \
                 .enabled())

#define ZLOG_ERROR(target, ...) ZLOG(::zelvane::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zelvane::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zelvane::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zelvane::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::zelvane::log::Level::Trace, target, __VA_ARGS__)
