// Notifications to the service manager's socket, against a socket of our own.
#include "core/notify.hpp"

#include "../support/notify_receiver.hpp"

#include <gtest/gtest.h>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

TEST(Notify, OneDatagramToAPathOrAnAbstractName) {
    for (const auto kind : {NotifyReceiver::Kind::path, NotifyReceiver::Kind::abstract}) {
        NotifyReceiver receiver{kind};
        ASSERT_TRUE(receiver.bound()) << receiver.name();
        ASSERT_TRUE(notify::send_to(receiver.name(), "READY=1")) << receiver.name();
        EXPECT_EQ(receiver.receive(1s), "READY=1");
        // A second receive that does not wait finds nothing, which shows that the message went out
        // as exactly one datagram.
        EXPECT_EQ(receiver.receive(0ms), std::nullopt);
    }
}

TEST(Notify, NoSocketMeansNothingAndBadAddressesAreErrors) {
    // A missing or empty socket name counts as success, so a process started without a service
    // manager needs no special case.
    EXPECT_TRUE(notify::send_to(std::nullopt, "READY=1"));
    EXPECT_TRUE(notify::send_to("", "READY=1"));

    struct Case {
        std::string name;
        std::string error;
    };
    // On Linux a socket path field holds 108 bytes including the final NUL. A slash plus 107
    // letters fills all 108 and is refused as too long; with 106 letters it fits and gets as far
    // as the system's own error. An absent path and an abstract name without a listener fail
    // differently: error 2 against error 111.
    const Case cases[] = {
        {"relative/socket", "unsupported notification socket address"},
        {"vsock:2:1234", "unsupported notification socket address"},
        {"/" + std::string(107, 'a'), "notification socket address too long"},
        {"/nonexistent/notify", "No such file or directory (os error 2)"},
        {"@zelvane-notify-nobody-listens", "Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        const auto sent = notify::send_to(c.name, "READY=1");
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().message(), c.error) << c.name;
    }
    // The longest path that fits.
    EXPECT_EQ(notify::send_to("/" + std::string(106, 'a'), "READY=1").error().message(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelvane::test
