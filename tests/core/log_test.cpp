#include "core/log.hpp"
#include "core/runtime.hpp"
#include "helpers.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::log {
namespace {

using test::log_capture::take;

// The line without its timestamp (which is checked on its own).
std::string strip_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(LogFilter, DirectivesDecideByLongestTarget) {
    struct Case {
        // The optional keeps an unset value apart from an empty one: unset behaves like "info",
        // while empty rejects even errors.
        std::optional<std::string_view> value;
        Level level;
        std::string_view target;
        bool written;
    };
    // With "zelvane::routes=trace,warn", a debug event for zelvane::routes passes because the
    // longer target beats the bare level, although that level comes later. Order counts only
    // between equal targets. A single digit works as a level: 3 admits info but not debug, 5
    // admits trace and 0 rejects errors.
    const Case cases[] = {
        {std::nullopt, Level::Info, "zelvane", true},
        {std::nullopt, Level::Debug, "zelvane", false},
        {std::nullopt, Level::Error, "http_server", true},
        {"warn", Level::Info, "zelvane", false},
        {"warn", Level::Warn, "zelvane::routes", true},
        {"zelvane=debug", Level::Debug, "zelvane::dns::listener", true},
        {"zelvane=debug", Level::Trace, "zelvane", false},
        {"zelvane=debug", Level::Error, "http_server", false},  // no directive applies
        {"info,zelvane=debug", Level::Info, "http_server", true},
        {"zelvane::routes=trace,warn", Level::Debug, "zelvane::routes", true},
        {"zelvane::routes=trace,warn", Level::Info, "zelvane", false},
        {"zelvane=verbose", Level::Info, "zelvane", true},  // malformed: "info"
        {"zelvane=verbose", Level::Debug, "zelvane", false},
        {"", Level::Error, "zelvane", false},  // empty: nothing at all
        {"INFO", Level::Info, "zelvane", true},
        {"3", Level::Debug, "zelvane", false},
        {"3", Level::Info, "zelvane", true},
        {"5", Level::Trace, "x", true},
        {"0", Level::Error, "x", false},
        {"zelvane", Level::Trace, "zelvane::routes", true},  // target alone: every level
        {"zelvane=off", Level::Error, "zelvane", false},
        {"zelvane=warn,zelvane=debug", Level::Debug, "zelvane", true},  // later wins
        {",,warn,", Level::Warn, "zelvane", true},
        {"zel vane=info", Level::Debug, "zelvane", false},  // malformed target: "info"
        {"zelvane=", Level::Info, "zelvane", true},         // malformed: "info"
        {"zelvane=debug", Level::Debug, "zelvaneX", true},  // plain-text prefix
    };
    for (const auto& c : cases) {
        const auto f = Filter::parse(c.value);
        EXPECT_EQ(f.enabled(c.level, c.target), c.written)
            << "value=" << (c.value ? std::string{*c.value} : "<unset>") << " target=" << c.target
            << " level=" << static_cast<int>(c.level);
    }
}

// The notice goes with a filter under which no event of the service's
// targets ("zelvane", "zelvane::...") is written, unless that filter turns
// "zelvane" off on purpose.
TEST(LogFilter, NoticeWhenNothingOfTheServicePasses) {
    struct Case {
        std::optional<std::string_view> value;
        bool notice;
    };
    const Case cases[] = {
        {"warning", true},  // a target named "warning", not a level
        {"verbose", true},
        {"7", true},                    // not a level digit: a target too
        {"", true},                     // no directive at all
        {"http_server=debug", true},    // someone else's target only
        {"zelvanex=debug", true},       // not one of ours: "zelvane" or "zelvane::..."
        {"zelvane::routes=off", true},  // off for one target, nothing on for the rest
        {"zelvane::upstream", false},   // a prefix of zelvane::upstream::doh_client
        {"zelvane::upstream::doh_client=debug", false},
        {"zelvane:", false},  // a plain-text prefix of every "zelvane::..."
        {"zelvane=off,zelvane::routes=warn", false},
        {"warn", false},
        {std::nullopt, false},       // "info"
        {"zelvane=verbose", false},  // malformed: "info"
        {"off", false},              // silenced on purpose
        {"0", false},
        {"zelvane=off", false},
        {"zel=off,warning", false},
    };
    for (const auto& c : cases) {
        const std::string notice = silence_notice(c.value);
        EXPECT_EQ(!notice.empty(), c.notice) << "value=" << (c.value ? std::string{*c.value} : "<unset>") << notice;
    }
    EXPECT_EQ(silence_notice("warning"),
              "notice: the log filter \"warning\" lets no event of zelvane through "
              "(levels: trace, debug, info, warn, error, off)\n");
}

// The filter replaced while threads log: an event made after the change is
// seen (through the flag) follows the new filter at once, at a call site
// that had cached the old answer; the two filters' answers never mix after
// that. Run under TSan too.
TEST(LogFilter, ReplacedWhileThreadsLog) {
    test::log_capture::install("error", false);
    EXPECT_FALSE(set_filter("ERROR"));  // the same directives
    std::atomic<int> phase{0};
    std::atomic<int> ready{0};
    constexpr int k_threads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            int seen = 0;
            bool counted = false;
            while (seen < 3) {
                seen = phase.load(std::memory_order_acquire);
                ZLOG_WARN("zelvane::swap", "w", kv("phase", seen));
                if (seen == 2 && !counted) {
                    counted = true;
                    ready.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(set_filter(i % 2 == 0 ? "warn" : "error"));
        std::this_thread::yield();
    }
    EXPECT_TRUE(set_filter("warn"));
    phase.store(1, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_TRUE(set_filter("error"));
    phase.store(2, std::memory_order_release);
    while (ready.load() < k_threads) std::this_thread::yield();
    phase.store(3, std::memory_order_release);
    for (auto& th : threads) th.join();

    EXPECT_FALSE(test::log_capture::lines_with({"phase=1"}).empty());
    EXPECT_TRUE(test::log_capture::lines_with({"phase=2"}).empty());
    EXPECT_TRUE(test::log_capture::lines_with({"phase=3"}).empty());
    take();
}

TEST(LogLine, FormatWithoutColour) {
    test::log_capture::install("trace", false);
    const std::string names = "a, b";
    // Quotes come from the Quoted wrapper, not from the content: the plain string in the next
    // field is written bare.
    ZLOG_INFO("zelvane", "upstream configuration", kv("resolvers", Quoted{names}),
              kv("strategy", std::string{"round-robin"}));
    // Two keys get special treatment: r#type loses its prefix and prints as type, and the log.file
    // field is left out of the line altogether.
    ZLOG_WARN("zelvane::dns::listener", "x", kv("bytes", std::size_t{45}), kv("r#type", true),
              kv("log.file", "skipped"), kv("n", -3));
    ZLOG_ERROR("t", "m");
    ZLOG_DEBUG("t", "m");
    ZLOG_TRACE("t", "m");
    const auto lines = take();
    // The count is asserted before the lines are indexed, so a lost line fails here and not with
    // an out-of-range access.
    ASSERT_EQ(lines.size(), 5u);
    // Two spaces follow the Z: one separates the timestamp, the other pads INFO to the five
    // columns of ERROR. The second survives strip_time, which cuts after the first space only.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO .*\n)"}))
        << lines[0];
    EXPECT_EQ(strip_time(lines[0]), " INFO zelvane: upstream configuration resolvers=\"a, b\" strategy=round-robin\n");
    EXPECT_EQ(strip_time(lines[1]), " WARN zelvane::dns::listener: x bytes=45 type=true n=-3\n");
    EXPECT_EQ(strip_time(lines[2]), "ERROR t: m\n");
    EXPECT_EQ(strip_time(lines[3]), "DEBUG t: m\n");
    EXPECT_EQ(strip_time(lines[4]), "TRACE t: m\n");
}

TEST(LogLine, ColoursWrapEachStyledPiece) {
    test::log_capture::install("trace", true);
    ZLOG_INFO("zelvane", "starting zelvane", kv("listen", "0.0.0.0:8080"));
    ZLOG_ERROR("zelvane", "e");
    const auto lines = take();
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_TRUE(lines[0].starts_with("\x1b[2m"));
    // The offset of 6 skips the Z, the four-byte reset sequence and the space after it.
    const auto rest = lines[0].substr(lines[0].find("Z\x1b[0m ") + 6);
    // The padding space of the level lies inside the green sequence, and the target and its colon
    // are dimmed separately. The message and the field value carry no style.
    EXPECT_EQ(rest,
              "\x1b[32m INFO\x1b[0m \x1b[2mzelvane\x1b[0m\x1b[2m:\x1b[0m starting zelvane "
              "\x1b[3mlisten\x1b[0m\x1b[2m=\x1b[0m0.0.0.0:8080\n");
    EXPECT_NE(lines[1].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(LogLine, ControlCharactersAreEscaped) {
    test::log_capture::install("info", false);
    // The message literal is split because a hex escape takes every hex digit that follows: \x07b
    // in one piece would be a single escape.
    ZLOG_INFO("t",
              "a\x07"
              "b\x1b[31m",
              kv("v", "\x08\x0c\x7f\t\r\n\xc2\x85\xc2\x9f\xc2\xa0"));
    const auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(strip_time(lines[0]), " INFO t: a\\x07b\\x1b[31m v=\\x08\\x0c\\x7f\t\r\n\\u{85}\\u{9f}\xc2\xa0\n");
}

TEST(LogLine, RejectedEventsFormatNothing) {
    test::log_capture::install("warn", false);
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return std::string{"x"};
    };
    // The macro must test the level before it evaluates its arguments, so that a rejected event
    // costs no formatting; the counter would show a call to costly().
    ZLOG_INFO("zelvane", "skipped", kv("v", costly()));
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(take().empty());
    // A call site re-checks after the filter is replaced.
    for (int i = 0; i < 2; ++i) {
        test::log_capture::install(i == 0 ? "error" : "info", false);
        // Both passes go through this one call site. A rejection remembered from the "error" pass
        // would silence the "info" pass too, and no line would be captured.
        ZLOG_INFO("zelvane", "maybe");
    }
    EXPECT_EQ(take().size(), 1u);
}

TEST(LogLine, LinesFromManyThreadsStayWhole) {
    test::log_capture::install("info", false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) ZLOG_INFO("t", "event", kv("thread", t), kv("i", i));
        });
    }
    // Joining before take() ensures that all 8 * 200 = 1600 events have been logged when the lines
    // are counted.
    for (auto& th : threads) th.join();
    const auto lines = take();
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& l : lines) {
        const auto body = strip_time(l);
        // Two interleaved lines would break the prefix or put a newline before the end, so a
        // single newline in last position shows that the line is whole.
        ASSERT_TRUE(body.starts_with(" INFO t: event thread=") && body.find('\n') == body.size() - 1) << l;
    }
}

