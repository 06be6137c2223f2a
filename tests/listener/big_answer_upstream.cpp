#include "big_answer_upstream.hpp"

#include "scripted_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <thread>

namespace zelvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

Bytes make_padded_answer(ByteView query, std::size_t size) {
    Bytes out = make_echo_answer(query);
    if (out.size() <= 12 || out[7] == 0) return out;  // no question to point at
    std::uint16_t ancount = static_cast<std::uint16_t>(out[6] << 8 | out[7]);
    while (out.size() < size) {
        // Owner: a pointer to the question name at offset 12; TXT IN, TTL 300.
        const std::size_t text = 200;
        const std::uint8_t head[] = {0xc0,
                                     0x0c,
                                     0,
                                     16,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0x01,
                                     0x2c,
                                     0,
                                     static_cast<std::uint8_t>(text + 1),
                                     static_cast<std::uint8_t>(text)};
        out.insert(out.end(), std::begin(head), std::end(head));
        out.insert(out.end(), text, 'x');
        ++ancount;
    }
    out[6] = static_cast<std::uint8_t>(ancount >> 8);
    out[7] = static_cast<std::uint8_t>(ancount & 0xff);
    return out;
}

struct BigAnswerUpstream::Impl {
    std::size_t size;
    std::atomic<std::size_t> requests{0};
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::thread thread;

    asio::awaitable<void> serve(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        const auto token = asio::as_tuple(asio::use_awaitable);
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(socket, buffer, req, token);
            if (ec) co_return;
            ++requests;
            const ByteView query{reinterpret_cast<const std::uint8_t*>(req.body().data()), req.body().size()};
            const Bytes answer = make_padded_answer(query, size);
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/dns-message");
            res.body().assign(answer.begin(), answer.end());
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(socket, res, token);
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

BigAnswerUpstream::BigAnswerUpstream(std::size_t answer_size) : impl_{std::make_unique<Impl>()} {
    impl_->size = answer_size;
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread{[this] { impl_->io.run(); }};
}

BigAnswerUpstream::~BigAnswerUpstream() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string BigAnswerUpstream::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/dns-query";
}

std::size_t BigAnswerUpstream::request_count() const { return impl_->requests.load(); }

}  // namespace zelvane::test
