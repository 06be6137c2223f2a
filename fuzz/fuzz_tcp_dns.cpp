// The whole TCP DNS connection handler on an arbitrary byte stream: framing,
// the read buffer's growth, pipelining and the in-flight bound, the relay
// (an upstream client with no resolvers answers SERVFAIL at once, without
// network), the writer and the half-close. Each input is sent by a client on
// a loopback connection, which then closes its side and reads every answer
// until the server closes; a hang here is a connection that never ends.
#include "core/log.hpp"
#include "listener/listener.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void discard(std::string_view) {}

struct World {
    World() {
        zelvane::log::install(zelvane::log::Filter::parse("trace"), false, discard);
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_fd, 4) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
    }
    int listen_fd = -1;
    sockaddr_in addr{};
    zelvane::upstream::UpstreamClient client{zelvane::upstream::DohClient{{}}};
};

// The client writes and reads at once: a client that stops reading would
// stall the server's writer (by design, until the write deadline).
asio::awaitable<void> feed(tcp::socket& client, std::vector<std::uint8_t> input) {
    co_await asio::async_write(client, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> drain(tcp::socket& client) {
    std::uint8_t sink[4096];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
    }
}

// Nothing may throw out of these tasks; if something does, the fuzzer hears of it.
void must_not_throw(std::exception_ptr e) {
    if (e) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const int client_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client_fd, reinterpret_cast<const sockaddr*>(&world.addr), sizeof world.addr) != 0) std::abort();
    const int server_fd = ::accept(world.listen_fd, nullptr, nullptr);
    if (server_fd < 0) std::abort();

    asio::io_context io{1};
    tcp::socket server{io, tcp::v4(), server_fd};
    tcp::socket client{io, tcp::v4(), client_fd};
    const auto peer = client.local_endpoint();
    // A small bound, so short inputs reach it and the reader's pause.
    zelvane::dns::listener::ListenerOptions options;
    options.tcp_max_in_flight = 4;
    asio::co_spawn(io, zelvane::dns::listener::handle_tcp_connection(std::move(server), world.client, peer, options),
                   [](std::exception_ptr e, auto) { must_not_throw(e); });
    asio::co_spawn(io, feed(client, std::vector<std::uint8_t>(data, data + size)), must_not_throw);
    asio::co_spawn(io, drain(client), must_not_throw);
    io.run();
    return 0;
}
