#include "http/server.hpp"

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "http/h2_server.hpp"
#include "net/accept_loop.hpp"
#include "tls/server_tls.hpp"
#include "tls/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zelvane::http {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = tls::AsyncStream;
using boost::system::error_code;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view k_connection_task = "HTTP connection";

class Session;

// The sessions of one worker, linked through the sessions themselves. Only
// that worker's thread touches its list.
struct SessionList {
    Session* head = nullptr;
    asio::steady_timer* sweeper = nullptr;
};

// What the accept loop, the signal task and the connection tasks share. The
// atomics are touched from any thread; the plain fields marked main are
// touched only on the accept loop's thread.
struct DrainState {
    explicit DrainState(Runtime& runtime) : lists(runtime.worker_count()) {
        for (std::size_t i = 0; i < runtime.worker_count(); ++i) workers.push_back(runtime.worker(i).get_executor());
    }
    // One connection outside any server: one list, no workers to notify.
    explicit DrainState(asio::any_io_executor executor) : lists(1), main{std::move(executor)} {}

    // The list of the calling worker's sessions.
    SessionList& this_list() { return lists.size() == 1 ? lists[0] : lists[this_worker_index()]; }

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};
    std::vector<SessionList> lists;
    std::vector<asio::io_context::executor_type> workers;
    asio::any_io_executor main;
    // main: cleared when the accept loop is past needing them. These, and
    // each list's sweeper, are set and cleared by the coroutine that owns the
    // object, and read only by lambdas posted to that coroutine's executor,
    // so a pointer seen there is live; the drain needs no cancellation slot
    // bound to every read and write for it.
    net::AcceptLoop* accepting = nullptr;
    Event* waiter = nullptr;
};

using Clock = std::chrono::steady_clock;

// Read buffer capacity a connection keeps between requests: a few request
// heads. Reads start small and grow with what arrives, so an idle
// connection holds little; over TLS, memory OpenSSL's handshake touched and
// freed would otherwise come back resident as a large read buffer.
constexpr std::size_t k_kept_buffer = 4'096;

// One connection's place in its worker's list, its deadline and its part in
// the stop. The stream it serves (plain, or TLS over `socket`) is the
// caller's and outlives it.
class Session {
public:
    Session(std::shared_ptr<DrainState> state, tcp::socket& socket, net::ConnectionHandle handle = {})
        : state_{std::move(state)},
          socket_{socket},
          list_{&state_->this_list()},
          handle_{std::move(handle)},
          watched_{handle_.attach(socket)} {
        next_ = list_->head;
        if (next_) next_->prev_ = this;
        list_->head = this;
    }
    ~Session() {
        if (prev_) prev_->next_ = next_;
        else list_->head = next_;
        if (next_) next_->prev_ = prev_;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    tcp::socket& socket() { return socket_; }
    Session* next() const { return next_; }

    // Runs on this session's worker: between requests the pending header read
    // is cancelled; otherwise the current answer is the last one.
    void on_stop() {
        if (notified_) return;
        notified_ = true;
        ZLOG_TRACE(k_server_target, "signal received in task, starting graceful shutdown");
        error_code ignored;
        if (idle_) socket_.cancel(ignored);
        if (h2_ != nullptr) h2_->request();
    }
    void set_idle(bool idle) {
        idle_ = idle;
        report_busy(!idle);
    }
    // The connection's state for its front's table, which closes idle ones
    // of a client at its share. A TLS connection counts as in its handshake
    // until it is first busy.
    void report_busy(bool busy) {
        started_ = started_ || busy;
        if (started_) handle_.set(busy ? net::ConnectionState::Busy : net::ConnectionState::Idle);
    }
    // While the connection speaks HTTP/2, the stop goes to its session.
    void set_h2(H2Stop* stop) { h2_ = stop; }

    // Deadlines are checked by the worker's sweep rather than by a timer per
    // operation: re-arming a timer on every request costs a timerfd update.
    void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }
    void expires_never() { deadline_ = Clock::time_point::max(); }
    void sweep(Clock::time_point now) {
        if (deadline_ <= now) {
            deadline_ = Clock::time_point::max();
            error_code ignored;
            socket_.cancel(ignored);
        }
    }

private:
    std::shared_ptr<DrainState> state_;
    tcp::socket& socket_;
    SessionList* list_;
    Session* prev_ = nullptr;
    Session* next_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
    H2Stop* h2_ = nullptr;
    bool idle_ = false;
    bool notified_ = false;
    bool started_ = false;
    const net::ConnectionHandle handle_;
    const net::SocketWatch watched_;
};

