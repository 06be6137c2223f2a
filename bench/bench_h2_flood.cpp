// What one HTTP/2 resolver that floods frames moving nothing along costs
// zelvane's CPU: for each flood kind, starts the built zelvane with two
// resolvers (the flooding one first, then a good one, round-robin, so every
// other query starts at the flooder), sends plain DNS queries over UDP at a
// steady rate and reads zelvane's CPU time (/proc/PID/stat) over the load.
// "none" is the same load with a first resolver that answers: the cost of
// the queries themselves, which the other rows are to be read against.
// Loopback only; every wait is bounded and zelvane is stopped (by its PID)
// on the way out.
//
//   bench_h2_flood [--zelvane PATH] [--health true|false] [--qps 100]
//                  [--seconds 10] [--kinds none,window-update,ping,...]
#include "scripted_upstream.hpp"
#include "test_pki.hpp"
#include "zelvane_process.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zelvane::test::H2Flood;

struct Kind {
    std::string_view name;
    H2Flood flood;
};
constexpr Kind k_kinds[] = {
    {"none", H2Flood::None},
    {"window-update", H2Flood::WindowUpdate},
    {"ping", H2Flood::Ping},
    {"settings", H2Flood::Settings},
    {"empty-data", H2Flood::EmptyData},
    {"priority", H2Flood::Priority},
    {"unknown-type", H2Flood::UnknownType},
};

struct Args {
    std::string zelvane;
    std::string health = "false";
    unsigned qps = 100;
    unsigned seconds = 10;
    std::string kinds;  // empty: all
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--zelvane") a.zelvane = value;
        else if (flag == "--health") a.health = value;
        else if (flag == "--qps") a.qps = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--seconds") a.seconds = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--kinds") a.kinds = "," + value + ",";
        else return false;
    }
    if ((argc - 1) % 2 != 0 || (a.health != "true" && a.health != "false") || a.qps == 0) return false;
    if (a.zelvane.empty()) a.zelvane = zelvane::bench::default_binary(argv[0]);
    return true;
}

struct Load {
    std::size_t sent = 0, answered = 0, servfail = 0;
};

// `qps` queries a second for `seconds` to 127.0.0.1:port, then up to 5 s for
// the last answers.
Load udp_load(std::uint16_t port, unsigned qps, unsigned seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Load load;
    const std::size_t total = std::size_t{qps} * seconds;
    const auto start = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{1}) / qps;
    const auto end = start + step * total + std::chrono::seconds{5};
    while (Clock::now() < end && load.answered < total) {
        const auto next = start + step * load.sent;
        if (load.sent < total && Clock::now() >= next) {
            const auto q = zelvane::test::make_query(static_cast<std::uint16_t>(load.sent),
                                                     "q" + std::to_string(load.sent) + ".flood.bench.example");
            ::send(fd, q.data(), q.size(), 0);
            ++load.sent;
            continue;
        }
        const auto wait = load.sent < total ? next - Clock::now() : std::chrono::milliseconds{20};
        pollfd p{fd, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (::poll(&p, 1, std::max(ms, 0)) <= 0) continue;
        std::uint8_t buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 4) continue;
        ++load.answered;
        if ((buf[3] & 0x0f) == 2) ++load.servfail;
    }
    ::close(fd);
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: bench_h2_flood [--zelvane PATH] [--health true|false] [--qps N] [--seconds S]\n"
                     "       [--kinds none,window-update,ping,settings,empty-data,priority,unknown-type]\n");
        return 2;
    }
    std::printf("health=%s qps=%u seconds=%u\n", a.health.c_str(), a.qps, a.seconds);
    std::printf("%-14s %8s %8s %9s %9s %9s\n", "flood", "cpu_s", "core_%", "answered", "servfail", "bad_conns");
    for (const Kind& k : k_kinds) {
        if (!a.kinds.empty() && a.kinds.find("," + std::string{k.name} + ",") == std::string::npos) continue;
        zelvane::test::ScriptedUpstream bad{{.record = false, .transport = zelvane::test::Transport::H2}};
        bad.set_default({.flood = k.flood});
        zelvane::test::ScriptedUpstream good{{.record = false, .transport = zelvane::test::Transport::H2}};
        const std::uint16_t dns_port = zelvane::bench::free_port();
        zelvane::bench::Zelvane z{{.binary = a.zelvane},
                                  dns_port,
                                  "[upstream]\nstrategy = \"round-robin\"\nhealth = " + a.health +
                                      "\nhedge = false\n[[upstream.resolvers]]\nname = \"bad\"\nurl = \"" + bad.url() +
                                      "\"\n[[upstream.resolvers]]\nname = \"good\"\nurl = \"" + good.url() +
                                      "\"\n[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n"};
        if (z.pid() <= 0 || !z.wait_ready(dns_port)) return 1;
        const double before = zelvane::bench::cpu_seconds(z.measured());
        const auto began = Clock::now();
        const Load load = udp_load(dns_port, a.qps, a.seconds);
        const double cpu = zelvane::bench::cpu_seconds(z.measured()) - before;
        const double wall = std::chrono::duration<double>(Clock::now() - began).count();
        std::printf("%-14s %8.2f %8.2f %9zu %9zu %9zu\n", std::string{k.name}.c_str(), cpu, 100.0 * cpu / wall,
                    load.answered, load.servfail, bad.connections());
        std::fflush(stdout);
    }
    return 0;
}
