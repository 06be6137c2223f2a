#include "net/bind.hpp"

#include "core/host_port.hpp"
#include "core/runtime.hpp"
#include "net/host_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace zelvane::net {

namespace {

using Addresses = std::vector<asio::ip::address>;

// The kernel's own ceiling (net.core.somaxconn caps it). A burst of new
// connections queues here while the workers are busy with handshakes, or
// while a front is at its connection cap; a short queue overflows, and each
// dropped SYN or ACK costs its client a retransmission a second or more
// later, so a burst past capacity collapses into timeouts instead of being
// served a little later.
constexpr int k_listen_backlog = SOMAXCONN;

// getaddrinfo blocks for as long as the system resolver takes (seconds when
// a name server is down); it runs here so no worker thread ever waits on it.
// A few threads, so one slow name does not hold up the lookups of the others.
// Started with the main thread's signals blocked, whichever thread asks first.
asio::thread_pool& lookup_pool() {
    static asio::thread_pool pool = [] {
        const MainThreadSignalsBlocked blocked;
        return asio::thread_pool{std::clamp(std::thread::hardware_concurrency(), 2u, 8u)};
    }();
    return pool;
}

// What getaddrinfo said: its code (and errno for EAI_SYSTEM), or the addresses.
struct Lookup {
    int rc = 0;
    int sys_errno = 0;
    Addresses addresses;
};

Lookup lookup_blocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Lookup out;
    out.rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (out.rc != 0) {
        out.sys_errno = errno;
        return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, b.size());
            out.addresses.emplace_back(asio::ip::address_v4{b});
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            out.addresses.emplace_back(asio::ip::address_v6{b, sa->sin6_scope_id});
        }
    }
    ::freeaddrinfo(list);
    return out;
}

// The listen-address text: "failed to lookup address information: <reason>".
Result<Addresses> listen_result(Lookup found) {
    if (found.rc == 0) return std::move(found.addresses);
    const std::string reason =
        found.rc == EAI_SYSTEM ? system_error_text(found.sys_errno) : std::string{::gai_strerror(found.rc)};
    return Error{"failed to lookup address information: " + reason};
}

// The code Asio's resolver reports for the same failure, so that the texts
// built from it read alike.
boost::system::error_code lookup_error(const Lookup& found) {
    switch (found.rc) {
        case 0: return {};
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS: return asio::error::invalid_argument;
        case EAI_FAIL: return asio::error::no_recovery;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE: return asio::error::service_not_found;
        case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
        default: return {found.sys_errno, asio::error::get_system_category()};
    }
}

// Runs the lookup on a helper thread and completes on the caller's executor.
// Per-operation cancellation completes it at once with operation_aborted; a
// lookup not yet started is then skipped, one under way runs to its end on
// its thread and its answer is dropped.
template <typename Token>
auto async_lookup(std::string host, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, Lookup)>(
        [](auto handler, std::string name) {
            using Handler = decltype(handler);
            // Whichever of the answer and the cancellation claims `done` first
            // completes; the handler is touched on its own executor only.
            struct Op {
                explicit Op(Handler h) : handler{std::move(h)}, work{asio::get_associated_executor(*handler)} {}
                std::optional<Handler> handler;
                asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
                std::atomic<bool> done{false};
            };
            auto op = std::make_shared<Op>(std::move(handler));
            const auto complete = [](const std::shared_ptr<Op>& o, boost::system::error_code ec, Lookup found) {
                auto ex = o->work.get_executor();
                asio::post(ex, [o, ec, found = std::move(found)]() mutable {
                    Handler h = std::move(*o->handler);
                    o->handler.reset();
                    o->work.reset();
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(ec, std::move(found));
                });
            };
            auto slot = asio::get_associated_cancellation_slot(*op->handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Op>{op}, complete](asio::cancellation_type) {
                    auto o = weak.lock();
                    if (!o || o->done.exchange(true)) return;
                    complete(o, asio::error::operation_aborted, Lookup{});
                });
            }
            asio::post(lookup_pool(), [op, complete, name = std::move(name)] {
                if (op->done.load()) return;
                Lookup found = lookup_blocking(name);
                if (op->done.exchange(true)) return;
                complete(op, {}, std::move(found));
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
    // Not cancellable: listen addresses are looked up once, at startup.
    auto [ec, lookup] = co_await async_lookup(
        std::string{host},
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::as_tuple(asio::use_awaitable)));
    auto found = listen_result(std::move(lookup));
    if (found && found->empty()) co_return Error{"could not resolve to any address"};
    co_return found;
}

asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> lookup_host(std::string host,
                                                                                   asio::cancellation_slot cancel) {
    if (HostLookup* own = installed_host_lookup()) co_return co_await own->lookup(std::move(host), cancel);
    auto [ec, found] = co_await async_lookup(std::move(host),
                                             asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return ec;
    if (auto failed = lookup_error(found)) co_return failed;
    co_return std::move(found.addresses);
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