// The sink's calls as they came, each a run of whole lines.
namespace chunks {
std::mutex mutex;
std::vector<std::string> calls;
void sink(std::string_view lines) {
    const std::lock_guard lock{mutex};
    calls.emplace_back(lines);
}
std::vector<std::string> snapshot() {
    const std::lock_guard lock{mutex};
    return calls;
}
std::string text() {
    std::string all;
    for (const auto& c : snapshot()) all += c;
    return all;
}
void install() {
    {
        const std::lock_guard lock{mutex};
        calls.clear();
    }
    log::install(Filter::parse("info"), false, sink);
}
bool wait_for(std::string_view needle) {
    for (int i = 0; i < 2000; ++i) {
        if (text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return false;
}
}  // namespace chunks

// Workers hold their lines back and write them in batches: of a burst from
// four workers, every line arrives, whole, and each worker's in its order,
// in far fewer writes than lines.
TEST(LogBuffering, BurstFromWorkersArrivesWholeInOrderInFewWrites) {
    chunks::install();
    constexpr int k_workers = 4;
    constexpr int k_handlers = 500;
    constexpr int k_lines = 100;  // per handler: 200,000 lines in all
    {
        Runtime runtime{k_workers};
        for (int w = 0; w < k_workers; ++w) {
            for (int h = 0; h < k_handlers; ++h) {
                boost::asio::post(runtime.worker(static_cast<std::size_t>(w)), [w, h] {
                    for (int i = 0; i < k_lines; ++i) {
                        ZLOG_INFO("zelvane::burst", "line", kv("worker", w), kv("seq", h * k_lines + i));
                    }
                });
            }
        }
        const auto written = [] {
            const std::string all = chunks::text();
            return std::count(all.begin(), all.end(), '\n');
        };
        for (int i = 0; i < 600 && written() < k_workers * k_handlers * k_lines; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
    }
    const auto calls = chunks::snapshot();
    std::vector<int> next(k_workers, 0);
    std::size_t lines = 0;
    const std::regex shape{
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zelvane::burst: line worker=(\d) seq=(\d+))"};
    for (const auto& call : calls) {
        ASSERT_TRUE(call.ends_with('\n')) << "a write ends inside a line";
        std::size_t at = 0;
        while (at < call.size()) {
            const auto nl = call.find('\n', at);
            const std::string line = call.substr(at, nl - at);
            at = nl + 1;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            const int w = std::stoi(m[1]);
            ASSERT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(w)]) << "worker " << w;
            ++next[static_cast<std::size_t>(w)];
            ++lines;
        }
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(k_workers * k_handlers * k_lines));
    // One write per batch: a batch ends when the loop runs dry (no sooner
    // than 10 ms after the last), at 50 ms or at 64 KiB (some 800 lines).
    EXPECT_LT(calls.size(), lines / 50) << calls.size() << " writes";
}

// WARN and ERROR are written before the event returns, with the lines the
// thread held before them; INFO waits for the loop to run dry; a stopped
// loop's thread writes what it holds as it ends.
TEST(LogBuffering, WarnAtOnceInfoWhenIdleAndAllAtTheEnd) {
    chunks::install();
    Runtime runtime{1};
    std::promise<std::pair<std::string, std::string>> seen;
    boost::asio::post(runtime.worker(0), [&] {
        ZLOG_INFO("zelvane::t", "before the warning");
        ZLOG_WARN("zelvane::t", "warning");
        const std::string after_warn = chunks::text();
        ZLOG_INFO("zelvane::t", "held");
        seen.set_value({after_warn, chunks::text()});
    });
    const auto [after_warn, after_info] = seen.get_future().get();
    EXPECT_NE(after_warn.find(" INFO zelvane::t: before the warning\n"), std::string::npos) << after_warn;
    EXPECT_NE(after_warn.find(" WARN zelvane::t: warning\n"), std::string::npos) << after_warn;
    EXPECT_LT(after_warn.find("before the warning"), after_warn.find("warning\n"));
    EXPECT_EQ(after_info.find("held"), std::string::npos) << "INFO written while the handler still ran";
    EXPECT_TRUE(chunks::wait_for(" INFO zelvane::t: held\n"));

    std::promise<void> logged;
    boost::asio::post(runtime.worker(0), [&] {
        ZLOG_INFO("zelvane::t", "last words");
        // Its flush, posted behind this handler, never runs.
        runtime.worker(0).stop();
        logged.set_value();
    });
    logged.get_future().get();
    runtime.stop();
    EXPECT_NE(chunks::text().find(" INFO zelvane::t: last words\n"), std::string::npos);
}

}  // namespace
}  // namespace zelvane::log
