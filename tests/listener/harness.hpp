// The listeners on loopback for tests: a runtime, the upstream client aimed
// at resolver URLs, the log captured, and blocking clients (raw sockets and
// real tools) to talk to them.
#pragma once

#include "core/bytes.hpp"
#include "core/runtime.hpp"
#include "helpers.hpp"
#include "listener/listener.hpp"
#include "scripted_upstream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::test {

using namespace std::chrono_literals;

struct ListenerSetup {
    std::vector<upstream::ResolverEntry> resolvers;
    dns::listener::ListenerOptions options{};
    std::size_t workers = 2;
};

class Listeners {
public:
    // Starts run_dns_listeners on 127.0.0.1:port and waits for both
    // "listener started" lines (or, when `expect_start` is false, for none).
    Listeners(ListenerSetup setup, std::uint16_t port, bool wait_started = true);
    ~Listeners();

    std::uint16_t port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // run_dns_listeners has returned.
    bool ended() const { return ended_->load(); }

private:
    std::uint16_t port_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Runtime> runtime_;
};

// A connected UDP client socket on loopback (blocking, with a receive timeout).
class UdpClient {
public:
    explicit UdpClient(std::uint16_t port);
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void send(ByteView datagram);
    // nullopt on timeout.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = 3s);
    std::uint16_t local_port() const;

private:
    int fd_ = -1;
};

// A TCP client on loopback (blocking).
class TcpClient {
public:
    explicit TcpClient(std::uint16_t port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void send(ByteView bytes);
    void shutdown_send();
    // Everything until the server closes (or `timeout` passes: nullopt).
    std::optional<Bytes> read_to_end(std::chrono::milliseconds timeout = 3s);
    // One length-prefixed message, without its prefix (nullopt on timeout or close).
    std::optional<Bytes> read_message(std::chrono::milliseconds timeout = 3s);
    std::uint16_t local_port() const;

private:
    int fd_ = -1;
};

// The cases that are the same on both transports run once for each.
enum class DnsTransport { udp, tcp };
// "udp" or "tcp", for parameterised test names.
std::string name_of(DnsTransport transport);
inline void PrintTo(DnsTransport transport, std::ostream* os) { *os << name_of(transport); }

// A query client for either transport: on TCP each message goes out framed
// and one framed message is read back.
class DnsClient {
public:
    DnsClient(DnsTransport transport, std::uint16_t port);

    void send(ByteView message);
    // nullopt on timeout (or, on TCP, close).
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = 3s);

private:
    std::unique_ptr<UdpClient> udp_;
    std::unique_ptr<TcpClient> tcp_;
};

// Scripts for the scripted upstream (named, so no field is left unset).
Script body_script(std::string body);
Script status_script(unsigned status);
Script delay_script(std::chrono::milliseconds delay);

// The query framed for TCP.
Bytes framed(ByteView message);

// Output of a shell command (stdout and stderr).

Bytes to_bytes(std::string_view text);

}  // namespace zelvane::test
