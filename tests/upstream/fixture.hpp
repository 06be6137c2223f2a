// Shared pieces of the upstream tests: a captured log, one io_context that
// outlives the clients (pooled sockets must die before their context), and a
// scripted upstream.
#pragma once

#include "log.hpp"
#include "scripted_upstream.hpp"
#include "upstream/doh_client.hpp"
#include "upstream/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::upstream::test {

inline std::mutex g_log_mutex;
inline std::vector<std::string> g_log_lines;

inline void capture(std::string_view line) {
    std::lock_guard lock{g_log_mutex};
    g_log_lines.emplace_back(line);
}

// Lines containing every one of `parts`.
inline std::vector<std::string> log_lines_with(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock{g_log_mutex};
    std::vector<std::string> out;
    for (const auto& l : g_log_lines) {
        bool all = true;
        for (auto p : parts) all = all && l.find(p) != std::string::npos;
        if (all) out.push_back(l);
    }
    return out;
}

class UpstreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::install(log::Filter::parse("trace"), /*color=*/false, capture);
        std::lock_guard lock{g_log_mutex};
        g_log_lines.clear();
    }

    std::shared_ptr<HttpClient> http(HttpClientOptions options = {}, ProxyConfig proxies = {}) {
        options.pool_shards = 1;
        auto c = HttpClient::build(options, std::move(proxies));
        return std::move(*c);
    }

    DohClient doh(std::vector<config::ResolverEntry> resolvers, HttpClientOptions options = {}) {
        return DohClient{std::move(resolvers), http(options)};
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(v));
        });
        // Until the task is done, not until the context runs dry: idle pooled
        // connections keep waits pending.
        ctx_.restart();
        while (!out) ctx_.run_one();
        return std::move(*out);
    }

    ForwardResult forward(const UpstreamClient& c, const Bytes& q) { return run(c.forward(q)); }

    static std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

    asio::io_context ctx_{1};
    testing::ScriptedUpstream up_;
};

}  // namespace zelvane::upstream::test
