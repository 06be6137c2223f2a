// What HTTP/2 clients that hold on to things make zelvane hold: its RSS,
// sampled every second, while
//   bodies:  4 h2c connections x 100 POST streams send body bytes as flow
//            control allows, each up to --stream-bytes (default just under
//            the 2 MiB body limit of earlier versions, past which a stream
//            was refused), and never end them;
//   answers: 40 h2c connections with SETTINGS_INITIAL_WINDOW_SIZE 0 each ask
//            for the same 100 cached 61 kB answers and never read;
//   http1:   40 HTTP/1.1 connections each pipeline the same 100 requests and
//            never read (the server answers one at a time).
// Starts the given zelvane (DoH on loopback, cache on) in front of the
// scripted test upstream, whose answers are padded to 61 kB. Loopback only;
// each phase is bounded in time and zelvane is stopped (by its PID) at the end.
//
//   bench_h2_budgets [--zelvane PATH] [--seconds 15] [--scenario bodies|answers|http1|all]
//                    [--stream-bytes 2000000]
#include "../tests/http/h2_client.hpp"
#include "scripted_upstream.hpp"
#include "zelvane_process.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelvane::test::h2_frame;
using zelvane::test::H2Client;
using zelvane::test::request_block;
using zelvane::test::u32;

constexpr std::size_t k_answer_size = 61'000;
constexpr int k_names = 100;

