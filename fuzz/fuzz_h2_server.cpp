// The HTTP/2 server session against arbitrary client bytes: the input is all
// the client sends after its preface, fed in pieces (1 to 64 bytes, by the
// last byte, for inputs of odd length) with the clock moving a little between
// them. Requests are answered in turn: every third at once, every fifth with
// a failure (the service threw), the rest one piece later, so answers cross
// resets, GOAWAYs and closes. No sockets: the session is the pure core the
// connection code drives.
//
// Beyond not crashing: what the session writes is whole frames, of lengths
// within the default maximum; every request handed out is accounted for; and
// nothing logs an ERROR (a throw inside a callback).
#include "core/log.hpp"
#include "http/h2_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace zelvane::http;
using namespace std::chrono_literals;

[[noreturn]] void finding() { __builtin_trap(); }

void check_frames(const std::vector<std::uint8_t>& out) {
    std::size_t at = 0;
    while (at < out.size()) {
        if (out.size() - at < 9) finding();
        const std::size_t length = (std::size_t{out[at]} << 16) | (std::size_t{out[at + 1]} << 8) | out[at + 2];
        if (length > 16'384) finding();
        at += 9 + length;
    }
    if (at != out.size()) finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        zelvane::log::install(zelvane::log::Filter::parse("error"), false, [](std::string_view) { finding(); });
        return true;
    }();
    (void)once;

    H2Limits limits;
    limits.max_streams = 8;
    limits.body_limit = 4096;
    limits.head_limit = 2048;
    limits.max_fields = 20;
    limits.target_limit = 512;
    limits.header_timeout = 50ms;
    limits.body_timeout = 50ms;
    limits.send_timeout = 50ms;
    H2ServerSession session{limits};
    auto now = H2ServerSession::Clock::now();

    std::vector<std::uint8_t> input(k_h2_preface.begin(), k_h2_preface.end());
    input.insert(input.end(), data, data + size);
    const std::size_t piece = size % 2 == 0 ? input.size() : 1 + data[size - 1] % 64;

    std::vector<std::uint8_t> out;
    std::vector<std::int32_t> later;
    std::size_t handed = 0;
    std::size_t settled = 0;
    const auto answer = [&](std::int32_t id, std::size_t n) {
        if (n % 5 == 4) {
            session.fail(id);
        } else {
            session.answer(
                id,
                make_response(bhttp::status::ok, "application/dns-message", std::string(n % 3 == 0 ? 20'000 : 40, 'a')),
                now);
        }
        ++settled;
    };
    std::size_t at = 0;
    bool more = true;
    while (at < input.size() && more) {
        const std::size_t n = std::min(piece, input.size() - at);
        more = session.receive(input.data() + at, n, now);
        at += n;
        for (auto id : later) answer(id, settled);
        later.clear();
        for (auto& in : session.take_incoming()) {
            ++handed;
            if (handed % 3 == 0) {
                answer(in.stream, handed);
            } else {
                later.push_back(in.stream);
            }
        }
        now += 7ms;
        session.tick(now);
        out.clear();
        session.collect(out);
        check_frames(out);
    }
    for (auto id : later) answer(id, settled);
    session.stop();
    out.clear();
    session.collect(out);
    check_frames(out);
    if (handed != settled || session.answers_owed() != 0) finding();
    return 0;
}
