/*
 * Starts the DNS listeners on a runtime of their own and supplies blocking socket clients to query
 * them over UDP or TCP. Log capture goes in first, because the constructor learns from log lines
 * that both listeners are up. The clients wait with poll before each recv, so a silent server
 * produces an empty result and not a hung test. DnsClient hides the transport by adding and
 * removing the two-byte length prefix on TCP, and the script builders at the end change one
 * setting each.
 */
#include "harness.hpp"

#include "core/log.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/co_spawn.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelvane::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// The kernel picks the local port during connect, so this tells which source port the server sees.
std::uint16_t local_port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Also true for a hangup or a socket error, which the recv that follows then reports. A timeout
// and a failed poll both give false.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

Listeners::Listeners(ListenerSetup setup, std::uint16_t port, bool wait_started)
    : port_{port}, runtime_{std::make_unique<Runtime>(setup.workers)} {
    // Must precede the spawn, or the "started" lines could be logged before anything captures
    // them.
    log_capture::install_once();
    upstream::DohClient doh{std::move(setup.resolvers)};
    upstream::UpstreamClient client{std::move(doh)};
    // The completion handler holds its own reference to the flag and does not touch this object.
    // It sets the flag whether the listeners returned or threw, and the exception itself is
    // dropped.
    auto ended = ended_;
    asio::co_spawn(runtime_->worker(0),
                   dns::listener::run_dns_listeners(std::move(client), {addr()}, *runtime_, setup.options),
                   [ended](std::exception_ptr) { ended->store(true); });
    if (wait_started) {
        log_capture::wait_for("UDP DNS listener started addr=" + addr());
        log_capture::wait_for("TCP DNS listener started addr=" + addr());
    }
}

Listeners::~Listeners() { runtime_->stop(); }

// Connecting a UDP socket sends nothing, so it works even when no one is listening. It fixes the
// peer for send and filters out datagrams from other addresses.
UdpClient::UdpClient(std::uint16_t port) : fd_{::socket(AF_INET, SOCK_DGRAM, 0)} {
    auto sa = loopback(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

UdpClient::~UdpClient() { ::close(fd_); }

void UdpClient::send(ByteView datagram) { (void)::send(fd_, datagram.data(), datagram.size(), 0); }

std::optional<Bytes> UdpClient::receive(std::chrono::milliseconds timeout) {
    if (!readable(fd_, timeout)) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65,507 bytes, so recv never cuts a datagram
    // short.
    Bytes buf(65'536);
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    // On a connected socket an earlier send to a closed port can surface here as an error, which
    // callers see as a timeout would look. An empty datagram is different: it returns an empty
    // value, not nullopt.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::uint16_t UdpClient::local_port() const { return local_port_of(fd_); }

TcpClient::TcpClient(std::uint16_t port) : fd_{::socket(AF_INET, SOCK_STREAM, 0)} {
    auto sa = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error{"connect failed"};
}

TcpClient::~TcpClient() { ::close(fd_); }

// MSG_NOSIGNAL turns a write to a connection the server has closed into an ignored error.
// Otherwise SIGPIPE would kill the test process.
void TcpClient::send(ByteView bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Closes just the sending half: the server sees end of input, while replies can still be read.
void TcpClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::optional<Bytes> TcpClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
        // The time left is worked out anew each round, so a server that trickles bytes can't
        // stretch the wait beyond the one deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return out;  // orderly close, or a reset after the reply
        out.insert(out.end(), buf, buf + n);
    }
}

std::optional<Bytes> TcpClient::read_message(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto read_exact = [&](std::size_t n) -> std::optional<Bytes> {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
            // Asks for no more than is still missing, so the bytes of a following message stay in
            // the socket for the next call.
            const auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    };
    const auto prefix = read_exact(2);
    if (!prefix) return std::nullopt;
    // The prefix is big-endian: 0x01 0x2c gives 1 << 8 | 44 = 300 bytes. Both reads share one
    // deadline, and a zero prefix yields an empty message at once.
    return read_exact(static_cast<std::size_t>((*prefix)[0] << 8 | (*prefix)[1]));
}

std::uint16_t TcpClient::local_port() const { return local_port_of(fd_); }

std::string name_of(DnsTransport transport) { return transport == DnsTransport::udp ? "udp" : "tcp"; }

// Exactly one of the two pointers is set here, and send and receive choose the transport by
// testing udp_.
DnsClient::DnsClient(DnsTransport transport, std::uint16_t port) {
    if (transport == DnsTransport::udp) udp_ = std::make_unique<UdpClient>(port);
    else tcp_ = std::make_unique<TcpClient>(port);
}

void DnsClient::send(ByteView message) {
    if (udp_) udp_->send(message);
    else tcp_->send(framed(message));
}

std::optional<Bytes> DnsClient::receive(std::chrono::milliseconds timeout) {
    return udp_ ? udp_->receive(timeout) : tcp_->read_message(timeout);
}

// The high byte goes first, so 300 bytes are announced as 0x01 0x2c. The message must not exceed
// 65,535 bytes, since higher bits of the size don't fit the prefix.
Bytes framed(ByteView message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size() & 0xff)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Script body_script(std::string body) {
    Script s;
    s.body = std::move(body);
    return s;
}

Script status_script(unsigned status) {
    Script s;
    s.status = status;
    return s;
}

Script delay_script(std::chrono::milliseconds delay) {
    Script s;
    s.delay_head = delay;
    return s;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zelvane::test
