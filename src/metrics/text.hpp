// The Prometheus text exposition format, version 0.0.4: families with their
// # HELP and # TYPE lines, samples with escaped label values, and histograms
// as cumulative _bucket series (le ending at +Inf), _sum and _count. Pure:
// builds a string, touches nothing else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zelvane::metrics {

inline constexpr std::string_view k_content_type = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A sample value as the format writes it: integers without a fraction,
// others in the shortest form that reads back the same, "+Inf", "NaN".
std::string format_value(double value);

class TextWriter {
public:
    enum class Type { Counter, Gauge, Histogram };

    // Starts a family; its samples follow. `help` is escaped (backslash and
    // line feed) as the format wants.
    void family(std::string_view name, Type type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    // One histogram series: `counts[i]` observations fell in bucket i (upper
    // bound `bounds[i]`, inclusive); counts has one more entry than bounds,
    // for the observations above the last bound. Written cumulative.
    void histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                   std::span<const std::uint64_t> counts, double sum);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void series(std::string_view name, std::string_view suffix, Labels labels, std::string_view extra_name,
                std::string_view extra_value);
    std::string out_;
};

}  // namespace zelvane::metrics
