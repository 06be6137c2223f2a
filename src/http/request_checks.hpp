// The checks of a request head that need no connection.
#pragma once

#include "http/message.hpp"
#include "http/server_options.hpp"

#include <boost/system/error_code.hpp>

#include <optional>

namespace zelvane::http {

// The answer a failed read of a request head earns: 431 past the size limit,
// 400 when malformed, nullopt (close without answer) when the client closed,
// stalled past the limit or the stop cancelled the read.
std::optional<bhttp::status> head_error_answer(const boost::system::error_code& ec);
// The answer a complete head earns before routing, if any: 431 for too many
// fields, 414 for a target over the limit, and for a Transfer-Encoding other
// than a single "chunked" 400 (chunked absent, not last, repeated, or with
// Content-Length or in HTTP/1.0) or 501 (other codings before chunked).
std::optional<bhttp::status> check_head(const RequestMessage::header_type& head, const ServerOptions& options);

}  // namespace zelvane::http
