// The names the server's files share: the stream types a connection is
// served over and the completion token of their coroutines.
#pragma once

#include "http/message.hpp"
#include "tls/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zelvane::http::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = tls::AsyncStream;
using boost::system::error_code;
inline constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace zelvane::http::detail
