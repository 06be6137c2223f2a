#include "log.hpp"
#include "runtime.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

std::mutex g_mu;
std::string g_log;

void capture(std::string_view line) {
    std::lock_guard lock{g_mu};
    g_log.append(line);
}

TEST(Runtime, AWorkerLogsAnEscapedExceptionAndKeepsRunning) {
    log::install(log::Filter::parse("error"), false, capture);
    Runtime runtime{1};
    asio::post(runtime.worker(0), [] { throw std::runtime_error("handler blew up"); });
    asio::post(runtime.worker(0), [] { throw 42; });
    std::promise<void> ran;
    asio::post(runtime.worker(0), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    runtime.stop();

    std::lock_guard lock{g_mu};
    EXPECT_NE(g_log.find("ERROR zelvane: uncaught exception in worker error=handler blew up"), std::string::npos)
        << g_log;
    EXPECT_NE(g_log.find("uncaught exception in worker error=unknown"), std::string::npos) << g_log;
}

}  // namespace
}  // namespace zelvane
