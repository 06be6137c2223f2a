/*
 * Checks the metrics text character by character, and the reading of a process's stat line.
 * Escaping and number formatting are tested alone first, then together through a TextWriter, which
 * appends in call order: each family is declared before its samples, and the whole text is
 * compared at once. The stat line is a fixed string, with boot time, ticks per second and page
 * size passed in, so the expected figures don't depend on the machine.
 */
#include "metrics/text.hpp"
#include "metrics/process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace zelvane::metrics {
namespace {

// Backslash, quote and newline each become two characters; tabs and UTF-8 pass through. A
// backslash added by escaping must not be escaped again: the fifth input has three characters and
// gives six.
TEST(MetricsText, LabelValuesAreEscaped) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"plain", "plain"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)"},
        {"\\\"\n", R"(\\\"\n)"},
        {"tab\tand ünïcode", "tab\tand ünïcode"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_label_value(c.in), c.out) << c.in;
}

// Comparing text lets NaN be checked, since NaN equals nothing, and pins the notation: 1e15 gets
// all its digits and 0.0001 no exponent.
TEST(MetricsText, ValuesAreWrittenAsTheFormatReadsThem) {
    const struct {
        double in;
        std::string_view out;
    } cases[] = {
        {0, "0"},
        {3, "3"},
        {1e15, "1000000000000000"},
        {0.0001, "0.0001"},
        {2.5, "2.5"},
        {-1.5, "-1.5"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_value(c.in), c.out) << c.out;
}

TEST(MetricsText, FamiliesSamplesAndHistogramShape) {
    TextWriter out;
    out.family("x_total", TextWriter::Type::Counter, "Help with \\ and\nnewline \"quotes\" kept.");
    out.sample("x_total", {{"a", "1"}, {"b", "q\""}}, std::uint64_t{7});
    out.sample("x_total", {}, 0.5);
    out.family("lat_seconds", TextWriter::Type::Histogram, "Latency.");
    const std::array<double, 2> bounds{0.001, 0.5};
    const std::array<std::uint64_t, 3> counts{2, 0, 1};  // the last: above 0.5
    // Counts go in per bucket and come out as running totals: 2, then 2 + 0 = 2, then 2 + 0 + 1 =
    // 3, which is also the _count. Hence one more count than bounds.
    out.histogram("lat_seconds", {{"front", "udp"}}, bounds, counts, 1.25);
    out.histogram("lat_seconds", {}, bounds, std::array<std::uint64_t, 3>{}, 0);
    EXPECT_EQ(out.text(),
              "# HELP x_total Help with \\\\ and\\nnewline \"quotes\" kept.\n"
              "# TYPE x_total counter\n"
              "x_total{a=\"1\",b=\"q\\\"\"} 7\n"
              "x_total 0.5\n"
              "# HELP lat_seconds Latency.\n"
              "# TYPE lat_seconds histogram\n"
              "lat_seconds_bucket{front=\"udp\",le=\"0.001\"} 2\n"
              "lat_seconds_bucket{front=\"udp\",le=\"0.5\"} 2\n"
              "lat_seconds_bucket{front=\"udp\",le=\"+Inf\"} 3\n"
              "lat_seconds_sum{front=\"udp\"} 1.25\n"
              "lat_seconds_count{front=\"udp\"} 3\n"
              "lat_seconds_bucket{le=\"0.001\"} 0\n"
              "lat_seconds_bucket{le=\"0.5\"} 0\n"
              "lat_seconds_bucket{le=\"+Inf\"} 0\n"
              "lat_seconds_sum 0\n"
              "lat_seconds_count 0\n");
}

// The command name may hold spaces and parentheses: fields count from the last ')'.
TEST(MetricsProcess, ProcStatFieldsAreReadAfterTheCommandName) {
    const std::string self =
        "4242 (we (ird) name) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 50 0 0 20 0 9 0 1000 123456789 300 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    const ProcessFigures f = parse_proc_stat(self, 1700000000.0, 100, 4096);
    ASSERT_TRUE(f.cpu_seconds && f.start_time_seconds && f.resident_bytes && f.virtual_bytes);
    EXPECT_DOUBLE_EQ(*f.cpu_seconds, 3.0);                  // (250 + 50) / 100
    EXPECT_DOUBLE_EQ(*f.start_time_seconds, 1700000010.0);  // boot + 1000 / 100
    EXPECT_DOUBLE_EQ(*f.virtual_bytes, 123456789.0);
    EXPECT_DOUBLE_EQ(*f.resident_bytes, 300.0 * 4096);

    // This line ends before the wanted fields, so they must stay empty rather than read as 0.
    const ProcessFigures cut = parse_proc_stat("4242 (x) S 1 2", 1700000000.0, 100, 4096);
    EXPECT_FALSE(cut.cpu_seconds || cut.start_time_seconds || cut.resident_bytes);
    EXPECT_FALSE(parse_proc_stat("garbage", 1700000000.0, 100, 4096).cpu_seconds);
}

}  // namespace
}  // namespace zelvane::metrics
