// run_dns_listeners as a whole: start-up lines, and one listener failing to
// bind while the other serves.
#include "harness.hpp"

#include "scripted_upstream.hpp"

#include "upstream/doh_client.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvane::test {
namespace {

// Holds 127.0.0.1:port with a socket of the given type (listening for TCP).
class PortHolder {
public:
    // UDP and TCP ports are separate, so holding one leaves the same number free for the other.
    // The failure is recorded with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
    // constructor.
    PortHolder(int type, std::uint16_t port) : fd_{::socket(AF_INET, type, 0)} {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "holder bind";
        if (type == SOCK_STREAM) ::listen(fd_, 1);
    }
    ~PortHolder() { ::close(fd_); }

private:
    int fd_;
};

class DnsListeners : public ::testing::Test {
protected:
    // Lines left by an earlier test could otherwise satisfy a wait at once.
    void SetUp() override {
        log_capture::install_once();
        log_capture::clear();
    }
    ScriptedUpstream upstream_;
};

// One listener's port is taken (for its transport only): it logs the bind
// failure and ends while the other transport starts and answers.
struct BindFailureCase {
    // The enum values choose the sockets to hold and to query; the upper-case names below are the
    // spelling used in the log.
    DnsTransport failing;
    DnsTransport serving;
    std::string failure;  // the error line of the failing listener
    std::string serving_name;
    std::string failing_name;
};
// gtest finds this by argument type and uses it to describe the parameter; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const BindFailureCase& c, std::ostream* os) { *os << c.failing_name << " port taken"; }

class DnsListenersBindFailure : public DnsListeners, public ::testing::WithParamInterface<BindFailureCase> {};

TEST_P(DnsListenersBindFailure, LeavesTheOtherTransportServing) {
    const auto& c = GetParam();
    const auto port = free_port();
    // Taken before the listeners start and released after they are gone, so the port stays
    // occupied for their whole life.
    PortHolder holder{c.failing == DnsTransport::udp ? SOCK_DGRAM : SOCK_STREAM, port};
    // The last argument turns off the wait for both start lines, as one of them never appears
    // here.
    Listeners listeners{{.resolvers = {{"local", upstream_.url()}}}, port, false};
    const std::string addr = listeners.addr();
    // 98 is the Linux number for an address in use. The newline in the pattern makes sure that
    // nothing follows it.
    EXPECT_TRUE(log_capture::wait_for("ERROR zelvane::dns::listener: " + c.failure +
                                      ": Address already in use (os error 98)\n"));
    EXPECT_TRUE(log_capture::wait_for(" INFO zelvane::dns::listener: " + c.serving_name +
                                      " DNS listener started addr=" + addr + "\n"));
    // Polls for up to a second (200 times 5 ms). The call is expected to return even though one
    // listener still serves, and the query below is sent after that, so it shows that the survivor
    // does not need the call to be running.
    for (int i = 0; i < 200 && !listeners.ended(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(listeners.ended());

    const Bytes query = make_query(9, name_of(c.serving) + ".example");
    DnsClient client{c.serving, port};
    client.send(query);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, make_echo_answer(query));
    // Checked last, when the other transport has already answered, so a late start of the failing
    // one has had time to show.
    EXPECT_EQ(log_capture::text().find(c.failing_name + " DNS listener started"), std::string::npos);
}

// The suffix names the transport that fails, so the "udp" case queries over TCP.
INSTANTIATE_TEST_SUITE_P(
    Transports, DnsListenersBindFailure,
    ::testing::Values(BindFailureCase{DnsTransport::udp, DnsTransport::tcp,
                                      "UDP listener failed error=failed to bind UDP socket", "TCP", "UDP"},
                      BindFailureCase{DnsTransport::tcp, DnsTransport::udp,
                                      "TCP listener failed error=failed to bind TCP listener", "UDP", "TCP"}),
    [](const ::testing::TestParamInfo<BindFailureCase>& p) { return name_of(p.param.failing); });

TEST_F(DnsListeners, UnresolvableHostFailsBothWithTheLookupText) {
    log_capture::install_once();
    // The listen text goes to both binds; a name that cannot resolve fails each.
    Runtime runtime{1};
    upstream::UpstreamClient client{upstream::DohClient{{{"local", upstream_.url()}}}};
    std::atomic<bool> ended{false};
    asio::co_spawn(runtime.worker(0), dns::listener::run_dns_listeners(client, {"no-such-host.invalid:53"}, runtime),
                   [&](std::exception_ptr) { ended = true; });
    EXPECT_TRUE(log_capture::wait_for(
        "ERROR zelvane::dns::listener: UDP listener failed error=failed to bind UDP socket: failed to lookup "
        "address information: ",
        10s));
    EXPECT_TRUE(log_capture::wait_for(
        "ERROR zelvane::dns::listener: TCP listener failed error=failed to bind TCP listener: failed to lookup "
        "address information: ",
        10s));
    // The listeners' task ends on its worker once the first failure is in,
    // which may be a moment after the second one was logged.
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended);
    runtime.stop();
}

}  // namespace
}  // namespace zelvane::test
