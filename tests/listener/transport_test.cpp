// The cases that are the same for the UDP and the TCP listener, run on each.
#include "harness.hpp"

#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelvane::test {
namespace {

std::uint16_t id_of(ByteView m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

class BothListeners : public ::testing::TestWithParam<DnsTransport> {
protected:
    void SetUp() override {
        log_capture::install_once();
        log_capture::clear();
    }
    ScriptedUpstream upstream_;
};

// Slow (about 1 s): one upstream answer is held back on purpose.
TEST_P(BothListeners, SlowUpstreamForOneClientDoesNotDelayAnother) {
    upstream_.set("/slow", delay_script(1000ms));
    // Round robin: the first query goes to the slow resolver, the second to the fast one.
    Listeners listeners{{.resolvers = {{"slow", upstream_.url("/slow")}, {"fast", upstream_.url("/fast")}}},
                        free_port()};
    DnsClient first{GetParam(), listeners.port()};
    DnsClient second{GetParam(), listeners.port()};
    first.send(make_query(1, "slow.example"));
    for (int i = 0; i < 400 && upstream_.request_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    second.send(make_query(2, "fast.example"));
    auto fast = second.receive(500ms);
    ASSERT_TRUE(fast) << "the second client waited behind the first";
    EXPECT_EQ(*fast, make_echo_answer(make_query(2, "fast.example")));
    auto slow = first.receive(3s);
    ASSERT_TRUE(slow);
    EXPECT_EQ(id_of(*slow), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, BothListeners, ::testing::Values(DnsTransport::udp, DnsTransport::tcp),
                         [](const ::testing::TestParamInfo<DnsTransport>& p) { return name_of(p.param); });

}  // namespace
}  // namespace zelvane::test
