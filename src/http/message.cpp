/*
 * Builds the HTTP/1.1 responses handlers return, leaving date and length to the server core.
 */
#include "http/message.hpp"

namespace zelvane::http {

Response make_response(bhttp::status status, std::string_view content_type, Bytes body) {
    Response res{status, 11};
    res.set(bhttp::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

Response make_response(bhttp::status status, std::string_view content_type, std::string_view body) {
    // The Bytes argument selects the moving overload, not this one again.
    return make_response(status, content_type, Bytes(body.begin(), body.end()));
}

Response make_empty(bhttp::status status) { return Response{status, 11}; }

}  // namespace zelvane::http
