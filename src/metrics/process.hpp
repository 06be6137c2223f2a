// The process's own figures, read from /proc/self at scrape time (the only
// part of /proc the service unit shows), under the standard process_* names.
// Each figure that cannot be read is left out.
#pragma once

#include "metrics/text.hpp"

#include <optional>
#include <string_view>

namespace zelvane::metrics {

struct ProcessFigures {
    std::optional<double> cpu_seconds;
    std::optional<double> start_time_seconds;  // since the Unix epoch
    std::optional<double> resident_bytes;
    std::optional<double> virtual_bytes;
    std::optional<double> open_fds;
    std::optional<double> max_fds;
};

// From the text of /proc/self/stat, with the time of boot (seconds since the
// epoch), the clock tick and the page size given; pure, for the tests.
ProcessFigures parse_proc_stat(std::string_view self_stat, double boot_time, long ticks_per_second, long page_size);

// This process's figures now.
ProcessFigures read_process_figures();

void write_process_figures(TextWriter& out, const ProcessFigures& figures);

}  // namespace zelvane::metrics