// Counts the connection task as open for exactly as long as it exists; the
// last one to end after the stop wakes the accept loop's wait.
class OpenGuard {
public:
    explicit OpenGuard(std::shared_ptr<DrainState> state) : state_{std::move(state)} {}
    ~OpenGuard() {
        if (state_->open.fetch_sub(1) == 1 && state_->stopping.load()) {
            asio::post(state_->main, [state = state_] {
                if (state->waiter) state->waiter->notify();
            });
        }
    }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

private:
    std::shared_ptr<DrainState> state_;
};

// Failures found by our own read loop, beside Beast's parse errors.
enum class ReadError { chunk_line_too_long = 1, trailer_too_large, parser_failed };

// error_category's destructor is protected, and the one instance is a static
// that nothing deletes through the base; GCC's check does not see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ReadErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_read"; }
    std::string message(int value) const override {
        switch (static_cast<ReadError>(value)) {
            case ReadError::chunk_line_too_long: return "chunk header too long";
            case ReadError::trailer_too_large: return "trailer section too large";
            case ReadError::parser_failed: return "request parser failed";
        }
        return "unknown read error";
    }
};
#pragma GCC diagnostic pop

const boost::system::error_category& read_error_category() {
    static const ReadErrorCategory category;
    return category;
}

error_code make_error(ReadError e) { return {static_cast<int>(e), read_error_category()}; }

bool is_parse_error(const error_code& ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
    if (ec.category() == read_error_category()) return true;
    return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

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
error_code framing_overflow(const beast::flat_buffer& buffer) {
    std::string_view pending{static_cast<const char*>(buffer.data().data()), buffer.size()};
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    return make_error(pending.find('\n') == std::string_view::npos ? ReadError::chunk_line_too_long
                                                                   : ReadError::trailer_too_large);
}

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

// A HEAD answer keeps its body here, so the length is the GET answer's;
// send() leaves the body out.
void finish_response(Response& res, unsigned version, bool keep_alive) {
    res.version(version);
    res.set(bhttp::field::date, http_date());
    res.content_length(res.body().size());
    res.keep_alive(keep_alive);
}

// The status line and fields of `res`. Written by hand: Beast's serializer
// walks a deep buffer-sequence view per byte range, which shows in profiles
// of small answers; the body then goes out as a second buffer of one writev.
void write_head(const Response& res, std::string& out) {
    out.clear();
    out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char code[8];
    const auto [end, ec] = std::to_chars(code, code + sizeof code, res.result_int());
    (void)ec;
    out.append(code, end);
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& f : res) {
        out += f.name_string();
        out += ": ";
        out += f.value();
        out += "\r\n";
    }
    out += "\r\n";
}

template <typename Stream>
asio::awaitable<boost::system::error_code> send(Stream& socket, const Response& res, bool head_only,
                                                std::string& scratch) {
    write_head(res, scratch);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        // The TLS stream writes one buffer per record: head and body in one
        // record (a DNS answer is small) save a record and a send.
        if (!head_only) scratch.append(reinterpret_cast<const char*>(res.body().data()), res.body().size());
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(scratch), k_tuple);
        (void)n;
        co_return ec;
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(scratch),
                                                    head_only ? asio::const_buffer{} : asio::buffer(res.body())};
    auto [ec, n] = co_await asio::async_write(socket, buffers, k_tuple);
    (void)n;
    co_return ec;
}

// After an error answer the client may still be sending (a refused body, the
// rest of an oversized head). Closing with unread data would reset the
// connection and could destroy the answer in flight, so read and discard for
// a short while first.
//
// Over TLS the close_notify goes first, and OpenSSL then reads and drops
// what comes until the client's own close_notify or its close.
template <typename Stream>
asio::awaitable<void> lingering_close(Session& session, Stream& stream) {
    error_code ignored;
    tcp::socket& socket = session.socket();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        session.expires_after(std::chrono::seconds(1));
        co_await stream.shutdown();
        session.expires_never();
        socket.close(ignored);
        co_return;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    session.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    while (total < 8 * 1024 * 1024) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), k_tuple);
        if (ec) break;
        total += n;
    }
    session.expires_never();
    socket.close(ignored);
}

template <typename Stream>
asio::awaitable<void> answer_and_close(Session& session, Stream& stream, bhttp::status status, unsigned version) {
    Response res = make_empty(status);
    finish_response(res, version, false);
    std::string scratch;
    session.expires_after(std::chrono::seconds(10));
    const auto ec = co_await send(stream, res, false, scratch);
    session.expires_never();
    if (!ec) co_await lingering_close(session, stream);
}

