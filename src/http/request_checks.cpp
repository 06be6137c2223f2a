#include "http/request_checks.hpp"

#include "http/request_reader.hpp"

#include <boost/beast/core/string.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvane::http {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using detail::is_parse_error;

// RFC 9112 section 6.1 and 6.3. Only chunked is implemented, so the coding
// list (all Transfer-Encoding fields in order) must be exactly "chunked".
// Chunked absent, not last or repeated leaves the body's length unknown:
// 400. Other codings before it: 501. Beside Content-Length, or in HTTP/1.0,
// the framing is ambiguous: 400. Each answer closes the connection, so
// nothing the client meant as body is read as a request.
std::optional<bhttp::status> check_transfer_encoding(const RequestMessage::header_type& head) {
    const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return std::nullopt;
    if (head.version() < 11 || head.count(bhttp::field::content_length) != 0) return bhttp::status::bad_request;
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool chunked_last = false;
    for (auto it = first; it != last; ++it) {
        std::string_view list{it->value().data(), it->value().size()};
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            ++codings;
            chunked_last = beast::iequals(coding, "chunked");
            if (chunked_last) ++chunked;
        }
    }
    if (!chunked_last || chunked != 1) return bhttp::status::bad_request;
    if (codings != 1) return bhttp::status::not_implemented;
    return std::nullopt;
}

}  // namespace

std::optional<bhttp::status> head_error_answer(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
    if (is_parse_error(ec)) return bhttp::status::bad_request;
    return std::nullopt;
}

std::optional<bhttp::status> check_head(const RequestMessage::header_type& head, const ServerOptions& options) {
    std::size_t fields = 0;
    for (auto it = head.begin(); it != head.end() && fields <= options.max_fields; ++it) ++fields;
    if (fields > options.max_fields) return bhttp::status::request_header_fields_too_large;
    if (head.target().size() > options.target_limit) return bhttp::status::uri_too_long;
    return check_transfer_encoding(head);
}

}  // namespace zelvane::http
