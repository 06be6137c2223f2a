// The request and response types that the server core, the router and the
// handlers pass between them.
#pragma once

#include "core/bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A request body: a byte vector, as Beast's vector_body, except that an
// announced Content-Length reserves at most 64 KiB (room for any DNS message)
// and the rest grows as bytes arrive, so a head alone cannot make the server
// hold the whole body limit.
struct RequestBody {
    using value_type = std::vector<std::uint8_t>;
    static constexpr std::uint64_t k_reserve_limit = 65'536;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(bhttp::header<is_request, Fields>&, value_type& body) : body_{body} {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, k_reserve_limit)));
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t n = asio::buffer_size(buffers);
            const std::size_t old = body_.size();
            body_.resize(old + n);
            ec = {};
            return asio::buffer_copy(asio::buffer(body_.data() + old, n), buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// The request as Beast parsed it: line, fields and body.
using RequestMessage = bhttp::request<RequestBody>;
// A vector body lets an upstream answer move into the response unchanged.
using Response = bhttp::response<bhttp::vector_body<std::uint8_t>>;

// How reading the body went. The server reads it before routing, so that a
// handler that needs the body sees the outcome and picks its own answer.
enum class BodyStatus { Complete, TooLarge, Failed };

// What a handler receives: the parsed request and how reading its body went.
struct Request {
    RequestMessage message;
    BodyStatus body_status = BodyStatus::Complete;
    std::string body_error;  // the read error text when Failed
    // The client's address (unspecified when the socket could not tell).
    asio::ip::tcp::endpoint peer;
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
