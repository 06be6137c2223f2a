// A whole HTTP connection: the input is what a client sends, through the real
// session code (read loop, parser, limits, answers, lingering close) over a
// socket pair, in one io_context per input. The client writes the input, shuts
// its sending side and reads every answer until the server closes; that end
// of input ends every session, so no deadline is needed.
//
// Beyond not crashing, the answers must be well framed: each is a complete
// head (the service's bodies and the server's error answers are all empty), and
// nothing follows an answer that closes the connection; after the HTTP/2
// preface, the answers are whole frames. Any ERROR from the
// server core means something threw inside a session: also a finding.
#include "core/log.hpp"
#include "http/h2_session.hpp"
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using namespace zelvane::http;
using boost::beast::iequals;
using local = asio::local::stream_protocol;

[[noreturn]] void finding() { __builtin_trap(); }

void trap_on_error(std::string_view) { finding(); }

asio::awaitable<Response> empty_service(Request&) { co_return make_empty(bhttp::status::ok); }

// Inputs of odd length arrive in pieces (1 to 64 bytes, by the last byte),
// each followed by a pass of the reactor so that the server reads it alone:
// that drives the parser's partial-input paths and the framing bound on a
// body still arriving.
asio::awaitable<void> send_input(local::socket& socket, std::string_view input) {
    const auto k_tuple = asio::as_tuple(asio::use_awaitable);
    const std::size_t piece = input.size() % 2 == 0 ? input.size() : 1 + static_cast<unsigned char>(input.back()) % 64;
    asio::steady_timer pass{socket.get_executor()};
    while (!input.empty()) {
        const std::size_t n = std::min(piece, input.size());
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(input.data(), n), k_tuple);
        (void)written;
        if (ec) break;
        input.remove_prefix(n);
        pass.expires_after(std::chrono::seconds(0));
        co_await pass.async_wait(k_tuple);
    }
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_send, ignored);
}

asio::awaitable<void> read_answers(local::socket& socket, std::string& output) {
    char chunk[65536];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        output.append(chunk, n);
        if (ec) break;
    }
}

// The value of `name` in one head, or nullopt.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.size() > name.size() && line[name.size()] == ':' && iequals(line.substr(0, name.size()), name)) {
            std::string_view v = line.substr(name.size() + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            return v;
        }
        pos = end;
    }
    return std::nullopt;
}

// After the HTTP/2 preface the answers are frames: whole ones.
void check_frames(std::string_view out) {
    while (!out.empty()) {
        if (out.size() < 9) finding();
        const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
        const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
        if (out.size() < 9 + length) finding();
        out.remove_prefix(9 + length);
    }
}

void check_answers(std::string_view out) {
    while (!out.empty()) {
        const std::size_t end = out.find("\r\n\r\n");
        if (end == std::string_view::npos) finding();  // half an answer
        const std::string_view head = out.substr(0, end);
        out.remove_prefix(end + 4);
        const bool old = head.starts_with("HTTP/1.0 ");
        if (!old && !head.starts_with("HTTP/1.1 ")) finding();
        if (head.size() < 12 || head[9] < '1' || head[9] > '5') finding();
        if (head[9] == '1') continue;  // 100 Continue
        if (field(head, "content-length") != std::optional<std::string_view>{"0"}) finding();
        const auto connection = field(head, "connection");
        const bool closes =
            old ? !(connection && iequals(*connection, "keep-alive")) : (connection && iequals(*connection, "close"));
        if (closes && !out.empty()) finding();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialized = [] {
        std::signal(SIGPIPE, SIG_IGN);
        zelvane::log::install(zelvane::log::Filter::parse("http_server=error"), false, trap_on_error);
        return true;
    }();
    (void)initialized;
    ServerOptions options;
    // Small limits so that short inputs reach them; the head limit stays, so
    // that a field too large for Beast's field container can still arrive.
    options.max_fields = 8;
    options.target_limit = 512;
    options.body_limit = 4096;
    options.framing_limit = 256;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    asio::io_context context{1};
    // The session is written for TCP sockets; every call it makes works on a
    // stream socket pair (TCP_NODELAY fails and is ignored).
    asio::ip::tcp::socket server{context};
    server.assign(asio::ip::tcp::v4(), fds[0]);
    local::socket peer{context};
    peer.assign(local{}, fds[1]);

    std::string output;
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    const auto fail_on_exception = [](std::exception_ptr e) {
        if (e) finding();
    };
    asio::co_spawn(context, serve_connection(std::move(server), empty_service, options), fail_on_exception);
    asio::co_spawn(context, send_input(peer, input), fail_on_exception);
    asio::co_spawn(context, read_answers(peer, output), fail_on_exception);
    context.run();
    if (input.starts_with(k_h2_preface)) {
        check_frames(output);
    } else {
        check_answers(output);
    }
    return 0;
}
