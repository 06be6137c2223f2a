#include "http_client/dial.hpp"

#include "core/deadline.hpp"
#include "core/host_port.hpp"
#include "net/bind.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <vector>

namespace zelvane::http_client {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// A CONNECT answer head larger than this is not a proxy we can talk to.
constexpr std::size_t k_max_connect_head = 8192;

std::string timeout_text(std::chrono::milliseconds t) { return "connect timed out after " + duration_text(t); }

// Connects `socket` to host:port, skipping any resolved address that is one
// of our own listeners; with nothing else left, `is_own` is set. The
// deadline's action cancels `lookup` along with closing the socket.
asio::awaitable<error_code> connect_socket(tcp::socket& socket, asio::cancellation_signal& lookup,
                                           const std::string& host, std::uint16_t port, const OwnEndpoints* own,
                                           std::string& cause, bool& is_own) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        // A literal address needs no resolution.
        const tcp::endpoint endpoint{address, port};
        if (own != nullptr && own->reaches(endpoint)) {
            is_own = true;
            cause = k_own_listener_cause;
            co_return asio::error::connection_refused;
        }
        auto [e] = co_await socket.async_connect(endpoint, k_tuple);
        ec = e;
    } else {
        // getaddrinfo runs on net's lookup threads, not on ours.
        auto found = co_await net::lookup_host(host, lookup.slot());
        if (!found) {
            cause = fmt::format("failed to resolve {}: {}", host, found.error().message());
            co_return found.error();
        }
        std::vector<tcp::endpoint> endpoints;
        endpoints.reserve(found->size());
        for (const auto& a : *found) endpoints.emplace_back(a, port);
        bool skipped = false;
        const auto not_own = [own, &skipped](const error_code&, const tcp::endpoint& e) {
            const bool ours = own != nullptr && own->reaches(e);
            skipped = skipped || ours;
            return !ours;
        };
        auto [ce, endpoint] = co_await asio::async_connect(socket, endpoints, not_own, k_tuple);
        ec = ce;
        if (ec && skipped && ec == asio::error::not_found) {
            is_own = true;
            cause = k_own_listener_cause;
            co_return ec;
        }
    }
    if (ec) {
        cause = system_error_text(ec);
        co_return ec;
    }
    socket.set_option(tcp::no_delay{true}, ec);
    co_return ec;
}

asio::awaitable<error_code> proxy_connect(tcp::socket& socket, const DialTarget& t, std::string& cause) {
    const std::string authority = host_port_text(t.host, t.port);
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

asio::awaitable<boost::system::result<tcp::socket, Failure>> dial_tcp(const DialTarget& t, DialLimits limits) {
    tcp::socket socket{co_await asio::this_coro::executor};
    asio::cancellation_signal lookup;
    Deadline deadline{socket.get_executor()};
    deadline.arm(limits.deadline, [&socket, &lookup] {
        error_code ignored;
        socket.close(ignored);
        lookup.emit(asio::cancellation_type::terminal);
    });
    Deadline::Scope disarm{deadline};
    const bool proxied = !t.proxy_host.empty();
    std::string cause;
    bool own = false;
    error_code ec = co_await connect_socket(socket, lookup, proxied ? t.proxy_host : t.host,
                                            proxied ? t.proxy_port : t.port, t.own, cause, own);
    if (!ec && proxied) ec = co_await proxy_connect(socket, t, cause);
    if (deadline.expired()) co_return Failure::of_kind(FailureKind::ConnectTimeout, timeout_text(limits.timeout));
    if (ec == asio::error::operation_aborted && !own) co_return Failure::cancellation();
    if (ec) {
        if (proxied && cause.find("proxy") == std::string::npos) cause = "proxy: " + cause;
        co_return own ? Failure::own_listener(std::move(cause)) : Failure::connect(std::move(cause));
    }
    co_return std::move(socket);
}

asio::awaitable<boost::system::result<TlsConnection, Failure>> dial_tls(const DialTarget& t, DialLimits limits,
                                                                        TlsContext& tls, TlsSessionCache* cache) {
    auto socket = co_await dial_tcp(t, limits);
    if (!socket) co_return std::move(socket).error();
    TlsConnection c{TlsStream{std::move(*socket), tls.native()}};
    // A session is resumed only by a handshake that verifies the same name.
    const std::string origin =
        t.tls_name.empty() ? host_port_text(t.host, t.port) : host_port_text(t.host, t.port) + " as " + t.tls_name;
    if (auto ec = tls.prepare(c.stream, t.tls_name.empty() ? t.host : t.tls_name, cache, origin, t.offer_h2)) {
        co_return Failure::send("TLS setup failed: " + ec.message());
    }
    Deadline deadline{c.stream.get_executor()};
    deadline.arm(limits.deadline, [&c] {
        error_code ignored;
        c.stream.next_layer().close(ignored);
    });
    Deadline::Scope disarm{deadline};
    auto [ec] = co_await c.stream.async_handshake(asio::ssl::stream_base::client, k_tuple);
    if (deadline.expired()) co_return Failure::of_kind(FailureKind::ConnectTimeout, timeout_text(limits.timeout));
    if (ec) {
        // Our own cancellation (a hedge that lost) says nothing of the resolver.
        if (ec == asio::error::operation_aborted) co_return Failure::cancellation();
        co_return Failure::of_kind(FailureKind::TlsHandshake, tls_failure_text(c.stream, ec));
    }
    c.alpn = negotiated_alpn(c.stream);
    // Asio's engine has OpenSSL free a connection's record buffers whenever
    // they drain, so each record written or read allocates them anew. An
    // HTTP/2 connection carries a worker's whole share of the load to one
    // resolver and there are few of them: they keep their buffers (some
    // 34 KiB). HTTP/1.1 ones, of which the pools may hold thousands idle,
    // still give them back.
    if (c.alpn == Alpn::H2) SSL_clear_mode(c.stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    c.resumed = tls_resumed(c.stream);
    co_return std::move(c);
}

}  // namespace zelvane::http_client
