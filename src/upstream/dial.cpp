#include "upstream/dial.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <memory>

namespace zelvane::upstream {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each failure path below
// is a plain branch.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// A CONNECT answer head larger than this is not a proxy we can talk to.
constexpr std::size_t k_max_connect_head = 8192;

// Closes the socket when the deadline passes, which ends whatever operation
// is pending on it. Shared with the timer's handler, which may run after the
// dial has moved on: `armed` tells it whether the socket is still ours.
struct Watchdog {
    Watchdog(const asio::any_io_executor& ex, tcp::socket& s) : timer{ex}, socket{&s}, resolver{ex} {}
    asio::steady_timer timer;
    tcp::socket* socket;
    tcp::resolver resolver;
    bool armed = true;
    bool fired = false;
};

std::shared_ptr<Watchdog> watch(tcp::socket& socket, Clock::time_point deadline) {
    auto w = std::make_shared<Watchdog>(socket.get_executor(), socket);
    w->timer.expires_at(deadline);
    w->timer.async_wait([w](const error_code& ec) {
        if (ec || !w->armed) return;
        w->fired = true;
        error_code ignored;
        w->socket->close(ignored);
        w->resolver.cancel();
    });
    return w;
}

struct Disarm {
    Watchdog& w;
    ~Disarm() {
        w.armed = false;
        w.timer.cancel();
    }
};

std::string timeout_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return fmt::format("connect timed out after {} s", t.count() / 1000);
    return fmt::format("connect timed out after {} ms", t.count());
}

constexpr const char* k_own_cause = "the address is this server's own DoH listener";

// Connects to host:port, skipping any resolved address that is one of our
// own listeners; with nothing else left, `own` is set.
asio::awaitable<error_code> connect_socket(Watchdog& w, const std::string& host, std::uint16_t port,
                                           const OwnEndpoints* own, std::string& cause, bool& is_own) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        // A literal address needs no resolution.
        const tcp::endpoint endpoint{address, port};
        if (own != nullptr && own->reaches(endpoint)) {
            is_own = true;
            cause = k_own_cause;
            co_return asio::error::connection_refused;
        }
        auto [e] = co_await w.socket->async_connect(endpoint, k_tuple);
        ec = e;
    } else {
        // getaddrinfo runs on Asio's internal resolver thread, not on ours.
        auto [re, results] =
            co_await w.resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, k_tuple);
        if (re) {
            cause = fmt::format("failed to resolve {}: {}", host, re.message());
            co_return re;
        }
        bool skipped = false;
        const auto not_own = [own, &skipped](const error_code&, const tcp::endpoint& e) {
            const bool ours = own != nullptr && own->reaches(e);
            skipped = skipped || ours;
            return !ours;
        };
        auto [ce, endpoint] = co_await asio::async_connect(*w.socket, results, not_own, k_tuple);
        ec = ce;
        if (ec && skipped && ec == asio::error::not_found) {
            is_own = true;
            cause = k_own_cause;
            co_return ec;
        }
    }
    if (ec) {
        cause = system_error_text(ec);
        co_return ec;
    }
    w.socket->set_option(tcp::no_delay{true}, ec);
    co_return ec;
}

asio::awaitable<error_code> proxy_connect(tcp::socket& socket, const DialTarget& t, std::string& cause) {
    const std::string authority = authority_of(t.host, t.port);
    std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!t.proxy_authorization.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", t.proxy_authorization);
    head += "\r\n";
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(head), k_tuple);
    if (wec) {
        cause = "proxy: " + system_error_text(wec);
        co_return wec;
    }
    // The tunnel carries nothing until our ClientHello, so the buffer holds
    // the answer head alone.
    beast::flat_buffer buffer{k_max_connect_head};
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    parser.header_limit(k_max_connect_head);
    auto [rec, read] = co_await http::async_read_header(socket, buffer, parser, k_tuple);
    if (rec) {
        const bool closed =
            rec == http::error::end_of_stream || rec == asio::error::eof || rec == http::error::partial_message;
        cause = closed ? "proxy closed the connection" : "proxy: " + rec.message();
        co_return rec;
    }
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) {
        cause = fmt::format("proxy answered CONNECT with {}", status);
        co_return asio::error::connection_refused;
    }
    if (buffer.size() != 0) {
        cause = "proxy sent bytes before the tunnel opened";
        co_return asio::error::invalid_argument;
    }
    co_return error_code{};
}

}  // namespace

std::string authority_of(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

asio::awaitable<boost::system::result<tcp::socket, DialFailure>> dial_tcp(const DialTarget& t, DialLimits limits) {
    tcp::socket socket{co_await asio::this_coro::executor};
    auto w = watch(socket, limits.deadline);
    Disarm guard{*w};
    const bool proxied = !t.proxy_host.empty();
    std::string cause;
    bool own = false;
    error_code ec = co_await connect_socket(*w, proxied ? t.proxy_host : t.host, proxied ? t.proxy_port : t.port, t.own,
                                            cause, own);
    if (!ec && proxied) ec = co_await proxy_connect(socket, t, cause);
    if (w->fired) co_return DialFailure{timeout_text(limits.timeout)};
    if (ec) {
        if (proxied && cause.find("proxy") == std::string::npos) cause = "proxy: " + cause;
        co_return DialFailure{std::move(cause), own};
    }
    co_return std::move(socket);
}

asio::awaitable<boost::system::result<TlsConnection, DialFailure>> dial_tls(const DialTarget& t, DialLimits limits,
                                                                            TlsContext& tls, TlsSessionCache* cache) {
    auto socket = co_await dial_tcp(t, limits);
    if (!socket) co_return socket.error();
    TlsConnection c{TlsStream{std::move(*socket), tls.native()}};
    if (auto ec = tls.prepare(c.stream, t.host, cache, authority_of(t.host, t.port), t.offer_h2)) {
        co_return DialFailure{"TLS setup failed: " + ec.message()};
    }
    auto w = watch(c.stream.next_layer(), limits.deadline);
    Disarm guard{*w};
    auto [ec] = co_await c.stream.async_handshake(asio::ssl::stream_base::client, k_tuple);
    if (w->fired) co_return DialFailure{timeout_text(limits.timeout)};
    if (ec) co_return DialFailure{tls_failure_text(c.stream, ec)};
    c.alpn = negotiated_alpn(c.stream);
    c.resumed = tls_resumed(c.stream);
    co_return std::move(c);
}

}  // namespace zelvane::upstream
