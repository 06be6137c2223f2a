// A fast standalone DoH upstream for benchmarks and interop runs: answers every
// request with the echo answer at once, keep-alive, on 127.0.0.1.
//
//   scripted_upstream [--port N] [--threads N] [--delay-ms N] [--answer-bytes N] [--redirect-fanout N]
//
// --delay-ms holds every answer that long before its head (a slow resolver).
// --answer-bytes N answers every query with TXT records (TTL 300) filling the
// answer to N bytes (at most 65,535): a zone whose names have large answers.
// --redirect-fanout N serves HTTP/2 over TLS on 127.0.0.1 and N more loopback
// addresses, answering every request with a 307 to one of those N, drawn
// anew every millisecond (a hostile resolver); it prints "ca FILE", the CA
// to trust (SSL_CERT_FILE), before the listening line.
// Prints "listening on 127.0.0.1:PORT" once bound, then serves until killed.
#include "scripted_upstream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

namespace {

// The echo answer's question and header, then TXT records of one string each
// (owner: a pointer to the question name) until the answer is `size` bytes.
zelvane::Bytes txt_answer(zelvane::ByteView query, std::size_t size) {
    zelvane::Bytes out = zelvane::test::make_echo_answer(query);
    if (out.size() <= 12 || out[5] == 0) return out;  // no question to answer
    out.resize(out.size() - 16);                      // drop the A record
    std::uint16_t records = 0;
    constexpr std::size_t k_record_head = 12;  // pointer, type, class, TTL, RDLENGTH
    while (out.size() + k_record_head + 1 <= size && records < 0xFFFF) {
        const std::size_t text = std::min<std::size_t>(255, size - out.size() - k_record_head - 1);
        const std::uint8_t head[] = {0xC0,
                                     0x0C,
                                     0,
                                     16,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0x01,
                                     0x2C,
                                     static_cast<std::uint8_t>((text + 1) >> 8),
                                     static_cast<std::uint8_t>(text + 1)};
        out.insert(out.end(), std::begin(head), std::end(head));
        out.push_back(static_cast<std::uint8_t>(text));
        out.insert(out.end(), text, 'x');
        ++records;
    }
    out[6] = static_cast<std::uint8_t>(records >> 8);
    out[7] = static_cast<std::uint8_t>(records);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    zelvane::test::ScriptedUpstreamOptions options;
    options.record = false;
    std::chrono::milliseconds delay{0};
    std::size_t answer_bytes = 0;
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
        } else if (flag == "--answer-bytes") {
            answer_bytes = std::min<unsigned long>(value, 65535);
        } else if (flag == "--delay-ms") {
            delay = std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(value)};
        } else {
            std::fprintf(stderr,
                         "usage: scripted_upstream [--port N] [--threads N] [--delay-ms N] [--answer-bytes N] "
                         "[--redirect-fanout N]\n");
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
    zelvane::test::Script script{.delay_head = delay};
    if (answer_bytes > 0) script.answer = [answer_bytes](zelvane::ByteView q) { return txt_answer(q, answer_bytes); };
    if (delay.count() > 0 || answer_bytes > 0) upstream.set_default(std::move(script));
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
