#include "core/runtime.hpp"
#include "core/log.hpp"
#include "helpers.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

namespace log_capture = test::log_capture;

TEST(Runtime, AWorkerLogsAnEscapedExceptionAndKeepsRunning) {
    log_capture::install("error");
    Runtime runtime{1};
    asio::post(runtime.worker(0), [] { throw std::runtime_error("handler blew up"); });
    asio::post(runtime.worker(0), [] { throw 42; });
    std::promise<void> ran;
    asio::post(runtime.worker(0), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    runtime.stop();

    const std::string text = log_capture::text();
    EXPECT_NE(text.find("ERROR zelvane: uncaught exception in worker error=handler blew up"), std::string::npos)
        << text;
    EXPECT_NE(text.find("uncaught exception in worker error=unknown"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelvane
