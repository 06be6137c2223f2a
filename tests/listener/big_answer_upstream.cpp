/*
 * Runs a small HTTP server on a loopback port that answers each request with a DNS message padded
 * to a chosen size. One background thread runs the io_context, on which an accept coroutine starts
 * a further coroutine per connection. The constructor queues the accept loop before it starts that
 * thread, and the destructor stops the context before joining it. The request counter is shared
 * with the caller's thread and is therefore atomic.
 */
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

struct BigAnswerUpstream::Impl {
    std::size_t size;
    std::atomic<std::size_t> requests{0};
    asio::io_context io{1};
    // Port 0 lets the system pick a free port. The acceptor is bound and listening once
    // constructed, so url() is valid and clients can connect even before the thread runs. It needs
    // io, which must stay declared above it.
    tcp::acceptor acceptor{io, tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::thread thread;

    // The socket is taken by value so that the coroutine owns it and closes it on return. The
    // buffer lives outside the loop because a read may pull in the start of the next request,
    // which the following round needs.
    asio::awaitable<void> serve(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        // With as_tuple errors come back as values, so a client that closes its connection ends
        // the coroutine quietly instead of throwing.
        const auto token = asio::as_tuple(asio::use_awaitable);
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(socket, buffer, req, token);
            if (ec) co_return;
            // Counted before the reply is written, so a client that has its answer will find it in
            // request_count().
            ++requests;
            const ByteView query{reinterpret_cast<const std::uint8_t*>(req.body().data()), req.body().size()};
            const Bytes answer = make_padded_answer(query, size);
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/dns-message");
            res.body().assign(answer.begin(), answer.end());
            res.keep_alive(req.keep_alive());
            // Sets Content-Length from the body, so it must come after the body is assigned.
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
    // run() returns at once when there is no work, so the accept loop must be queued first. The
    // size is set earlier still, before another thread can read it.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread{[this] { impl_->io.run(); }};
}

BigAnswerUpstream::~BigAnswerUpstream() {
    // The accept loop always has a pending accept, so run() would not end by itself and join()
    // would hang without this stop.
    impl_->io.stop();
    impl_->thread.join();
}

std::string BigAnswerUpstream::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/dns-query";
}

std::size_t BigAnswerUpstream::request_count() const { return impl_->requests.load(); }

}  // namespace zelvane::test
