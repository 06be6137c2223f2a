#include "http/session.hpp"

#include "core/log.hpp"
#include "core/task.hpp"
#include "http/h2_server.hpp"
#include "http/request_checks.hpp"
#include "http/request_reader.hpp"
#include "http/response_writer.hpp"
#include "tls/stream.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace zelvane::http::detail {
namespace {

// Read buffer capacity a connection keeps between requests: a few request
// heads. Reads start small and grow with what arrives, so an idle
// connection holds little; over TLS, memory OpenSSL's handshake touched and
// freed would otherwise come back resident as a large read buffer.
constexpr std::size_t k_kept_buffer = 4'096;

// The rest of the connection as HTTP/2 over `stream` (the session's socket,
// or a TLS stream over it whose ALPN chose h2), with the session's stop.
template <class Stream>
asio::awaitable<void> serve_h2(const std::shared_ptr<DrainState>& state, Session& session, Stream& stream,
                               const Service& service, const ServerOptions& options, ByteView already_read) {
    H2Stop stop;
    session.report_busy(false);
    stop.on_busy = [&session](bool busy) { session.report_busy(busy); };
    session.set_h2(&stop);
    if (state->stopping.load()) stop.request();
    co_await serve_http2(stream, already_read, service, options, &stop);
    session.set_h2(nullptr);
}

// HTTP/1.x on `stream`, plain or TLS, until the connection ends; HTTP/2
// when it opens with the preface.
template <typename Stream>
asio::awaitable<void> session_loop(const std::shared_ptr<DrainState>& state, const Service& service,
                                   const ServerOptions& options, Stream& stream, Session& session) {
    error_code no_peer;
    const tcp::endpoint peer = beast::get_lowest_layer(stream).remote_endpoint(no_peer);
    beast::flat_buffer buffer;
    std::string head_text;
    bool first = true;
    bool at_eof = false;

    for (;;) {
        if (state->stopping.load()) {
            session.note_stop();
            break;
        }
        RequestParser parser{options.framing_limit};
        parser.header_limit(static_cast<std::uint32_t>(options.head_limit));
        parser.body_limit(boost::none);

        session.set_idle(true);
        session.expires_after(options.header_timeout);
        if (first) {
            // HTTP/2 with prior knowledge (RFC 9113 section 3.3) opens with
            // its preface; anything else is HTTP/1.
            first = false;
            const auto preface = co_await read_preface(stream, buffer);
            at_eof = preface == Preface::Http1AtEof;
            if (preface == Preface::Http2 || preface == Preface::Closed) {
                session.set_idle(false);
                session.expires_never();
                if (preface == Preface::Http2) {
                    const ByteView read{static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()};
                    co_await serve_h2(state, session, stream, service, options, read);
                }
                break;
            }
        }
        const auto ec =
            co_await read_request(stream, buffer, parser, true, options.framing_limit, at_eof, options.head_limit);
        session.set_idle(false);
        session.expires_never();
        if (ec) {
            if (const auto status = head_error_answer(ec)) co_await answer_and_close(session, stream, *status, 11);
            break;
        }

        const auto& head = parser.get();
        const unsigned version = head.version();
        if (const auto status = check_head(head, options)) {
            co_await answer_and_close(session, stream, *status, version);
            break;
        }

        Request req;
        req.peer = peer;
        bool body_consumed = true;
        const auto length = parser.content_length();
        if (length && *length > options.body_limit) {
            // Refused before a byte of it is read; the connection cannot be
            // reused after an unread body.
            req.body_status = BodyStatus::TooLarge;
            body_consumed = false;
        } else if (!parser.is_done()) {
            session.expires_after(options.body_timeout);
            if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(k_continue), k_tuple);
                (void)wn;
                if (wec) break;
            }
            parser.body_limit(options.body_limit);
            parser.eager(true);
            const auto bec = co_await read_request(stream, buffer, parser, false, options.framing_limit, at_eof);
            session.expires_never();
            if (bec == bhttp::error::body_limit) {
                req.body_status = BodyStatus::TooLarge;
                body_consumed = false;
            } else if (is_parse_error(bec)) {
                req.body_status = BodyStatus::Failed;
                req.body_error = bec.message();
                body_consumed = false;
            } else if (bec) {
                break;  // the client went away mid-body
            }
        }
        req.message = parser.release();
        if (req.body_status != BodyStatus::Complete) req.message.body().clear();  // never half a body
        const bool is_head = req.message.method() == bhttp::verb::head;
        bool keep_alive = req.message.keep_alive() && body_consumed;