struct Args {
    std::string zelvane;
    unsigned seconds = 15;
    std::string scenario = "all";
    std::int64_t stream_bytes = 2'000'000;
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--zelvane") {
            a.zelvane = value;
        } else if (flag == "--seconds") {
            a.seconds = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--scenario") {
            a.scenario = value;
        } else if (flag == "--stream-bytes") {
            a.stream_bytes = std::stoll(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

double mb(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

// Prints one sample line and keeps the peak.
struct Samples {
    std::size_t start = 0;
    std::size_t peak = 0;
    void note(std::string_view phase, double t, std::size_t kib) {
        peak = std::max(peak, kib);
        std::printf("  %-8s t=%5.1fs rss=%7.1f MB\n", std::string{phase}.c_str(), t, mb(kib));
        std::fflush(stdout);
    }
};

std::string post_block(std::int32_t) {
    return request_block("POST", "/dns-query", {{"content-type", "application/dns-message"}});
}

std::string query_of(int i) {
    const auto q = zelvane::test::make_query(static_cast<std::uint16_t>(i), "n" + std::to_string(i) + ".bench.example");
    return {q.begin(), q.end()};
}

// One connection whose streams send body bytes whenever the server's
// windows allow and never end. Frames are read only for the windows.
class BodyFlooder {
public:
    BodyFlooder(std::uint16_t port, int streams, std::int64_t stream_bytes)
        : c_{port}, windows_(static_cast<std::size_t>(streams), 65'535), left_(windows_.size(), stream_bytes) {
        timeval tv{1, 0};
        ::setsockopt(c_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string heads;
        for (int i = 0; i < streams; ++i) {
            heads += h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1 + 2 * i, post_block(1 + 2 * i));
        }
        c_.send(heads);
    }
    // Reads what came, then sends what the windows allow; the bytes sent.
    std::size_t step() {
        while (auto f = c_.frame(0ms)) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(f->payload.data());
            if (f->type == NGHTTP2_WINDOW_UPDATE && f->payload.size() >= 4) {
                const std::int64_t inc =
                    (std::int64_t{p[0] & 0x7f} << 24) | (std::int64_t{p[1]} << 16) | (std::int64_t{p[2]} << 8) | p[3];
                if (f->stream == 0) {
                    connection_ += inc;
                } else if (const auto i = index(f->stream)) {
                    windows_[*i] += inc;
                }
            } else if (f->type == NGHTTP2_SETTINGS && (f->flags & NGHTTP2_FLAG_ACK) == 0) {
                for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6) {
                    if (((p[at] << 8) | p[at + 1]) != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
                    const std::int64_t v = (std::int64_t{p[at + 2]} << 24) | (std::int64_t{p[at + 3]} << 16) |
                                           (std::int64_t{p[at + 4]} << 8) | p[at + 5];
                    for (auto& w : windows_) w += v - initial_;
                    initial_ = v;
                }
            } else if (f->type == NGHTTP2_RST_STREAM) {
                if (const auto i = index(f->stream)) windows_[*i] = -(1LL << 40);
            }
        }
        std::size_t sent = 0;
        std::string out;
        for (std::size_t i = 0; i < windows_.size() && connection_ > 0; ++i) {
            const std::int64_t n = std::min<std::int64_t>({16'384, windows_[i], connection_, left_[i]});
            if (n <= 0) continue;
            left_[i] -= n;
            out += h2_frame(NGHTTP2_DATA, 0, static_cast<std::int32_t>(1 + 2 * i),
                            std::string(static_cast<std::size_t>(n), 'q'));
            windows_[i] -= n;
            connection_ -= n;
            sent += static_cast<std::size_t>(n);
        }
        if (!out.empty()) c_.send(out);
        return sent;
    }

private:
    std::optional<std::size_t> index(std::int32_t stream) const {
        const auto i = static_cast<std::size_t>((stream - 1) / 2);
        return stream > 0 && i < windows_.size() ? std::optional<std::size_t>{i} : std::nullopt;
    }
    H2Client c_;
    std::int64_t connection_ = 65'535;
    std::int64_t initial_ = 65'535;
    std::vector<std::int64_t> windows_;
    std::vector<std::int64_t> left_;
};

void bodies(const zelvane::bench::Zelvane& z, unsigned seconds, std::int64_t stream_bytes) {
    std::printf("bodies: 4 connections x 100 POST streams, up to %lld bytes each, never ended, %u s\n",
                static_cast<long long>(stream_bytes), seconds);
    Samples s;
    s.start = zelvane::bench::rss_kib(z.measured());
    s.note("before", 0, s.start);
    std::vector<std::unique_ptr<BodyFlooder>> flooders;
    for (int i = 0; i < 4; ++i) flooders.push_back(std::make_unique<BodyFlooder>(z.http_port(), 100, stream_bytes));
    const auto start = Clock::now();
    auto next = start + 1s;
    std::size_t sent = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        for (auto& f : flooders) sent += f->step();
        if (Clock::now() >= next) {
            next += 1s;
            s.note("flood", std::chrono::duration<double>(Clock::now() - start).count(),
                   zelvane::bench::rss_kib(z.measured()));
        }
        std::this_thread::sleep_for(1ms);
    }
    std::printf("bodies: %.1f MB of body bytes accepted in all; rss %.1f -> peak %.1f MB (growth %.1f MB)\n",
                static_cast<double>(sent) / 1048576.0, mb(s.start), mb(s.peak), mb(s.peak - s.start));
    flooders.clear();
    std::this_thread::sleep_for(3s);
    std::printf("bodies: rss 3 s after the connections closed %.1f MB\n", mb(zelvane::bench::rss_kib(z.measured())));
}

void answers(const zelvane::bench::Zelvane& z, unsigned seconds) {
    std::printf("answers: 40 connections with a window of 0, each asking for the same %d cached %zu-byte answers\n",
                k_names, k_answer_size);
    {
        // Fills the cache, reading as a normal client does.
        H2Client warm{z.http_port()};
        for (int i = 0; i < k_names; ++i) {
            warm.send(h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1 + 2 * i, post_block(1 + 2 * i)) +
                      h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1 + 2 * i, query_of(i)));
            warm.send(h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 1 + 2 * i, u32(1 << 20)) +
                      h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(1 << 20)));
            if (!warm.answer(1 + 2 * i)) {
                std::printf("answers: warm-up request %d got no answer\n", i);
                return;
            }
        }
    }
    std::this_thread::sleep_for(1s);
    Samples s;
    s.start = zelvane::bench::rss_kib(z.measured());
    s.note("before", 0, s.start);
    std::vector<std::unique_ptr<H2Client>> clients;
    for (int c = 0; c < 40; ++c) {
        auto client = std::make_unique<H2Client>(z.http_port());
        std::string out = h2_frame(NGHTTP2_SETTINGS, 0, 0, std::string{"\x00\x04", 2} + u32(0));
        for (int i = 0; i < k_names; ++i) {
            out += h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1 + 2 * i, post_block(1 + 2 * i)) +
                   h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1 + 2 * i, query_of(i));
        }
        client->send(out);
        clients.push_back(std::move(client));
    }
    const auto start = Clock::now();
    for (unsigned t = 1; t <= seconds; ++t) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        s.note("unread", t, zelvane::bench::rss_kib(z.measured()));
    }
    std::printf("answers: rss %.1f -> peak %.1f MB (growth %.1f MB)\n", mb(s.start), mb(s.peak), mb(s.peak - s.start));
    clients.clear();
    std::this_thread::sleep_for(3s);
    std::printf("answers: rss 3 s after the connections closed %.1f MB\n", mb(zelvane::bench::rss_kib(z.measured())));
}

