// Readiness and stop notifications of the real binary, received on a socket of
// the test's own in place of the service manager's.
#include "../http/raw_client.hpp"
#include "notify_receiver.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

// Slow (about 2 s per address kind): the upstream holds an answer so that the
// drain is under way when STOPPING=1 is checked.
TEST(Readiness, ReadyOnceTheHttpPortAcceptsStoppingWhenTheDrainBegins) {
    for (const auto kind : {NotifyReceiver::Kind::path, NotifyReceiver::Kind::abstract}) {
        NotifyReceiver manager{kind};
        ASSERT_TRUE(manager.bound()) << manager.name();
        ScriptedUpstream up;
        Script slow;
        slow.delay_head = 1500ms;
        up.set("/slow", slow);
        const std::uint16_t port = free_port();
        ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
        ServiceProcess service{
            make_config("127.0.0.1:" + std::to_string(port), "127.0.0.1:0", {{"slow", up.url("/slow")}})};
        ::unsetenv("NOTIFY_SOCKET");

        ASSERT_EQ(manager.receive(10s), "READY=1") << service.output();
        // Ready means the port takes connections now, not a moment later.
        RawClient busy{port};
        ASSERT_TRUE(busy.connected());
        EXPECT_TRUE(service.wait_for(" INFO zelvane: listening addr=127.0.0.1:" + std::to_string(port)));
        EXPECT_EQ(manager.receive(0ms), std::nullopt);

        const Bytes query = make_query(7, "held.example");
        ASSERT_TRUE(busy.send(post_request(query)));
        for (int i = 0; i < 400 && up.request_count() < 1; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(up.request_count(), 1u);

        service.signal(SIGTERM);
        EXPECT_EQ(manager.receive(5s), "STOPPING=1");
        // Sent as the drain starts: the held answer is still on its way.
        EXPECT_TRUE(service.running());
        EXPECT_TRUE(service.wait_for(" INFO zelvane: received SIGTERM, shutting down"));
        auto answer = busy.read_response(false, 5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);

        EXPECT_EQ(service.wait_exit(5s), 0);
        EXPECT_EQ(manager.receive(0ms), std::nullopt);
    }
}

}  // namespace
}  // namespace zelvane::test
