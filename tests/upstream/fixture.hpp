// Shared pieces of the upstream tests: a captured log, one io_context that
// outlives the clients (pooled sockets must die before their context), and a
// scripted upstream.
#pragma once

#include "core/log.hpp"
#include "helpers.hpp"
#include "http_client/http_client.hpp"
#include "run_task.hpp"
#include "scripted_upstream.hpp"
#include "upstream/doh_client.hpp"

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

using namespace zelvane::http_client;

namespace log_capture = zelvane::test::log_capture;
using log_capture::lines_with;

using zelvane::test::run_task;

// Gives a test a log capture that is reset in SetUp, a scripted upstream, and builders that put a
// DoH client on a freshly built HTTP client. Coroutines go through run, which drives them on the
// shared ctx_ and returns their result, so a test body reads as plain sequential code. Each call
// to http or doh builds a new client, so two clients made by one test share no HttpClient.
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

    // Returns with the finished result, so c and q need to live no longer than this call.
    ForwardResult forward(const UpstreamClient& c, const Bytes& q) { return run(c.forward(q)); }

    static std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

    asio::io_context ctx_{1};
    zelvane::test::ScriptedUpstream up_;
};

}  // namespace zelvane::upstream::test
