/*
 * Asks a resolver one query over UDP and waits for the matching answer, sending the query a second
 * time at most. udp_exchange opens and connects a fresh socket, then hands it to udp_exchange_on,
 * which can also run on a socket its caller has connected. The query travels under a random ID,
 * and the client's own is put back into the answer. Socket errors, timeouts and cancellation come
 * back as a DnsFailure in the outcome's `result`.
 */
#include "dns_client/udp.hpp"

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "dns_client/match.hpp"
#include "dns_client/random_id.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace zelvane::dns_client {

using boost::system::error_code;

namespace {

// Makes co_await hand back the error code instead of throwing, so that a cancelled wait is handled
// as an ordinary case.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

// Every datagram is read here first and only a matching answer is copied
// out, so a flood of junk costs no allocation. One per thread: an exchange
// reads it between two suspensions only.
thread_local std::array<std::uint8_t, 65536> t_datagram;

// send and recv that never block the worker, whatever the socket's mode:
// MSG_DONTWAIT spares the ioctl that would make a fresh socket non-blocking.
error_code send_now(asio::ip::udp::socket& socket, ByteView bytes) {
    ssize_t n = 0;
    do {
        // No address is given, so the socket must be connected already. A signal that interrupts
        // the call only repeats it.
        n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return {};
    return {errno, asio::error::get_system_category()};
}
std::size_t receive_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> into, error_code& ec) {
    ssize_t n = 0;
    do {
        n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // An empty datagram also gives 0, so the caller must tell it from a failure by `ec`. Success
    // leaves `ec` untouched: it has to be cleared before the call.
    if (n >= 0) return static_cast<std::size_t>(n);
    ec.assign(errno, asio::error::get_system_category());
    return 0;
}

DnsFailure socket_failure(const error_code& ec) {
    // On a connected UDP socket, an ICMP error caused by an earlier datagram shows up in a later
    // send or recv; "connection refused" thus means that nothing listens on the resolver's port.
    const bool unreachable = ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
                             ec == asio::error::host_unreachable;
    return {.kind = unreachable ? DnsFailure::Kind::Connect : DnsFailure::Kind::Ordinary,
            .cause = system_error_text(ec)};
}

}  // namespace

asio::awaitable<UdpOutcome> udp_exchange_on(asio::ip::udp::socket& socket, ByteView query, Clock::time_point deadline,
                                            std::chrono::microseconds retransmit_after) {
    UdpOutcome out;
    if (query.size() < 12) {
        out.result = DnsFailure{.cause = "query shorter than a DNS header"};
        co_return out;
    }
    const std::uint16_t client_id = message_id(query);
    // A copy of its own, as the ID is overwritten; it is kept for the second send and for matching
    // answers.
    Bytes sent(query.begin(), query.end());
    const std::uint16_t id = random_id();
    set_message_id(sent, id);

    // Latency counts from the first send, even when the answer follows the second: a resend at 200
    // ms answered 30 ms later gives 230 ms.
    const auto started = Clock::now();
    error_code ec = send_now(socket, sent);
    if (ec) {
        out.result = socket_failure(ec);
        co_return out;
    }
    const Clock::time_point resend_at = started + retransmit_after;
    Deadline timer{socket.get_executor()};
    Deadline::Scope disarm{timer};
    for (;;) {
        // With a resend after 400 ms and a deadline at 1000 ms, the first wait ends at 400 and the
        // second at 1000. If the resend would fall on or after the deadline, there is a single
        // wait up to the deadline. Both are fixed points in time, so going round the loop after
        // junk does not extend them.
        const bool may_resend = !out.retransmitted && resend_at < deadline;
        timer.arm(may_resend ? resend_at : deadline, [&socket] {
            error_code ignored;
            socket.cancel(ignored);
        });
        // Waits for readiness without reading, so the thread's shared buffer is never held across
        // a suspension.
        auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, k_tuple);
        // Must come before the look at `wec`: the timer ends the wait by cancelling it, which
        // gives the same operation_aborted as a cancellation from outside.
        if (timer.expired()) {
            if (!may_resend) {
                out.result = DnsFailure{.kind = DnsFailure::Kind::SilentTimeout, .cause = "timed out"};
                co_return out;
            }
            out.retransmitted = true;
            // The same bytes with the same ID, so an answer to either copy matches.
            ec = send_now(socket, sent);
            if (ec) {
                out.result = socket_failure(ec);
                co_return out;
            }
            continue;
        }
        if (wec == asio::error::operation_aborted) {
            out.result = DnsFailure{.kind = DnsFailure::Kind::Cancelled, .cause = "cancelled"};
            co_return out;
        }
        // Drain what came: any number of datagrams that are not the answer.
        for (;;) {
            ec = {};
            const std::size_t n = receive_now(socket, t_datagram, ec);
            // The queue is empty: back to the outer loop to wait for more.
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                out.result = socket_failure(ec);
                co_return out;
            }
            const ByteView answer{t_datagram.data(), n};
            // Compared with the query as sent, under the random ID, not the client's. A datagram
            // that does not match is dropped and the next one read.
            if (!answers_query(answer, sent, id)) continue;
            // `answer` only views the thread's buffer, which the next read overwrites, so the
            // bytes are copied before they leave.
            Bytes bytes(answer.begin(), answer.end());
            set_message_id(bytes, client_id);
            out.latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            out.result = std::move(bytes);
            co_return out;
        }
    }
}

asio::awaitable<UdpOutcome> udp_exchange(asio::ip::udp::endpoint resolver, ByteView query, Clock::time_point deadline,
                                         std::chrono::microseconds retransmit_after) {
    asio::ip::udp::socket socket{co_await asio::this_coro::executor};
    error_code ec;
    // Connecting a UDP socket sends nothing, but from then on the kernel delivers only datagrams
    // from this resolver's address and port.
    socket.open(resolver.protocol(), ec);
    // connect() binds a port the kernel picks at random from the ephemeral
    // range (RFC 6056), new for every exchange.
    if (!ec) socket.connect(resolver, ec);
    if (ec) {
        UdpOutcome out;
        out.result = socket_failure(ec);
        co_return out;
    }
    // Awaited here instead of handing the awaitable on: `socket` lives in this coroutine's frame
    // and is used by reference until the exchange ends.
    co_return co_await udp_exchange_on(socket, query, deadline, retransmit_after);
}

}  // namespace zelvane::dns_client
