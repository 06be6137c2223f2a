// A fast standalone DoH upstream for benchmarks and interop runs: answers every
// request with the echo answer at once, keep-alive, on 127.0.0.1.
//
//   scripted_upstream [--port N] [--threads N] [--delay-ms N]
//
// --delay-ms holds every answer that long before its head (a slow resolver).
// Prints "listening on 127.0.0.1:PORT" once bound, then serves until killed.
#include "scripted_upstream.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    zelvane::test::ScriptedUpstreamOptions options;
    options.record = false;
    std::chrono::milliseconds delay{0};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(value);
        } else if (flag == "--threads") {
            options.threads = value;
        } else if (flag == "--delay-ms") {
            delay = std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(value)};
        } else {
            std::fprintf(stderr, "usage: scripted_upstream [--port N] [--threads N] [--delay-ms N]\n");
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server threads start
    std::signal(SIGPIPE, SIG_IGN);

    zelvane::test::ScriptedUpstream upstream{options};
    if (delay.count() > 0) upstream.set_default({.delay_head = delay});
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(upstream.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
