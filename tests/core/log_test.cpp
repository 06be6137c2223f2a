/*
 * Checks which log events pass the filter and the exact bytes written for those that do. The first
 * test parses filter values directly; the others install a filter and a colour setting, log
 * through the macros and read the captured lines back with take(). The install call has to come
 * first, since it decides what the following macros write. Timestamps vary, so most comparisons
 * cut them off first.
 */
#include "core/log.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelvane::log
