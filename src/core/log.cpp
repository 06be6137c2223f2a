#include "core/log.hpp"

#include "core/error.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace zelvane::log {

namespace {

// Takes a single digit equal to the enum value, or a level word in any ASCII case: "2" and "WARN"
// both give Level::Warn. Only the input is folded, so the words passed to eq must be lowercase.
// "6" is no level, and parse_directive then reads it as a target.
std::optional<Level> parse_level(std::string_view s) {
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
    auto eq = [&](std::string_view word) {
        if (s.size() != word.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (eq("off")) return Level::Off;
    if (eq("error")) return Level::Error;
    if (eq("warn")) return Level::Warn;
    if (eq("info")) return Level::Info;
    if (eq("debug")) return Level::Debug;
    if (eq("trace")) return Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A bare item is tried as a level before it is tried as a target, so "debug" applies to all
// targets while "net" enables that target up to Trace. With '=' both sides must be valid: "net="
// fails because the empty text is no level.
std::optional<Filter::Directive> parse_directive(std::string_view item) {
    if (auto eq = item.find('='); eq != std::string_view::npos) {
        auto target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        if (!valid_target(target) || !level) return std::nullopt;
        return Filter::Directive{std::string{target}, *level};
    }
    if (auto level = parse_level(item)) return Filter::Directive{{}, *level};
    if (valid_target(item)) return Filter::Directive{std::string{item}, Level::Trace};
    return std::nullopt;
}

struct Logger {
    Filter filter;
    bool color = false;
    Sink sink = nullptr;
    bool buffered = true;
    const Logger* previous = nullptr;  // replaced loggers stay reachable, never freed
};

// Replaced by install() and set_filter(), which may run while other threads
// log: a logger is immutable once published, and the old ones are kept alive
// so a racing reader never sees freed memory.
std::atomic<const Logger*> g_logger{nullptr};
// Serialises the replacements (never taken by an event).
std::mutex g_replace_mutex;

void publish(const Logger* l) {
    g_logger.store(l, std::memory_order_release);
    // Release: a call site that loads the new value and then fences reads `l`
    // or a later logger.
    detail::generation.fetch_add(1, std::memory_order_release);
}

void write_stderr(std::string_view text) { [[maybe_unused]] auto r = ::write(STDERR_FILENO, text.data(), text.size()); }

void write_stdout(std::string_view lines) {
    const char* p = lines.data();
    std::size_t left = lines.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            write_stderr(fmt::format("failed to write log line: {}\n", system_error_text(errno)));
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Held across each write of whole lines: a batch larger than the pipe's
// atomic size would otherwise interleave with another thread's.
std::mutex g_write_mutex;

void write_out(std::string_view lines) {
    const Logger* l = g_logger.load(std::memory_order_acquire);
    const std::lock_guard lock{g_write_mutex};
    (l != nullptr && l->sink != nullptr ? l->sink : write_stdout)(lines);
}

// A buffered thread's lines wait at most this long for a flush that the
// thread's own logging triggers; its event loop's flush comes sooner when
// the loop runs dry.
constexpr long k_max_delay_us = 50'000;
// And at most this much text.
constexpr std::size_t k_max_pending = 64 * 1024;

// Lines of this thread not yet written (only on a thread that buffers) and
// the line under construction at its end.
struct ThreadLog {
    std::string pending;
    Schedule schedule = nullptr;
    void* schedule_arg = nullptr;
    bool flush_posted = false;
    timespec first{};  // when the oldest pending line was made
    timespec now{};    // the timestamp of the last line made

    ThreadLog() { pending.reserve(512); }
    // A thread that ends writes what it still holds.
    ~ThreadLog() { flush(); }

    void flush() {
        if (pending.empty()) return;
        write_out(pending);
        pending.clear();
        if (pending.capacity() > 4 * k_max_pending) pending.shrink_to_fit();
    }
};

ThreadLog& thread_log() {
    thread_local ThreadLog t;
    return t;
}

long micros_between(const timespec& a, const timespec& b) {
    return (b.tv_sec - a.tv_sec) * 1'000'000L + (b.tv_nsec - a.tv_nsec) / 1000;
}

constexpr std::string_view k_reset = "\x1b[0m";

// Escapes BEL, BS, FF, ESC, DEL and the C1 controls; everything else as is.
void append_escaped(std::string& out, std::string_view text) {
    // Start of the stretch not yet copied; plain text is appended in one piece when an escape or
    // the end is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* esc = nullptr;
        switch (c) {
            case 0x07: esc = "\\x07"; break;
            case 0x08: esc = "\\x08"; break;
            case 0x0c: esc = "\\x0c"; break;
            case 0x1b: esc = "\\x1b"; break;
            case 0x7f: esc = "\\x7f"; break;
            default: break;
        }
        if (esc == nullptr && c1_control_at(text, i)) {
            out.append(text.substr(run, i - run));
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
            run = i + 1;
            continue;
        }
        if (esc != nullptr) {
            out.append(text.substr(run, i - run));
            out += esc;
            run = i + 1;
        }
    }
    out.append(text.substr(run));
}

void append_styled(std::string& out, bool color, std::string_view sgr, std::string_view text) {
    if (!color) {
        out += text;
        return;
    }
    out += "\x1b[";
    out += sgr;
    out += 'm';
    out += text;
    out += k_reset;
}

void append_timestamp(std::string& out, timespec& ts) {
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The calendar part changes once a second; keep it per thread.
    thread_local time_t cached_sec = -1;
    thread_local char prefix[64];
    if (ts.tv_sec != cached_sec) {
        tm t{};
        ::gmtime_r(&ts.tv_sec, &t);
        std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        cached_sec = ts.tv_sec;
    }
    out += prefix;
    char micros[7];
    long us = ts.tv_nsec / 1000;
    for (int i = 5; i >= 0; --i) {
        micros[i] = static_cast<char>('0' + us % 10);
        us /= 10;
    }
    micros[6] = 'Z';
    out.append(micros, 7);
}

}  // namespace

Filter::Filter() : directives_{{{}, Level::Info}} {}

Filter Filter::parse(std::optional<std::string_view> value) {
    if (!value) return Filter{};
    Filter f;
    f.directives_.clear();
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        // Empty items are skipped, so "info,,net=debug" gives two directives.
        if (!item.empty()) {
            auto d = parse_directive(item);
            if (!d) return Filter{};
            f.directives_.push_back(std::move(*d));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return f;
}

// Targets match as plain text prefixes, so "net" also covers "network". With "info,net=debug", a
// Debug event from "net::tls" passes because "net" is longer than the bare level's empty target,
// while one from "http" is held to Info and rejected.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // Later directives win ties, so >= rather than >.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    // The Off test matters when the event's own level is Off, since 0 <= 0 would otherwise let it
    // through.
    if (best == nullptr || best->level == Level::Off) return false;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

// A target's events pass at some level when ERROR does. The targets under
// `root` fall into classes that the same directives decide: those a longer
// directive names (each decided as that directive's own target is), and the
// rest, decided as "root::" followed by DEL, which no directive can contain.
bool Filter::passes_some(std::string_view root) const {
    if (enabled(Level::Error, root)) return true;
    const std::string below = std::string{root} + "::";
    if (enabled(Level::Error, below + '\x7f')) return true;
    for (const auto& d : directives_) {
        if (d.target.starts_with(below) && enabled(Level::Error, d.target)) return true;
    }
    return false;
}

bool Filter::turns_off(std::string_view root) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (root.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    return best != nullptr && best->level == Level::Off;
}

namespace detail {

// Starts at 0, the same as a fresh Callsite's state, so before the first install() every site
// answers false without calling compute_enabled().
std::atomic<std::uint32_t> generation{0};

bool compute_enabled(Level level, std::string_view target) {
    const Logger* l = g_logger.load(std::memory_order_acquire);
    return l != nullptr && l->filter.enabled(level, target);
}

Line::Line(Level level, std::string_view target, std::string_view message)
    : buf_{thread_log().pending},
      color_{g_logger.load(std::memory_order_acquire)->color},
      level_{level},
      start_{buf_.size()} {
    auto& now = thread_log().now;
    if (color_) {
        append_styled(buf_, true, "2", "");
        buf_.resize(buf_.size() - k_reset.size());
        append_timestamp(buf_, now);
        buf_ += k_reset;
    } else {
        append_timestamp(buf_, now);
    }
    buf_ += ' ';
    switch (level) {
        case Level::Error: append_styled(buf_, color_, "31", "ERROR"); break;
        case Level::Warn: append_styled(buf_, color_, "33", " WARN"); break;
        case Level::Info: append_styled(buf_, color_, "32", " INFO"); break;
        case Level::Debug: append_styled(buf_, color_, "34", "DEBUG"); break;
        case Level::Trace: append_styled(buf_, color_, "35", "TRACE"); break;
        case Level::Off: break;
    }
    buf_ += ' ';
    append_styled(buf_, color_, "2", target);
    append_styled(buf_, color_, "2", ":");
    buf_ += ' ';
    append_escaped(buf_, message);
}

void Line::name(std::string_view n) {
    // A field named "r#type" is shown as "type".
    if (n.starts_with("r#")) n.remove_prefix(2);
    buf_ += ' ';
    append_styled(buf_, color_, "3", n);
    append_styled(buf_, color_, "2", "=");
}

void Line::field(std::string_view n, std::string_view display) {
    // Tested before name() runs, so a skipped field leaves no stray "name=" in the line.
    if (n.starts_with("log.")) return;
    name(n);
    append_escaped(buf_, display);
}

void Line::field_quoted(std::string_view n, std::string_view text) {
    if (n.starts_with("log.")) return;
    name(n);
    append_quoted(buf_, text);
}

void Line::field(std::string_view n, std::uint64_t value) {
    name(n);
    fmt::format_to(std::back_inserter(buf_), "{}", value);
}

void Line::field(std::string_view n, std::int64_t value) {
    name(n);
    fmt::format_to(std::back_inserter(buf_), "{}", value);
}

void Line::field(std::string_view n, bool value) {
    name(n);
    buf_ += value ? "true" : "false";
}

void Line::finish() {
    buf_ += '\n';
    ThreadLog& t = thread_log();
    // WARN and ERROR go out at once, and the lines before them with them.
    if (t.schedule == nullptr || level_ <= Level::Warn || !g_logger.load(std::memory_order_acquire)->buffered) {
        t.flush();
        return;
    }
    if (start_ == 0) {
        t.first = t.now;
        if (!t.flush_posted) {
            t.flush_posted = true;
            t.schedule(t.schedule_arg);
        }
    } else if (micros_between(t.first, t.now) >= k_max_delay_us || buf_.size() >= k_max_pending) {
        // A loop that never runs dry still writes within the bound, as long
        // as it logs; the flush already posted then finds less or nothing.
        t.flush();
    }
}

}  // namespace detail

void buffer_this_thread(Schedule schedule, void* arg) {
    ThreadLog& t = thread_log();
    if (schedule == nullptr) t.flush();
    t.schedule = schedule;
    t.schedule_arg = arg;
    t.flush_posted = false;
}

void flush_this_thread() {
    ThreadLog& t = thread_log();
    t.flush_posted = false;
    t.flush();
}

void install(Filter filter, bool color, Sink sink, bool buffered) {
    const std::lock_guard lock{g_replace_mutex};
    // The old logger is kept: events on other threads may still be reading it.
    publish(new Logger{std::move(filter), color, sink, buffered, g_logger.load(std::memory_order_acquire)});
}

bool set_filter(std::optional<std::string_view> value) {
    Filter filter = Filter::parse(value);
    {
        const std::lock_guard lock{g_replace_mutex};
        const Logger* current = g_logger.load(std::memory_order_acquire);
        if (current != nullptr && current->filter == filter) return false;
        Logger next{std::move(filter)};
        if (current != nullptr) {
            next.color = current->color;
            next.sink = current->sink;
            next.buffered = current->buffered;
        }
        next.previous = current;
        publish(new Logger{std::move(next)});
    }
    if (const std::string notice = silence_notice(value); !notice.empty()) write_stderr(notice);
    return true;
}

std::string silence_notice(std::optional<std::string_view> value) {
    constexpr std::string_view k_service = "zelvane";
    const Filter f = Filter::parse(value);
    if (f.passes_some(k_service) || f.turns_off(k_service)) return {};
    // Only a well-formed value gets here (a malformed one gives "info"), so
    // its text has no quote or control character to escape.
    return fmt::format(
        "notice: the log filter \"{}\" lets no event of {} through "
        "(levels: trace, debug, info, warn, error, off)\n",
        value.value_or(""), k_service);
}

std::optional<std::string> filter_value() {
    const char* v = std::getenv("ZELVANE_LOG");
    if (v == nullptr || !valid_utf8(v)) return std::nullopt;
    return std::string{v};
}

void setup() {
    if (g_logger.load(std::memory_order_acquire) != nullptr) {
        ZELVANE_FATAL("Unable to install global subscriber", "a process-wide logger is already installed");
    }
    const std::optional<std::string> value = filter_value();
    const char* no_color = std::getenv("NO_COLOR");
    install(Filter::parse(value), no_color == nullptr || *no_color == '\0');
    if (const std::string notice = silence_notice(value); !notice.empty()) write_stderr(notice);
}

}  // namespace zelvane::log