// The end of the answers on a connection that stays readable: a TCP
// half-close, after a close_notify over TLS (bounded like any send).
template <typename Stream>
asio::awaitable<void> close_write(Session& session, Stream& stream, const ServerOptions& options) {
    error_code ignored;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        session.expires_after(std::min<std::chrono::milliseconds>(options.send_timeout, std::chrono::seconds(1)));
        co_await stream.shutdown();
        session.expires_never();
    }
    session.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// One per worker: closes the connections whose deadline has passed.
asio::awaitable<void> sweep_worker(std::shared_ptr<DrainState> state, std::size_t index, Clock::duration interval) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    SessionList& list = state->lists[index];
    // Cleared however the sweep ends: begin_stop cancels what this points to.
    struct Registration {
        SessionList& list;
        ~Registration() { list.sweeper = nullptr; }
    } registration{list};
    list.sweeper = &timer;
    while (!state->stopping.load()) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(k_tuple);
        if (ec) break;
        const auto now = Clock::now();
        for (Session* s = list.head; s != nullptr;) {
            Session* next = s->next();
            s->sweep(now);
            s = next;
        }
    }
}

// Pause before a failed sweep starts again. Its worker may have no reactor
// (one that could not be opened for want of descriptors throws at the
// sweep's first timer), so the pause is timed on the accept loop's thread,
// and a failure that repeats logs once a second rather than spinning.
constexpr auto k_sweep_restart_pause = std::chrono::seconds(1);

// Without its sweep a worker's connections have no deadlines: one that ends
// by an exception is logged and started again for as long as the server runs.
void start_sweep(const std::shared_ptr<DrainState>& state, std::size_t index, Clock::duration interval) {
    asio::co_spawn(state->workers[index], sweep_worker(state, index, interval),
                   [state, index, interval](std::exception_ptr e) {
                       if (!e) return;
                       log_task_failure(k_server_target, "deadline sweep", e);
                       asio::post(state->main, [state, index, interval] {
                           auto pause = std::make_shared<asio::steady_timer>(state->main, k_sweep_restart_pause);
                           pause->async_wait([state, index, interval, pause](const error_code& ec) {
                               if (!ec && !state->stopping.load()) start_sweep(state, index, interval);
                           });
                       });
                   });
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
            session.on_stop();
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

        Response res = co_await service(req);

        if (state->stopping.load()) {
            session.on_stop();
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
                                    const ServerOptions& options, tcp::socket socket, net::ConnectionHandle handle) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Session session{state, socket, std::move(handle)};
    co_await session_loop(state, service, options, socket, session);
    socket.close(ignored);
}

// The handshake, within its deadline (from the accept, the wait for the
// client's first record included) and stopped by the drain like an idle
// read, then the protocol ALPN chose.
asio::awaitable<void> tls_session(std::shared_ptr<DrainState> state, const Service& service,
                                  const ServerOptions& options, tcp::socket socket,
                                  std::shared_ptr<tls::ServerContext> context, net::ConnectionHandle handle) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    TlsStream stream{std::move(socket), std::move(context)};
    Session session{state, stream.next_layer(), std::move(handle)};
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

// The connection task. Whatever escapes the session (a throwing handler, a
// library fault) ends this connection only, logged; the socket closes with
// the session.
asio::awaitable<void> run_session(std::shared_ptr<DrainState> state, const Service& service, ServerOptions options,
                                  tcp::socket socket, std::shared_ptr<tls::ServerContext> context = nullptr,
                                  net::ConnectionHandle handle = {}) {
    OpenGuard open{state};
    const BurstGauge::Hold counted{options.connections.get()};
    // Caught here rather than in the completion, so the failure is logged
    // before the connection stops counting as open (and serve_connection,
    // which has no completion of its own, is covered too).
    try {
        if (context) {
            co_await tls_session(state, service, options, std::move(socket), std::move(context), std::move(handle));
        } else {
            co_await plain_session(state, service, options, std::move(socket), std::move(handle));
        }
    } catch (...) {
        log_task_failure(k_server_target, k_connection_task, std::current_exception());
    }
}

