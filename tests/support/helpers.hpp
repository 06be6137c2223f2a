// Helpers every test binary may use: a port free on loopback, a shell command's
// output, and the one captured log (a sink that keeps every line written).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::test {

// A port for a listener a test starts, free for both UDP and TCP on every
// address right now. Taken from test_ports(), outside the kernel's ephemeral
// range, so no outgoing connection can take it before the listener binds it,
// and reserved for this process (its last 256 ports, until it exits):
// free_port() in another process (parallel tests) never hands out a port
// reserved here. Distinct across calls; throws when the range has no port
// left. Thread-safe.
std::uint16_t free_port();

// A range of ports, both ends included.
struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
};
// The kernel's ephemeral range (net.ipv4.ip_local_port_range).
PortRange ephemeral_ports();
// Where free_port() picks from: below `ephemeral` from 10000 where there is
// room, else above it.
PortRange test_ports(PortRange ephemeral);

// Runs `command` through the shell and returns what it wrote to standard
// output (append " 2>&1" for standard error too).
std::string run_command(const std::string& command);

// The process's log, captured: install() makes the capture the logger's sink
// (replacing any earlier logger) with the given filter; the lines kept so far
// stay until clear(). Safe to read while workers log.
namespace log_capture {

void install(std::string_view filter = "trace", bool color = false);
// install("trace") the first time in the process, nothing (no clear) after.
void install_once();
void clear();
// Every line written since the last clear, in order.
std::vector<std::string> lines();
// The lines, and the capture cleared.
std::vector<std::string> take();
// All lines joined.
std::string text();
// Lines containing every one of `parts`.
std::vector<std::string> lines_with(std::initializer_list<std::string_view> parts);
// Polls until the text contains `needle`; false at the deadline.
bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds{3});

}  // namespace log_capture

}  // namespace zelvane::test