void http1(const zelvane::bench::Zelvane& z, unsigned seconds) {
    std::printf("http1: 40 connections, each pipelining the same %d cached answers, never read\n", k_names);
    std::string requests;
    for (int i = 0; i < k_names; ++i) {
        const std::string q = query_of(i);
        requests += "POST /dns-query HTTP/1.1\r\nHost: b\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                    std::to_string(q.size()) + "\r\n\r\n" + q;
    }
    Samples s;
    s.start = zelvane::bench::rss_kib(z.measured());
    s.note("before", 0, s.start);
    std::vector<int> fds;
    for (int c = 0; c < 40; ++c) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(z.http_port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
        (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    const auto start = Clock::now();
    for (unsigned t = 1; t <= seconds; ++t) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        s.note("unread", t, zelvane::bench::rss_kib(z.measured()));
    }
    std::printf("http1: rss %.1f -> peak %.1f MB (growth %.1f MB)\n", mb(s.start), mb(s.peak), mb(s.peak - s.start));
    for (const int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    a.zelvane = zelvane::bench::default_binary(argv[0]);
    if (!parse(argc, argv, a)) {
        std::fprintf(
            stderr,
            "usage: %s [--zelvane PATH] [--seconds 15] [--scenario bodies|answers|http1|all] [--stream-bytes N]\n",
            argv[0]);
        return 2;
    }
    zelvane::test::ScriptedUpstream upstream;
    upstream.set_default(zelvane::test::Script{
        .answer = [](zelvane::ByteView q) { return zelvane::test::make_padded_answer(q, k_answer_size); }});
    const std::uint16_t dns_port = zelvane::bench::free_port();
    zelvane::bench::Zelvane z{
        {.binary = a.zelvane},
        dns_port,
        "[upstream]\nstrategy = \"round-robin\"\n[[upstream.resolvers]]\nname = \"up\"\nurl = \"" + upstream.url() +
            "\"\n[cache]\nenabled = true\nmax_entries = 10000\nmax_ttl_secs = 300\n"};
    if (z.pid() <= 0 || !z.wait_ready(dns_port)) return 1;
    std::printf("zelvane %s\n", a.zelvane.c_str());
    if (a.scenario == "bodies" || a.scenario == "all") bodies(z, a.seconds, a.stream_bytes);
    if (a.scenario == "answers" || a.scenario == "all") answers(z, a.seconds);
    if (a.scenario == "http1" || a.scenario == "all") http1(z, a.seconds);
    return 0;
}
