#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <ctime>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelvane::metrics {

namespace {

std::string read_whole(const char* path) {
    std::ifstream in{path};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> count_open_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    double n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1;  // the directory stream's own descriptor
}

}  // namespace

ProcessFigures parse_proc_stat(std::string_view self_stat, double boot_time, long ticks_per_second, long page_size) {
    ProcessFigures out;
    // The command name (field 2) is in parentheses and may hold spaces and
    // parentheses itself: fields are counted from the last ')'.
    const auto close = self_stat.rfind(')');
    if (close == std::string_view::npos || ticks_per_second <= 0) return out;
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::string_view rest = self_stat.substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    const auto field = [&](std::size_t n) -> std::optional<double> {  // n as proc(5) numbers them
        if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
        return number(fields[n - 3]);
    };
    const auto ticks = static_cast<double>(ticks_per_second);
    if (const auto utime = field(14), stime = field(15); utime && stime) out.cpu_seconds = (*utime + *stime) / ticks;
    if (const auto vsize = field(23)) out.virtual_bytes = *vsize;
    if (const auto rss = field(24)) out.resident_bytes = *rss * static_cast<double>(page_size);
    if (const auto start = field(22)) out.start_time_seconds = boot_time + *start / ticks;
    return out;
}

ProcessFigures read_process_figures() {
    // The start time in /proc/self/stat counts from boot; CLOCK_BOOTTIME
    // gives the boot's place on the wall clock without /proc/stat. Taken
    // once: the two clock reads are never quite simultaneous (and the wall
    // clock is slewed), so the start time computed at every scrape would
    // waver in its last digits, and an alert on its changes would fire.
    static const double boot_time = [] {
        timespec real{}, boot{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_BOOTTIME, &boot);
        return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
    }();
    ProcessFigures out =
        parse_proc_stat(read_whole("/proc/self/stat"), boot_time, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
    out.open_fds = count_open_fds();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        out.max_fds = static_cast<double>(limit.rlim_cur);
    }
    return out;
}

void write_process_figures(TextWriter& out, const ProcessFigures& f) {
    using Type = TextWriter::Type;
    const auto one = [&out](std::string_view name, Type type, std::string_view help, const std::optional<double>& v) {
        if (!v) return;
        out.family(name, type, help);
        out.sample(name, {}, *v);
    };
    one("process_cpu_seconds_total", Type::Counter, "Total user and system CPU time spent in seconds.", f.cpu_seconds);
    one("process_open_fds", Type::Gauge, "Number of open file descriptors.", f.open_fds);
    one("process_max_fds", Type::Gauge, "Maximum number of open file descriptors.", f.max_fds);
    one("process_virtual_memory_bytes", Type::Gauge, "Virtual memory size in bytes.", f.virtual_bytes);
    one("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.", f.resident_bytes);
    one("process_start_time_seconds", Type::Gauge, "Start time of the process since unix epoch in seconds.",
        f.start_time_seconds);
}

}  // namespace zelvane::metrics
