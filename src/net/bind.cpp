#include "net/bind.hpp"

#include "core/host_port.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace zelvane::net {

namespace {

using Addresses = std::vector<asio::ip::address>;

constexpr int k_listen_backlog = 128;

// getaddrinfo blocks for as long as the system resolver takes (seconds when
// a name server is down); it runs here so no worker thread ever waits on it.
asio::thread_pool& lookup_pool() {
    static asio::thread_pool pool{1};
    return pool;
}

Result<Addresses> lookup_blocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        const std::string reason = rc == EAI_SYSTEM ? system_error_text(errno) : std::string{::gai_strerror(rc)};
        return Error{"failed to lookup address information: " + reason};
    }
    Addresses out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4{b});
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            out.emplace_back(asio::ip::address_v6{b, sa->sin6_scope_id});
        }
    }
    ::freeaddrinfo(list);
    return out;
}

// Runs the lookup on the helper thread and completes on the caller's executor.
template <typename Token>
auto async_lookup(std::string host, Token&& token) {
    return asio::async_initiate<Token, void(Result<Addresses>)>(
        [](auto handler, std::string name) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(lookup_pool(),
                       [handler = std::move(handler), work = std::move(work), name = std::move(name)]() mutable {
                           auto result = lookup_blocking(name);
                           auto ex = work.get_executor();
                           asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
                           work.reset();
                       });
        },
        token, std::move(host));
}

// A literal address: dotted IPv4 or bracketed IPv6 (with an optional zone).
std::optional<asio::ip::address> literal_address(std::string_view host) {
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string{host.substr(1, host.size() - 2)}, ec);
        if (!ec) return asio::ip::address{v6};
        return std::nullopt;
    }
    auto v4 = asio::ip::make_address_v4(std::string{host}, ec);
    if (!ec) return asio::ip::address{v4};
    return std::nullopt;
}

struct HostPort {
    std::string_view host;
    std::uint16_t port;
};

Result<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error{"invalid socket address"};
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const char* first = port_text.data();
    const char* last = first + port_text.size();
    // from_chars takes digits only: no sign, no spaces, nothing trailing.
    auto [end, ec] = std::from_chars(first, last, port);
    if (port_text.empty() || ec != std::errc{} || end != last) return Error{"invalid port value"};
    return HostPort{text.substr(0, colon), port};
}

// One attempt to make a socket bound to `ep`; the fd, or the errno of the step that failed.
template <typename Setup>
Result<int> open_bound(const sockaddr* addr, socklen_t len, int type, Setup&& setup) {
    const int fd = ::socket(addr->sa_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{system_error_text(errno)};
    if (!setup(fd) || ::bind(fd, addr, len) != 0) {
        const int err = errno;
        ::close(fd);
        return Error{system_error_text(err)};
    }
    return fd;
}

bool set_reuse_addr(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// An IPv6 address always holds a colon, so it comes out bracketed.
template <typename Endpoint>
std::string endpoint_text(const Endpoint& ep) {
    return host_port_text(ep.address().to_string(), ep.port());
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_host(std::string_view host) {
    if (auto literal = literal_address(host)) co_return Addresses{*literal};
    auto found = co_await async_lookup(std::string{host}, asio::use_awaitable);
    if (found && found->empty()) co_return Error{"could not resolve to any address"};
    co_return found;
}

asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_listen(std::string_view text) {
    auto split = split_host_port(text);
    if (!split) co_return split.error();
    auto addrs = co_await resolve_host(split->host);
    if (!addrs) co_return addrs.error();
    std::vector<asio::ip::tcp::endpoint> out;
    out.reserve(addrs->size());
    for (const auto& a : *addrs) out.emplace_back(a, split->port);
    co_return out;
}

namespace {

// Hands a bound descriptor to an Asio socket or acceptor; closes it on failure.
template <typename Socket, typename Protocol>
Result<Socket> adopt(asio::any_io_executor ex, Protocol protocol, int fd) {
    Socket socket{std::move(ex)};
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return Error{system_error_text(ec)};
    }
    return socket;
}

// Tries each address `text` resolves to, in order: the first that `open`
// makes a socket of wins, otherwise the last failure is the error.
template <typename Socket, typename Open>
asio::awaitable<Result<Socket>> bind_first(std::string_view text, Open open) {
    auto endpoints = co_await resolve_listen(text);
    if (!endpoints) co_return endpoints.error();
    Error last{"could not resolve to any address"};
    for (const auto& ep : *endpoints) {
        auto socket = open(ep);
        if (socket) co_return std::move(*socket);
        last = std::move(socket.error());
    }
    co_return last;
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::acceptor>> bind_tcp(asio::any_io_executor ex, std::string_view text) {
    co_return co_await bind_first<asio::ip::tcp::acceptor>(text, [&](const asio::ip::tcp::endpoint& ep) {
        auto fd = open_bound(ep.data(), static_cast<socklen_t>(ep.size()), SOCK_STREAM, set_reuse_addr);
        if (!fd) return Result<asio::ip::tcp::acceptor>{fd.error()};
        if (::listen(*fd, k_listen_backlog) != 0) {
            Error failed{system_error_text(errno)};
            ::close(*fd);
            return Result<asio::ip::tcp::acceptor>{std::move(failed)};
        }
        return adopt<asio::ip::tcp::acceptor>(ex, ep.protocol(), *fd);
    });
}

asio::awaitable<Result<asio::ip::udp::socket>> bind_udp(asio::any_io_executor ex, std::string_view text) {
    co_return co_await bind_first<asio::ip::udp::socket>(text, [&](const asio::ip::tcp::endpoint& tcp_ep) {
        const asio::ip::udp::endpoint ep{tcp_ep.address(), tcp_ep.port()};
        auto fd = open_bound(ep.data(), static_cast<socklen_t>(ep.size()), SOCK_DGRAM, [](int) { return true; });
        if (!fd) return Result<asio::ip::udp::socket>{fd.error()};
        return adopt<asio::ip::udp::socket>(ex, ep.protocol(), *fd);
    });
}

std::string to_string(const asio::ip::tcp::endpoint& ep) { return endpoint_text(ep); }
std::string to_string(const asio::ip::udp::endpoint& ep) { return endpoint_text(ep); }

}  // namespace zelvane::net
