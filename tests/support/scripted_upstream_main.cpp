// A fast standalone DoH upstream for benchmarks and interop runs: answers every
// request with the echo answer at once, keep-alive, on 127.0.0.1.
//
//   scripted_upstream [--port N] [--threads N] [--delay-ms N] [--redirect-fanout N]
//
// --delay-ms holds every answer that long before its head (a slow resolver).
// --redirect-fanout N serves HTTP/2 over TLS on 127.0.0.1 and N more loopback
// addresses, answering every request with a 307 to one of those N, drawn
// anew every millisecond (a hostile resolver); it prints "ca FILE", the CA
// to trust (SSL_CERT_FILE), before the listening line.
// Prints "listening on 127.0.0.1:PORT" once bound, then serves until killed.
#include "scripted_upstream.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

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
        } else if (flag == "--redirect-fanout") {
            options.loopback_aliases = value;
            options.transport = zelvane::test::Transport::H2;
            options.cert = zelvane::test::TestCert::Loopback;
        } else if (flag == "--delay-ms") {
            delay = std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(value)};
        } else {
            std::fprintf(stderr,
                         "usage: scripted_upstream [--port N] [--threads N] [--delay-ms N] [--redirect-fanout N]\n");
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
    std::atomic<bool> stop{false};
    std::thread redirector;
    if (options.loopback_aliases > 0) {
        std::printf("ca %s\n", zelvane::test::TestPki::get().ca_file().c_str());
        redirector = std::thread{[&] {
            std::mt19937 random{std::random_device{}()};
            std::uniform_int_distribution<unsigned> alias{2, 1 + static_cast<unsigned>(options.loopback_aliases)};
            while (!stop) {
                upstream.set_default({.status = 307, .body = "", .location = upstream.url_at(alias(random))});
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        }};
    }
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(upstream.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    stop = true;
    if (redirector.joinable()) redirector.join();
    return 0;
}
