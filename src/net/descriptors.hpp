// The process's descriptor limit and how the front ends share it.
//
// Every client connection holds a descriptor, and so does every upstream
// connection an exchange waits on. Left unbounded, idle clients alone can
// take the whole table, and then no upstream socket can be opened for any
// query, UDP ones included. So the connections each front end keeps open are
// capped, with the caps taken from the limit.
#pragma once

#include <cstddef>

namespace zelvane::net {

// Raises the soft RLIMIT_NOFILE to the hard limit (the soft default of 1,024
// dates from select(); nothing here uses select). Returns the soft limit in
// force afterwards. Call before any thread starts.
std::size_t raise_descriptor_limit();

// The soft RLIMIT_NOFILE now.
std::size_t descriptor_limit();

// Descriptors open in this process now.
std::size_t open_descriptors();

// What the service holds whatever its load, besides what is open already.
struct DescriptorDemand {
    // Each opens three on first use: epoll, its wake-up eventfd, a timerfd.
    std::size_t io_contexts = 0;
    // Upstream connections kept between exchanges: one per resolver per worker.
    std::size_t pooled_upstream = 0;
};

// Descriptors held whatever the load: `in_use` (open now), the reactors and
// pooled connections of `demand`, the listening sockets, the signal set's
// pipe, and what a host lookup, the trust store or the readiness notification
// open for a moment.
std::size_t held_descriptors(std::size_t in_use, const DescriptorDemand& demand);

// The lowest limit the service works at with `held` descriptors held: room
// for a few connections on each front end, each with its upstream one.
std::size_t minimum_descriptors(std::size_t held);

struct DescriptorBudget {
    std::size_t http_connections;
    std::size_t tcp_dns_connections;
    std::size_t udp_in_flight;
    // Upstream connections open at once, idle pooled ones included.
    std::size_t upstream_connections;
};

// The caps for a process allowed `limit` descriptors with `held` of them
// held whatever the load (held_descriptors()). Beside the caps a spare is
// kept for what a library opens on its own, a share of what is left rather
// than a fixed count. Each cap is at least 1; at minimum_descriptors() and
// above each front end gets a few connections.
DescriptorBudget split_descriptors(std::size_t limit, std::size_t held);

}  // namespace zelvane::net
