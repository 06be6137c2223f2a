// The HTTP server under test on loopback, with its test service and a client
// of either protocol: one for the HTTP/1.1 and HTTP/2 server tests alike (a
// plain port takes both).
#pragma once

#include "core/runtime.hpp"
#include "h2_client.hpp"
#include "http/server.hpp"
#include "raw_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelvane::http::test_server {

// Every answer tells what the server handed over (method, target, body size,
// body status, the body's error and the host when there are any); /slow
// answers after 400 ms, /big with 4 MiB, /60k with 60,000 bytes, /allow is a
// 405 that asks to close, and /throw throws.
inline asio::awaitable<Response> echo_service(Request& req) {
    using namespace std::chrono_literals;
    const std::string_view target{req.message.target().data(), req.message.target().size()};
    if (target == "/slow") {
        asio::steady_timer t{co_await asio::this_coro::executor, 400ms};
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return make_response(bhttp::status::ok, k_text_plain, std::string_view{"slow"});
    }
    if (target == "/throw") throw std::runtime_error("handler blew up");
    if (target == "/big") co_return make_response(bhttp::status::ok, k_text_plain, std::string(4 << 20, 'b'));
    if (target == "/60k") co_return make_response(bhttp::status::ok, k_text_plain, std::string(60'000, 'k'));
    if (target == "/allow") {
        Response res = make_empty(bhttp::status::method_not_allowed);
        res.set(bhttp::field::allow, "GET,HEAD");
        res.set(bhttp::field::connection, "close");
        co_return res;
    }
    std::string text = std::string{req.message.method_string()} + " " + std::string{target} +
                       " body=" + std::to_string(req.message.body().size()) +
                       " status=" + std::to_string(static_cast<int>(req.body_status));
    if (!req.body_error.empty()) text += " error=" + req.body_error;
    if (const auto host = req.message[bhttp::field::host]; !host.empty()) text += " host=" + std::string{host};
    co_return make_response(bhttp::status::ok, k_text_plain, std::string_view{text});
}

// serve() on a loopback port with two workers, stopped by stop() or at the end.
class Server {
public:
    // `before_serving` runs on the server's thread just before serve() starts.
    explicit Server(ServerOptions options = {}, std::function<void()> before_serving = {}) {
        using tcp = asio::ip::tcp;
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        trigger_ = std::make_shared<asio::steady_timer>(runtime_.worker(0), asio::steady_timer::time_point::max());
        auto wait = [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
            co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
        };
        if (before_serving) asio::post(runtime_.main_context(), std::move(before_serving));
        asio::co_spawn(runtime_.main_context(), serve(acceptor_, runtime_, echo_service, wait(trigger_), options),
                       [this](std::exception_ptr, Result<void> r) {
                           ok_ = r.has_value();
                           done_ = true;
                       });
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { runtime_.main_context().run(); });
    }
    ~Server() {
        stop();
        thread_.join();
        runtime_.stop();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string{path};
    }
    // The graceful stop, as a signal would start it.
    void stop() {
        asio::post(runtime_.worker(0), [t = trigger_] { t->cancel(); });
    }
    // serve() has returned, and whether it returned success.
    bool done() const { return done_; }
    bool ok() const { return ok_; }

private:
    Runtime runtime_{2};
    asio::ip::tcp::acceptor acceptor_{runtime_.main_context()};
    std::shared_ptr<asio::steady_timer> trigger_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<bool> ok_{false};
};

enum class Protocol { Http1, Http2 };
inline void PrintTo(Protocol p, std::ostream* os) { *os << (p == Protocol::Http2 ? "HTTP/2" : "HTTP/1.1"); }
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 0;
    std::string body;
    std::optional<std::uint32_t> reset;  // HTTP/2: the stream was reset, with this code
};

// One connection of either protocol, with requests numbered in the order
// they are asked.
class Client {
public:
    Client(Protocol protocol, std::uint16_t port) {
        if (protocol == Protocol::Http2) {
            h2_ = std::make_unique<test::H2Client>(port);
        } else {
            h1_ = std::make_unique<test::RawClient>(port);
        }
    }