        co_await session.clear_signal();
        Response res = co_await service(req);

        if (state->stopping.load()) {
            session.note_stop();
            keep_alive = false;
        }
        finish_response(res, version, keep_alive);
        session.expires_after(options.send_timeout);
        const auto sec = co_await send(stream, res, is_head, head_text);
        session.expires_never();
        if (sec) break;
        if (!keep_alive) {
            if (!body_consumed) {
                co_await lingering_close(session, stream);
            } else {
                co_await close_write(session, stream, options);
            }
            break;
        }
        // A long request grew the buffer; do not keep that for the
        // connection's whole life.
        if (buffer.size() == 0 && buffer.capacity() > k_kept_buffer) buffer.shrink_to_fit();
    }
}

asio::awaitable<void> plain_session(std::shared_ptr<DrainState> state, const Service& service,
                                    const ServerOptions& options, tcp::socket socket, Watch& watch,
                                    net::ConnectionHandle handle) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Session session{state, socket, watch, std::move(handle)};
    co_await session.follow_signals();
    co_await session_loop(state, service, options, socket, session);
    socket.close(ignored);
}

// The handshake, within its deadline (from the accept, the wait for the
// client's first record included) and stopped by the drain like an idle
// read, then the protocol ALPN chose.
asio::awaitable<void> tls_session(std::shared_ptr<DrainState> state, const Service& service,
                                  const ServerOptions& options, tcp::socket socket, Watch& watch,
                                  std::shared_ptr<tls::ServerContext> context, net::ConnectionHandle handle) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    TlsStream stream{std::move(socket), std::move(context)};
    Session session{state, stream.next_layer(), watch, std::move(handle)};
    co_await session.follow_signals();
    session.set_idle(true);
    const error_code ec = co_await stream.handshake(options.tls_handshake_timeout);
    session.set_idle(false);
    if (ec) {
        ZLOG_DEBUG(k_server_target, "TLS handshake failed",
                   log::kv("error", ec == asio::error::operation_aborted ? std::string{"stopped"}
                                                                         : tls::handshake_failure_text(ec)));
    } else if (!state->stopping.load()) {
        switch (tls::negotiated(stream.native_handle())) {
            case tls::Protocol::H2: co_await serve_h2(state, session, stream, service, options, {}); break;
            case tls::Protocol::Dot: break;
            case tls::Protocol::Http11:
            case tls::Protocol::None: co_await session_loop(state, service, options, stream, session); break;
        }
    }
    stream.next_layer().close(ignored);
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<DrainState> state, const Service& service, ServerOptions options,
                                  tcp::socket socket, Watch& watch, std::shared_ptr<tls::ServerContext> context,
                                  net::ConnectionHandle handle) {
    OpenGuard open{state};
    const BurstGauge::Hold counted{options.connections.get()};
    // Caught here rather than in the completion, so the failure is logged
    // before the connection stops counting as open (and serve_connection,
    // which has no completion of its own, is covered too).
    try {
        if (context) {
            co_await tls_session(state, service, options, std::move(socket), watch, std::move(context),
                                 std::move(handle));
        } else {
            co_await plain_session(state, service, options, std::move(socket), watch, std::move(handle));
        }
    } catch (...) {
        log_task_failure(k_server_target, k_connection_task, std::current_exception());
    }
    // The session has ended: a later signal must find nothing of it.
    co_await end_signals();
}

}  // namespace zelvane::http::detail
