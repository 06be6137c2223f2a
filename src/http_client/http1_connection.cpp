/*
 * Runs one request and its answer over an HTTP/1.1 connection, plain or TLS. exchange_http1 arms
 * the deadline and picks the stream; exchange_over then sends the head from write_http1_head with
 * the body, parses heads until a final one comes, and reads the body of a 2xx. Cancellation and
 * the deadline both close the socket, so after an operation the code asks about them before it
 * interprets the error.
 */
#include "http_client/http1_connection.hpp"

#include "http_client/reuse.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <charconv>

namespace zelvane::http_client {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Operations return their error_code as a value instead of throwing it, so the exchange can sort
// out the causes.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// Interim (1xx) heads skipped before a final one; any more and the answer is
// taken as never having come.
constexpr unsigned k_max_interim = 16;

bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

bool closed_by_peer(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

void append_number(std::string& out, std::size_t n) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, p);
}

// Reads a response head and body without storing the header fields: only the
// status, Location and the framing (which the base class tracks) matter here.
// The body is capped at `max_body`. Nothing here may throw: these callbacks
// run inside Beast's read operation, where an exception would leave the
// worker's run loop; an allocation failure becomes an error instead.
class ResponseParser final : public http::basic_parser<false> {
public:
    // Beast's own body limit is switched off, which leaves max_body_ as the only cap.
    explicit ResponseParser(std::size_t max_body) : max_body_{max_body} { body_limit(boost::none); }

    unsigned status = 0;
    std::string location;
    Bytes body;

private:
    std::size_t append(beast::string_view s, error_code& ec) {
        // `body` never grows past max_body_, so the subtraction cannot wrap. With a cap of 1000
        // and 900 bytes held, 100 more fit and 101 fail.
        if (s.size() > max_body_ - body.size()) {
            ec = http::error::body_limit;
            return 0;
        }
        try {
            body.insert(body.end(), s.begin(), s.end());
        } catch (const std::exception&) {
            // Shares its code with the cap, so exchange_over words a failed allocation as a body
            // over the limit too.
            ec = http::error::body_limit;
            return 0;
        }
        return s.size();
    }

    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, error_code&) override {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code& ec) override {
        if (name != http::field::location) return;
        try {
            location.assign(value.data(), value.size());
        } catch (const std::exception&) {
            ec = http::error::header_limit;
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (!length) return;
        // Tested before the reserve, so a declared length cannot make it ask for more than
        // max_body_.
        if (*length > max_body_) {
            ec = http::error::body_limit;
            return;
        }
        try {
            body.reserve(static_cast<std::size_t>(*length));
        } catch (const std::exception&) {
            ec = http::error::body_limit;
        }
    }
    std::size_t on_body_impl(beast::string_view s, error_code& ec) override { return append(s, ec); }
    void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
        if (size > max_body_ - body.size()) ec = http::error::body_limit;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code& ec) override {
        return append(s, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t max_body_;
};

// A terminal cancellation of the caller (a hedge that lost): the socket is
// closed, so the server sees the request abandoned, and the try ends.
bool close_if_cancelled(const asio::cancellation_state& state, Http1Connection& c) {
    if (state.cancelled() == asio::cancellation_type::none) return false;
    error_code ignored;
    c.socket().close(ignored);
    return true;
}

// The exchange over either stream: `stream` is c.plain or *c.tls.
template <typename Stream>
asio::awaitable<Http1Outcome> exchange_over(Stream& stream, Http1Connection& c, const Http1Request& r,
                                            std::size_t max_body) {
    Http1Outcome out;
    // Expiry closes the socket, and the error that follows does not name the deadline, so this is
    // asked before the error is reported.
    const auto timed_out = [&c] { return c.deadline.expired(); };
    if (close_if_cancelled(co_await asio::this_coro::cancellation_state, c)) {
        out.attempt = Failure::cancellation();
        co_return out;
    }

    write_http1_head(c.head, r);
    // The body buffer is sent whatever `post` says, but Content-Length goes only with a POST, so a
    // GET must come with an empty body.
    const std::array<asio::const_buffer, 2> request{asio::buffer(c.head), asio::buffer(r.body.data(), r.body.size())};
    auto [wec, written] = co_await asio::async_write(stream, request, k_tuple);
    // Tested ahead of `wec`: a cancelled write fails too, and would otherwise count as a
    // connection error.
    if (close_if_cancelled(co_await asio::this_coro::cancellation_state, c)) {
        out.attempt = Failure::cancellation();
        co_return out;
    }
    if (wec) {
        out.attempt =
            timed_out() ? Failure::silent_timeout() : Failure::send("connection error: " + system_error_text(wec));
        co_return out;
    }

    // Interim answers (1xx but 101) come before the final one and are
    // skipped (RFC 9110 15.2).
    std::optional<ResponseParser> parser;
    error_code hec;
    for (unsigned interim = 0;; ++interim) {
        // A parser handles a single message, so each head gets a new one. Bytes read beyond an
        // interim head stay in c.buffer and are parsed next.
        parser.emplace(max_body);
        auto [e, head_bytes] = co_await http::async_read_header(stream, c.buffer, *parser, k_tuple);
        hec = e;
        // Carried across parsers, since a new one has seen nothing: after a 103 and then silence,
        // the timeout is not a silent one.
        out.answered = out.answered || parser->got_some();
        if (hec || !is_interim(parser->status)) break;
        // `interim` counts the heads already skipped: 16 are passed over, and a 17th ends the loop
        // here.
        if (interim == k_max_interim) {
            hec = http::error::bad_status;
            break;
        }
    }
    if (close_if_cancelled(co_await asio::this_coro::cancellation_state, c)) {
        out.attempt = Failure::cancellation();
        co_return out;
    }
    if (hec) {
        // The deadline comes first, as its close also sets `hec`. A peer that closes after part of
        // a head falls through to the last case.
        out.attempt = timed_out() && !out.answered           ? Failure::silent_timeout()
                      : timed_out()                          ? Failure::timeout(false)
                      : closed_by_peer(hec) && !out.answered ? Failure::send("connection closed before the answer")
                                                             : Failure::send("bad answer head: " + hec.message());
        co_return out;
    }

    Answer a;
    a.status = parser->status;
    const bool success = a.status >= 200 && a.status < 300;
    // An answer such as a 204 is already done after its head. The body of any other status is left
    // unread, and is_done() below tells back_to_pool so.
    if (success && !parser->is_done()) {
        auto [bec, body_bytes] = co_await http::async_read(stream, c.buffer, *parser, k_tuple);
        if (close_if_cancelled(co_await asio::this_coro::cancellation_state, c)) {
            out.attempt = Failure::cancellation();
            co_return out;
        }
        if (bec) {
            out.attempt = timed_out() ? Failure::timeout(true)
                          : bec == http::error::body_limit
                              ? Failure::body(fmt::format("answer body over {} bytes", max_body))
                              : Failure::body("answer body: " + bec.message());
            co_return out;
        }
    }
    if (success) a.body = std::move(parser->body);
    a.location = std::move(parser->location);
    // The early returns above leave `reusable` false. `leftover` counts bytes received beyond this
    // answer, which the next exchange would read as the start of its own.
    out.reusable = back_to_pool({.done = parser->is_done(),
                                 .keep_alive = parser->keep_alive(),
                                 .leftover = c.buffer.size(),
                                 .status = a.status});
    out.attempt = std::move(a);
    co_return out;
}

}  // namespace