    bool connected() const { return h2_ ? h2_->connected() : h1_->connected(); }

    // Sends a request (over HTTP/1.1 behind those before it, over HTTP/2 on
    // a stream of its own); its number for answer().
    int ask(std::string_view method, std::string_view path, std::string_view body = {}, const Fields& fields = {}) {
        const int n = asked_++;
        if (h2_) {
            h2_->request(stream(n), method, path, body, fields);
            return n;
        }
        std::string head = std::string{method} + " " + std::string{path} + " HTTP/1.1\r\nHost: localhost\r\n";
        bool has_length = false;
        for (const auto& [name, value] : fields) {
            head += name + ": " + value + "\r\n";
            has_length = has_length || name == "content-length";
        }
        if (!body.empty() && !has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        h1_->send(head + "\r\n" + std::string{body});
        return n;
    }
    // A request whose body, announced by `fields`, never comes.
    int ask_head_only(std::string_view method, std::string_view path, const Fields& fields) {
        const int n = asked_++;
        if (h2_) {
            h2_->send(test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream(n),
                                     test::request_block(method, path, fields)));
            return n;
        }
        std::string head = std::string{method} + " " + std::string{path} + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
        h1_->send(head + "\r\n");
        return n;
    }

    // The answer to request `n`; nullopt when the connection ends (or
    // `timeout` passes) first. HTTP/1.1 answers are read in order.
    std::optional<Answer> answer(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (h2_) {
            const auto a = h2_->answer(stream(n), timeout);
            if (!a) return std::nullopt;
            const std::string status = a->field(":status");
            return Answer{.status = status.empty() ? 0 : std::stoi(status), .body = a->body, .reset = a->reset};
        }
        while (read_ <= n) {
            const auto r = h1_->read_response(false, timeout);
            if (!r) return std::nullopt;
            last_said_close_ = r->field("connection") == "close";
            h1_answers_[read_++] = Answer{.status = r->status, .body = r->body, .reset = std::nullopt};
        }
        const auto it = h1_answers_.find(n);
        if (it == h1_answers_.end()) return std::nullopt;
        return it->second;
    }

    // Lets the server send as fast as it likes: HTTP/2's windows opened wide
    // (HTTP/1.1 has none).
    void open_windows() {
        if (!h2_) return;
        h2_->send(test::h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::u32(0x7fff0000)) +
                  test::h2_frame(NGHTTP2_SETTINGS, 0, 0, std::string{"\x00\x04", 2} + test::u32(0x7fffffff)));
    }

    // The server said no request after these would be served: HTTP/1.1's
    // "Connection: close" on the last answer read, HTTP/2's GOAWAY.
    bool told_last() const { return h2_ ? h2_->goaway().has_value() : last_said_close_; }
    // HTTP/2: the GOAWAY's code.
    std::optional<std::uint32_t> goaway_code() const {
        if (!h2_ || !h2_->goaway()) return std::nullopt;
        return h2_->goaway()->error_code();
    }

    // Reads what comes until the server closes; false if `timeout` passes.
    bool ends_within(std::chrono::milliseconds timeout) {
        return h2_ ? h2_->closed_within(timeout) : h1_->ends_within(timeout);
    }

private:
    static std::int32_t stream(int n) { return 1 + 2 * n; }

    std::unique_ptr<test::RawClient> h1_;
    std::unique_ptr<test::H2Client> h2_;
    int asked_ = 0;
    int read_ = 0;
    std::map<int, Answer> h1_answers_;
    bool last_said_close_ = false;
};

// The server is alive for others: a new connection of each protocol is served.
inline void expect_serves(const Server& server, const std::string& after) {
    for (const Protocol p : {Protocol::Http1, Protocol::Http2}) {
        Client c{p, server.port()};
        const auto a = c.answer(c.ask("GET", "/alive"));
        ASSERT_TRUE(a) << after;
        EXPECT_EQ(a->status, 200) << after;
        EXPECT_EQ(a->body, "GET /alive body=0 status=0 host=localhost") << after;
    }
}

}  // namespace zelvane::http::test_server
