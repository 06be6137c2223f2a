// The HTTP/2 client connection against arbitrary server bytes: the input is
// all the server sends, written once our preface, SETTINGS and two requests
// (stream 1 a POST, stream 3 a GET) have arrived; then the server ends its
// side. Over a socket pair instead of TLS, so that the framing, HPACK, flow
// control and our own bounds (stall, flood, body and head sizes) are what
// runs. One io_context per input.
#include "http_client/h2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

namespace asio = boost::asio;
using namespace zelvane::http_client;
using Local = asio::local::stream_protocol::socket;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(Local& s, std::string_view input) {
    std::uint8_t sink[4096];
    // Our first flight comes in one write: the answers may name its streams.
    auto [re, rn] = co_await s.async_read_some(asio::buffer(sink), k_tuple);
    if (re) co_return;
    [[maybe_unused]] auto [we, wn] = co_await asio::async_write(s, asio::buffer(input.data(), input.size()), k_tuple);
    boost::system::error_code ec;
    s.shutdown(Local::shutdown_send, ec);
    // Drain what the client sends (acknowledgements, resets, GOAWAY) until it goes.
    for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(sink), k_tuple);
        if (e) co_return;
    }
}

// Nothing may be thrown out of the connection.
void no_exception(std::exception_ptr e) {
    if (e) std::abort();
}

// In a function of its own: gcc mangles lambdas of an extern "C" function
// into clashing names.
void run(std::string_view input) {
    asio::io_context ctx{1};
    Local ours{ctx}, theirs{ctx};
    asio::local::connect_pair(ours, theirs);
    // A small body bound, so that short inputs pass it.
    const H2Options options{.max_body = 1024, .max_head = 8192, .idle_timeout = std::chrono::milliseconds{0}};
    auto c = H2Connection::make(PlainStream{std::move(ours)}, options);

    const std::uint8_t query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    const H2Request post{.post = true,
                         .authority = "upstream.test",
                         .path = "/dns-query",
                         .content_type = "application/dns-message",
                         .accept = "application/dns-message",
                         .authorization = {},
                         .body = {query, sizeof query}};
    const H2Request get = [&] {
        H2Request r = post;
        r.post = false;
        r.path = "/dns-query?dns=EjQBAAABAAAAAAAAAAABAAE";
        r.body = {};
        return r;
    }();

    const auto deadline = Clock::now() + std::chrono::seconds{1};
    int left = 3;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            [[maybe_unused]] auto started = co_await c->start(deadline);
            --left;
        },
        no_exception);
    for (const H2Request* r : {&post, &get}) {
        asio::co_spawn(
            ctx,
            [&, r]() -> asio::awaitable<void> {
                auto a = co_await c->exchange(*r, deadline);
                if (a && a->body.size() > options.max_body) std::abort();
                --left;
            },
            no_exception);
    }
    asio::co_spawn(ctx, serve(theirs, input), asio::detached);
    // The server ends its side, so the connection closes, and then holds nothing.
    while (left > 0 || !c->closed()) ctx.run_one();
    if (c->exchanges_held() != 0) std::abort();
    boost::system::error_code ec;
    theirs.close(ec);
    ctx.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run({reinterpret_cast<const char*>(data), size});
    return 0;
}
