// Shared pieces of the upstream tests: a captured log, one io_context that
// outlives the clients (pooled sockets must die before their context), and a
// scripted upstream.
#pragma once

#include "core/log.hpp"
#include "helpers.hpp"
#include "scripted_upstream.hpp"
#include "upstream/doh_client.hpp"
#include "upstream/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane::upstream::test {

namespace log_capture = zelvane::test::log_capture;
using log_capture::lines_with;

// Runs `ctx` until `task` is done, not until the context runs dry: idle pooled
// connections keep waits pending. A context that runs dry first fails the test.
template <typename T>
T run_task(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    ctx.restart();
    while (!out && ctx.run_one() > 0) {
    }
    if (!out) throw std::runtime_error("the io_context ran dry before the task ended");
    return std::move(*out);
}

class UpstreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture::install("trace");
        log_capture::clear();
    }

    std::shared_ptr<HttpClient> http(HttpClientOptions options = {}, ProxyConfig proxies = {}) {
        auto c = HttpClient::build(options, std::move(proxies));
        return std::move(*c);
    }

    DohClient doh(std::vector<upstream::ResolverEntry> resolvers, HttpClientOptions options = {}) {
        return DohClient{std::move(resolvers), http(options)};
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_task(ctx_, std::move(task));
    }

    ForwardResult forward(const UpstreamClient& c, const Bytes& q) { return run(c.forward(q)); }

    static std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

    asio::io_context ctx_{1};
    zelvane::test::ScriptedUpstream up_;
};

}  // namespace zelvane::upstream::test