Http1Connection::Http1Connection(tcp::socket s) : plain{std::move(s)}, deadline{plain.get_executor()} {}
// Members initialise in declaration order, so the executor is read from `s` before `s` is moved
// into `tls`.
Http1Connection::Http1Connection(TlsStream s)
    : plain{s.get_executor()}, tls{std::move(s)}, deadline{plain.get_executor()} {}

void write_http1_head(std::string& h, const Http1Request& r) {
    // Each field starts with the CRLF that ends the line before it, so the closing double CRLF
    // ends both the last field and the head, whichever optional fields were written.
    h.clear();
    h += r.post ? "POST " : "GET ";
    h += r.target;
    h += " HTTP/1.1\r\nHost: ";
    h += r.host;
    if (r.post) {
        h += "\r\ncontent-type: ";
        h += r.content_type;
    }
    h += "\r\naccept: ";
    h += r.accept;
    if (!r.authorization.empty()) {
        h += "\r\nAuthorization: ";
        h += r.authorization;
    }
    if (!r.proxy_authorization.empty()) {
        h += "\r\nProxy-Authorization: ";
        h += r.proxy_authorization;
    }
    if (r.post) {
        h += "\r\nContent-Length: ";
        append_number(h, r.body.size());
    }
    h += "\r\n\r\n";
}

asio::awaitable<Http1Outcome> exchange_http1(Http1Connection& c, const Http1Request& r, Clock::time_point deadline,
                                             std::size_t max_body) {
    // socket() gives the TCP socket under TLS, so one close serves both streams and ends the
    // pending read or write with an error.
    c.deadline.arm(deadline, [&c] {
        error_code ignored;
        c.socket().close(ignored);
    });
    // Disarms on every way out, an exception included, so this exchange's timer cannot close the
    // connection during a later use.
    Deadline::Scope disarm{c.deadline};
    if (c.tls) co_return co_await exchange_over(*c.tls, c, r, max_body);
    co_return co_await exchange_over(c.plain, c, r, max_body);
}

}  // namespace zelvane::http_client
