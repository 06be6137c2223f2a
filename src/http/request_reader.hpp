// Reading a request off the connection: Beast's parser with the bounds it
// lacks, the read loop that keeps the head and framing limits, the look for
// the HTTP/2 preface, and the failures of our own beside Beast's.
#pragma once

#include "core/log.hpp"
#include "http/h2_session.hpp"
#include "http/message.hpp"
#include "http/server_io.hpp"
#include "http/server_options.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

namespace zelvane::http::detail {

// Failures found by our own read loop, beside Beast's parse errors.
enum class ReadError { chunk_line_too_long = 1, trailer_too_large, parser_failed };

const boost::system::error_category& read_error_category();
error_code make_error(ReadError e);
// A failure of the request's syntax or framing, ours or Beast's, rather
// than of the connection.
bool is_parse_error(const error_code& ec);

// Beast's request parser with the bounds its field container and chunk
// decoder lack. basic_fields keeps a field's name and value lengths in 16
// bits (with 2 bytes of separator) and throws std::length_error beyond; the
// check here makes that the head limit's error, answered 431. Trailer fields
// are counted against the framing limit and dropped: nothing reads them, and
// RFC 9110 section 6.5.1 forbids merging them into the header section.
class RequestParser final : public bhttp::request_parser<RequestBody> {
public:
    explicit RequestParser(std::size_t framing_limit) : framing_limit_{framing_limit} {}

private:
    static constexpr std::size_t k_field_part_limit = std::numeric_limits<std::uint16_t>::max() - 2;

    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                       error_code& ec) override {
        if (is_header_done()) {
            trailer_bytes_ += name_text.size() + value.size() + 4;
            if (trailer_bytes_ > framing_limit_) ec = make_error(ReadError::trailer_too_large);
            return;
        }
        if (name_text.size() > k_field_part_limit || value.size() > k_field_part_limit) {
            ec = bhttp::error::header_limit;
            return;
        }
        get().insert(name, name_text, value);
    }

    // Called once the whole chunk-size line is buffered; a line that never
    // ends is caught by the read loop.
    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec) override {
        if (extensions.size() > framing_limit_) ec = make_error(ReadError::chunk_line_too_long);
    }

    std::size_t framing_limit_;
    std::size_t trailer_bytes_ = 0;
};

// Past the framing limit the parser is waiting either for the end of a
// chunk-size line or, once the last chunk's line is complete, for the end of
// the trailer section: a complete line of any other chunk would have been
// consumed. A leading CRLF ends the previous chunk's data.
error_code framing_overflow(const beast::flat_buffer& buffer);

// Reads until the head, or the whole request, is parsed. By hand rather than
// with Beast's read operations, for two reasons: those call put() inside
// their completion handlers, where anything the parser or its field container
// throws unwinds into the worker's run loop, while here put() runs in this
// coroutine under try/catch and a throw fails this connection only; and
// between reads we see how much chunked framing waits in the buffer, which
// Beast leaves unbounded. The loop is Beast's own (read_some into the flat
// buffer, put, consume), so it costs nothing extra.
//
// `at_eof`: the stream already ended. Asio does not complete a read started
// after one that met the end of stream (it waits for a readiness edge that
// has come and gone), so that end is taken from the flag instead.
//
// The head limit is kept here too. Beast applies its header_limit to each
// put() on its own, and put() consumes the fields that are complete, so a head
// that arrives in several reads could pass it several times over. Here the
// parser never sees more of the buffer than the head may still take, and a
// head that has not ended within all of that is over the limit.
template <typename Stream>
asio::awaitable<error_code> read_request(Stream& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                         bool head_only, std::size_t framing_limit, bool at_eof = false,
                                         std::size_t head_limit = 0) {
    const auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
    std::size_t head_used = 0;
    for (;;) {
        if (buffer.size() != 0) {
            error_code ec;
            std::size_t used = 0;
            const bool in_head = !parser.is_header_done() && head_limit != 0;
            const std::size_t allowed = in_head ? std::min(buffer.size(), head_limit - head_used) : buffer.size();
            try {
                used = parser.put(asio::buffer(buffer.data().data(), allowed), ec);
            } catch (const std::exception& e) {
                ZLOG_ERROR(k_server_target, "request parser failed", log::kv("error", std::string_view{e.what()}));
                co_return make_error(ReadError::parser_failed);
            } catch (...) {
                ZLOG_ERROR(k_server_target, "request parser failed", log::kv("error", std::string_view{"unknown"}));
                co_return make_error(ReadError::parser_failed);
            }
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (in_head) {
                // All the head may still take was in view, and it did not end.
                const bool whole_allowance = allowed == head_limit - head_used;
                head_used += used;
                if (!parser.is_header_done() && whole_allowance) co_return error_code{bhttp::error::header_limit};
            }
            if (done()) co_return error_code{};
            // With the body under way, all that stays unconsumed is framing.
            if (parser.is_header_done() && buffer.size() > framing_limit) co_return framing_overflow(buffer);
        }
        auto [ec, n] = at_eof
                           ? std::tuple<error_code, std::size_t>{asio::error::eof, 0}
                           : co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65'536)), k_tuple);
        buffer.commit(n);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return error_code{bhttp::error::end_of_stream};
            error_code eof;
            parser.put_eof(eof);
            if (!eof && !done()) eof = bhttp::error::partial_message;
            co_return eof;
        }
        if (ec) co_return ec;
    }
}

enum class Preface { Http1, Http1AtEof, Http2, Closed };

// Reads until the buffer either holds the whole HTTP/2 connection preface
// or cannot be its start. Only a failed read other than the end of stream
// is Closed: at the end of stream the HTTP/1.1 parser gets what came and
// the end, as it would have without this look.
template <typename Stream>
asio::awaitable<Preface> read_preface(Stream& stream, beast::flat_buffer& buffer) {
    for (;;) {
        const std::string_view have{static_cast<const char*>(buffer.data().data()), buffer.size()};
        const std::size_t n = std::min(have.size(), k_h2_preface.size());
        if (have.substr(0, n) != k_h2_preface.substr(0, n)) co_return Preface::Http1;
        if (n == k_h2_preface.size()) co_return Preface::Http2;
        auto [ec, got] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65'536)), k_tuple);
        buffer.commit(got);
        if (ec == asio::error::eof) co_return Preface::Http1AtEof;
        if (ec) co_return Preface::Closed;
    }
}

}  // namespace zelvane::http::detail
