// The request and response types that the server core, the router and the
// handlers pass between them.
#pragma once

#include "bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelvane::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Message = bhttp::request<bhttp::vector_body<std::uint8_t>>;
// A vector body lets an upstream answer move into the response unchanged.
using Response = bhttp::response<bhttp::vector_body<std::uint8_t>>;

// How reading the body went. The server reads it before routing, so that a
// handler that needs the body sees the outcome and picks its own answer.
enum class BodyStatus { Complete, TooLarge, Failed };

struct Request {
    Message message;
    BodyStatus body_status = BodyStatus::Complete;
    std::string body_error;  // the read error text when Failed
    // Per-request state put in by a layer in front of the router; handlers
    // take it with std::any_cast.
    std::any extension;
};

// A service: anything that turns a request into a response. The router is
// one; a layer wraps one.
using Service = std::function<asio::awaitable<Response>(Request&)>;

// A response with the given status, content type and body (a text body is
// copied once; pass Bytes to move).
Response make_response(bhttp::status status, std::string_view content_type, std::string_view body);
Response make_response(bhttp::status status, std::string_view content_type, Bytes body);
Response make_empty(bhttp::status status);

inline constexpr std::string_view k_text_plain = "text/plain; charset=utf-8";

}  // namespace zelvane::http
