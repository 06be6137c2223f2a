#include "net/descriptors.hpp"

#include <algorithm>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

namespace zelvane::net {

namespace {

// The listening sockets (DoH, UDP and TCP DNS), the signal set's pipe, and
// what a host lookup (resolv.conf, hosts, its socket), the trust store, the
// interface list or the readiness notification open for a moment.
constexpr std::size_t k_fixed = 16;

// Kept beside the caps for whatever a library opens on its own: this many,
// or a quarter of what is left when that is less.
constexpr std::size_t k_spare = 64;

constexpr std::size_t spare_of(std::size_t available) { return std::min(k_spare, available / 4); }

// What the front ends need at the least: then the split gives four DoH
// connections, two TCP DNS connections and four UDP queries in flight. With
// the spare taken from it, k_min_available leaves that much.
constexpr std::size_t k_min_free = 16;
constexpr std::size_t k_min_available = k_min_free + k_min_free / 3;
static_assert(k_min_available - spare_of(k_min_available) == k_min_free);

// Stands in for a limit the system reports as infinite.
constexpr std::size_t k_unlimited = std::size_t{1} << 20;

std::size_t as_count(rlim_t value) { return value == RLIM_INFINITY ? k_unlimited : static_cast<std::size_t>(value); }

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (lim.rlim_max == RLIM_INFINITY) {
            // Linux refuses a soft limit above fs.nr_open.
            std::size_t nr_open = 0;
            std::ifstream{"/proc/sys/fs/nr_open"} >> nr_open;
            raised.rlim_cur = nr_open > 0 ? static_cast<rlim_t>(nr_open) : lim.rlim_cur;
        }
        if (raised.rlim_cur > lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return as_count(lim.rlim_cur);
}

std::size_t descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    return as_count(lim.rlim_cur);
}

std::size_t open_descriptors() {
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::size_t n = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(dir);
        return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
    }
    // Without /proc: probe the low descriptors, where the runtime's are.
    std::size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    }
    return n;
}

std::size_t held_descriptors(std::size_t in_use, const DescriptorDemand& demand) {
    // Reactors are counted on top of what is open, erring on the safe side:
    // one already running is counted twice, three descriptors.
    return in_use + 3 * demand.io_contexts + demand.pooled_upstream + k_fixed;
}

std::size_t minimum_descriptors(std::size_t held) { return held + k_min_available; }

DescriptorBudget split_descriptors(std::size_t limit, std::size_t held) {
    const std::size_t available = limit > held ? limit - held : 0;
    const std::size_t free = available - spare_of(available);
    // A front-end connection can hold two descriptors: its own and the
    // upstream connection its exchange waits on; a UDP query in flight holds
    // one, its upstream connection. DoH gets half of what is free, TCP DNS
    // and UDP a quarter each: DoH clients keep their connections open between
    // queries, TCP DNS clients mostly close theirs after the answer, and UDP
    // holds no descriptor per client at all. Whatever the front ends do, a
    // quarter stays for UDP's upstream connections.
    //
    // The upstream connections themselves (idle pooled ones included) are
    // capped at what the front ends' own connections leave: one for each
    // exchange the front ends can have in flight.
    const std::size_t http = free / 4;
    const std::size_t tcp = free / 8;
    return DescriptorBudget{
        .http_connections = std::max<std::size_t>(1, http),
        .tcp_dns_connections = std::max<std::size_t>(1, tcp),
        .udp_in_flight = std::max<std::size_t>(1, free / 4),
        .upstream_connections = std::max<std::size_t>(1, free - http - tcp),
    };
}

}  // namespace zelvane::net
