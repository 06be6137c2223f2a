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

struct DescriptorBudget {
    std::size_t http_connections;
    std::size_t tcp_dns_connections;
    std::size_t udp_in_flight;
    // Upstream connections open at once, idle pooled ones included.
    std::size_t upstream_connections;
};

// The caps for a process allowed `limit` descriptors with `in_use` of them
// already open (stdio, the runtime's reactors). Each cap is at least 1.
DescriptorBudget split_descriptors(std::size_t limit, std::size_t in_use);

// split_descriptors() of this process's limit and its open descriptors, plus
// the three that each of `io_contexts` opens on first use (epoll, its wake-up
// eventfd and a timerfd) if it has not yet.
DescriptorBudget descriptor_budget(std::size_t io_contexts);

}  // namespace zelvane::net
