// The harness itself: a service whose port was taken before it could bind it
// is started again on new ports.
#include "service_process.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

namespace zelvane::test {
namespace {

// A socket of the test's own on 127.0.0.1:`port`.
int hold(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    // A failed bind is recorded without stopping the test, and the descriptor is returned either
    // way for the caller to close.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) ::listen(fd, 1);
    return fd;
}

TEST(ServiceProcess, AListenerWhosePortIsTakenStartsAgainOnNewPorts) {
    ScriptedUpstream up;
    // Each value exercises a different path in bind_failed(): dns_udp the readiness status, doh
    // the child's exit with its error output, metrics the log read after readiness.
    enum class Taken { dns_udp, doh, metrics };
    const struct {
        const char* what;
        Taken taken;
    } cases[] = {{"the DNS port's UDP half", Taken::dns_udp},
                 {"the DoH port", Taken::doh},
                 {"the metrics port", Taken::metrics}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One entry per call of the configuration lambda, so index 0 is the refused start and
        // index 1 the retry.
        std::vector<std::uint16_t> dns_ports, http_ports, metrics_ports;
        std::vector<int> held;
        // Passing a callable picks the retrying constructor, which runs the lambda again for each
        // start.
        ServiceProcess service{[&] {
            dns_ports.push_back(free_port());
            http_ports.push_back(free_port());
            metrics_ports.push_back(free_port());
            // Taken on the first start only, as another program would take it.
            if (dns_ports.size() == 1) {
                switch (c.taken) {
                    case Taken::dns_udp: held.push_back(hold(SOCK_DGRAM, dns_ports[0])); break;
                    case Taken::doh: held.push_back(hold(SOCK_STREAM, http_ports[0])); break;
                    case Taken::metrics: held.push_back(hold(SOCK_STREAM, metrics_ports[0])); break;
                }
            }
            // The "[metrics]" text matters to the harness too: logged_bind_failure() skips a
            // listener whose section is not in the configuration.
            return make_config("127.0.0.1:" + std::to_string(http_ports.back()),
                               "127.0.0.1:" + std::to_string(dns_ports.back()), {{"u", up.url()}}) +
                   "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_ports.back()) + "\"\n";
        }};
        // A size of 1 would mean the refusal went unnoticed, 3 or more that the second start was
        // refused as well.
        ASSERT_EQ(dns_ports.size(), 2u) << service.output() << service.errors();
        EXPECT_EQ(service.http_port(), http_ports[1]) << service.output();
        EXPECT_TRUE(service.wait_for("metrics listener started addr=127.0.0.1:" + std::to_string(metrics_ports[1])))
            << service.output();
        const Bytes q = make_query(9, "again.example");
        EXPECT_EQ(udp_query(dns_ports[1], q), make_echo_answer(q)) << service.output();
        // Held until here, so the first port stays taken throughout the retry.
        for (const int fd : held) ::close(fd);
    }
}

}  // namespace
}  // namespace zelvane::test
