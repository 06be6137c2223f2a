/*
 * Checks how a Router picks a handler by path and method, and what it answers when none fits.
 * Handlers made by answering() return a fixed text, so an answer's body shows which of them ran.
 * Each request is built in memory and run to its end on its own io_context, without a socket or
 * server.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace zelvane::http {
namespace {

// Captures the view, not the characters, so the text must outlive the handler; the callers pass
// string literals.
Handler answering(std::string_view body) {
    return [body](Request&) -> asio::awaitable<Response> {
        co_return make_response(bhttp::status::ok, k_text_plain, body);
    };
}

Response route(const Router& router, bhttp::verb method, std::string_view target) {
    asio::io_context io;
    Request req;
    req.message.method(method);
    req.message.target(target);
    // The coroutine makes progress only inside io.run(), which returns once no work is left.
    // Calling get() first would block forever. get() also rethrows what the handler threw.
    auto fut = asio::co_spawn(io, router(req), asio::use_future);
    io.run();
    return fut.get();
}

std::string body_of(const Response& res) { return {res.body().begin(), res.body().end()}; }

TEST(Router, MatchesExactPathsAndListsAllowedMethodsInOrder) {
    Router router;
    // POST is added before GET so that the expected "POST,GET,HEAD" shows registration order, not
    // alphabetical order.
    router.add("/dns-query", bhttp::verb::post, answering("post"))
        .add("/dns-query", bhttp::verb::get, answering("get"));
    router.add("/health", bhttp::verb::get, answering("ok"));

    const struct {
        bhttp::verb method;
        std::string_view target;
        bhttp::status status;
        std::string_view body;
        std::string_view allow;
    } cases[] = {
        {bhttp::verb::get, "/health", bhttp::status::ok, "ok", ""},
        {bhttp::verb::get, "/health?x=1", bhttp::status::ok, "ok", ""},
        {bhttp::verb::head, "/health", bhttp::status::ok, "ok", ""},  // the server drops the body
        {bhttp::verb::post, "/dns-query", bhttp::status::ok, "post", ""},
        {bhttp::verb::head, "/dns-query?dns=x", bhttp::status::ok, "get", ""},
        {bhttp::verb::post, "/health", bhttp::status::method_not_allowed, "", "GET,HEAD"},
        {bhttp::verb::put, "/dns-query", bhttp::status::method_not_allowed, "", "POST,GET,HEAD"},
        {bhttp::verb::delete_, "/dns-query", bhttp::status::method_not_allowed, "", "POST,GET,HEAD"},
        {bhttp::verb::get, "/", bhttp::status::not_found, "", ""},
        {bhttp::verb::get, "/dns-query/", bhttp::status::not_found, "", ""},
        {bhttp::verb::get, "/Health", bhttp::status::not_found, "", ""},
        {bhttp::verb::get, "/health/x", bhttp::status::not_found, "", ""},
    };
    for (const auto& c : cases) {
        const Response res = route(router, c.method, c.target);
        EXPECT_EQ(res.result(), c.status) << c.target;
        EXPECT_EQ(body_of(res), c.body) << c.target;
        // An absent field reads as an empty string, so "" matches answers without an Allow field.
        EXPECT_EQ(res[bhttp::field::allow], c.allow) << c.target;
    }
}

TEST(Router, UnknownMethodIsNotAllowed) {
    Router router;
    router.add("/health", bhttp::verb::get, answering("ok"));
    asio::io_context io;
    Request req;
    // "BREW" has no verb value that could be passed to route(), so its steps are repeated here.
    req.message.method_string("BREW");
    req.message.target("/health");
    auto fut = asio::co_spawn(io, router(req), asio::use_future);
    io.run();
    const Response res = fut.get();
    EXPECT_EQ(res.result(), bhttp::status::method_not_allowed);
    EXPECT_EQ(res[bhttp::field::allow], "GET,HEAD");
}

}  // namespace
}  // namespace zelvane::http
