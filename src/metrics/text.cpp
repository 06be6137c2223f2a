/*
 * Builds Prometheus text exposition by appending to one string, out_. A caller writes a metric's
 * family() header first, then its samples or histogram under the same name; nothing here checks
 * that order. Samples and histogram lines get their name and label set from series(), then add the
 * value and the newline themselves. Label values and help text are escaped on the way in, while
 * metric names and label keys are written as given.
 */
#include "metrics/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zelvane::metrics {

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Help text is not quoted, so a double quote stays as it is; a raw newline would end the comment
// line early.
std::string escape_help(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    for (const char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string_view type_name(TextWriter::Type type) {
    switch (type) {
        case TextWriter::Type::Counter: return "counter";
        case TextWriter::Type::Gauge: return "gauge";
        case TextWriter::Type::Histogram: return "histogram";
    }
    return "untyped";
}

}  // namespace

std::string format_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers up to 2^53 are exact in a double: no exponent, no fraction.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
        // 3.0 gives "3" and -0.0 gives "0"; 0.25 falls through to the shortest form that reads
        // back as the same double.
        return fmt::format("{}", static_cast<std::int64_t>(value));
    }
    return fmt::format("{}", value);
}

void TextWriter::family(std::string_view name, Type type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name,
                   type_name(type));
}

// Leaves the line open for the value. extra_value is not escaped, so it must hold no quote,
// backslash or newline.
void TextWriter::series(std::string_view name, std::string_view suffix, Labels labels, std::string_view extra_name,
                        std::string_view extra_value) {
    out_ += name;
    out_ += suffix;
    if (labels.size() == 0 && extra_name.empty()) return;
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += key;
        out_ += "=\"";
        out_ += escape_label_value(value);
        out_ += '"';
    }
    if (!extra_name.empty()) {
        if (!first) out_ += ',';
        out_ += extra_name;
        out_ += "=\"";
        out_ += extra_value;
        out_ += '"';
    }
    out_ += '}';
}

void TextWriter::sample(std::string_view name, Labels labels, double value) {
    series(name, "", labels, {}, {});
    out_ += ' ';
    out_ += format_value(value);
    out_ += '\n';
}

void TextWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
    series(name, "", labels, {}, {});
    // Printed as an integer, so counts above 2^53 keep every digit.
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
    std::uint64_t cumulative = 0;
    // counts holds per-bucket counts, with one entry more than bounds for the overflow: bounds
    // {0.1, 0.5} and counts {2, 3, 1} write 2, 5 and 6, the last under le="+Inf".
    for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        const std::string le =
            i < bounds.size() ? format_value(bounds[i]) : format_value(std::numeric_limits<double>::infinity());
        series(name, "_bucket", labels, "le", le);
        fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
    }
    series(name, "_sum", labels, {}, {});
    out_ += ' ';
    out_ += format_value(sum);
    out_ += '\n';
    // The running total now equals the last bucket written, so the two agree.
    series(name, "_count", labels, {}, {});
    fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
}

}  // namespace zelvane::metrics
