// A fast standalone DoH upstream for benchmarks and interop runs: answers every
// request with the echo answer at once, keep-alive, on 127.0.0.1.
//
//   scripted_upstream [--port N] [--threads N]
//
// Prints "listening on 127.0.0.1:PORT" once bound, then serves until killed.
#include "scripted_upstream.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    zelvane::test::ScriptedUpstreamOptions options;
    options.record = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(value);
        } else if (flag == "--threads") {
            options.threads = value;
        } else {
            std::fprintf(stderr, "usage: scripted_upstream [--port N] [--threads N]\n");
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
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(upstream.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