void begin_stop(const std::shared_ptr<DrainState>& state) {
    ZLOG_TRACE(k_server_target, "received graceful shutdown signal. Telling tasks to shutdown");
    state->stopping.store(true);
    asio::post(state->main, [state] {
        if (state->accepting) state->accepting->stop();
    });
    for (std::size_t i = 0; i < state->workers.size(); ++i) {
        asio::post(state->workers[i], [state, i] {
            auto& list = state->lists[i];
            if (list.sweeper) list.sweeper->cancel();
            for (Session* s = list.head; s != nullptr;) {
                Session* next = s->next();
                s->on_stop();
                s = next;
            }
        });
    }
}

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

bool skipped_accept_error(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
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

asio::awaitable<void> serve_connection(tcp::socket socket, Service service, ServerOptions options) {
    auto state = std::make_shared<DrainState>(co_await asio::this_coro::executor);
    state->open.fetch_add(1);
    co_await run_session(state, service, options, std::move(socket));
}

asio::awaitable<Result<void>> serve(tcp::acceptor& acceptor, Runtime& runtime, Service service,
                                    asio::awaitable<void> shutdown, ServerOptions options) {
    auto state = std::make_shared<DrainState>(runtime);
    state->main = co_await asio::this_coro::executor;

    const auto shortest =
        std::min({options.header_timeout, options.body_timeout, options.send_timeout, options.tls_handshake_timeout});
    const auto interval =
        std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) start_sweep(state, i, interval);

    // The signal task: whether shutdown completes or fails, the trigger goes.
    // It starts on this thread, ahead of the first accept, so once any client
    // has been served the signals are certain to be caught.
    asio::co_spawn(state->main, std::move(shutdown), [state](std::exception_ptr e) {
        log_task_failure(k_server_target, "shutdown signal", e);
        begin_stop(state);
    });

    const bool is_tls = options.tls != nullptr;
    auto table = std::make_shared<net::ConnectionTable>(net::TableOptions{
        .per_client = options.max_connections_per_client,
        .max_handshakes = is_tls ? options.max_tls_handshakes : 0,
        .tls = is_tls,
    });
    net::AcceptLoop accepting{
        acceptor,
        net::AcceptOptions{.max_connections = options.max_connections,
                           .error_pause = options.accept_error_pause,
                           .table = table,
                           .close_idle_at_cap = options.close_idle_at_cap},
        net::AcceptHandlers{
            .next_executor = [&runtime] { return runtime.next_worker(); },
            .on_connection =
                [&](tcp::socket socket, const tcp::endpoint&, net::ConnectionSlot slot) {
                    state->open.fetch_add(1);
                    auto ex = socket.get_executor();
                    // The context of this moment: a reload later leaves this
                    // connection on the pair it started with.
                    auto context = options.tls ? options.tls->current(tls::Front::Doh) : nullptr;
                    auto handle = slot.handle();
                    asio::co_spawn(ex,
                                   net::holding(std::move(slot), run_session(state, service, options, std::move(socket),
                                                                             std::move(context), std::move(handle))),
                                   TaskFailureLogger{k_server_target, k_connection_task});
                },
            .on_error =
                [](const error_code& ec, std::size_t suppressed) {
                    if (suppressed == 0) {
                        ZLOG_ERROR(k_server_target, "accept error: " + system_error_text(ec));
                    } else {
                        ZLOG_ERROR(k_server_target, "accept error: " + system_error_text(ec),
                                   log::kv("suppressed", suppressed));
                    }
                },
            .is_quiet = skipped_accept_error,
            .admit = options.admit,
            .on_limited =
                [&options](const asio::ip::address& peer, net::ConnectionTable::Verdict verdict) {
                    if (options.on_client_limited) {
                        options.on_client_limited(peer, verdict == net::ConnectionTable::Verdict::Refused);
                    }
                },
        }};
    state->accepting = &accepting;
    if (options.watch_connections) {
        options.watch_connections([figures = accepting.figures(), table] {
            net::AcceptFigures f = figures();
            const net::TableFigures t = table->figures();
            f.client_closed_oldest = t.client_closed_oldest;
            f.client_refused = t.client_refused;
            f.handshakes_dropped = t.handshakes_dropped;
            return f;
        });
    }
    const error_code ended = co_await accepting.run();
    state->accepting = nullptr;
    if (ended) co_return Error{system_error_text(ended)};

    ZLOG_TRACE(k_server_target, "signal received, not accepting new connections");
    error_code ignored;
    acceptor.close(ignored);

    ZLOG_TRACE(k_server_target, "waiting for " + std::to_string(state->open.load()) + " task(s) to finish");
    Event waiter{state->main};
    state->waiter = &waiter;
    while (state->open.load() != 0) co_await waiter.wait();
    state->waiter = nullptr;
    co_return Result<void>{};
}

}  // namespace zelvane::http
