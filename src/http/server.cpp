#include "http/server.hpp"

#include "log.hpp"
#include "net/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::http {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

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

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};
    std::vector<SessionList> lists;
    std::vector<asio::io_context::executor_type> workers;
    asio::any_io_executor main;
    // main: cleared when the accept loop is past needing them.
    net::AcceptLoop* accepting = nullptr;
    asio::steady_timer* waiter = nullptr;
};

using Clock = std::chrono::steady_clock;

class Session {
public:
    Session(std::shared_ptr<DrainState> state, tcp::socket socket)
        : state_{std::move(state)}, socket_{std::move(socket)}, list_{&state_->lists[this_worker_index()]} {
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
        if (idle_) socket_.cancel();
    }
    void set_idle(bool idle) { idle_ = idle; }

    // Deadlines are checked by the worker's sweep rather than by a timer per
    // operation: re-arming a timer on every request costs a timerfd update.
    void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }
    void expires_never() { deadline_ = Clock::time_point::max(); }
    void sweep(Clock::time_point now) {
        if (deadline_ <= now) {
            deadline_ = Clock::time_point::max();
            socket_.cancel();
        }
    }

private:
    std::shared_ptr<DrainState> state_;
    tcp::socket socket_;
    SessionList* list_;
    Session* prev_ = nullptr;
    Session* next_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool idle_ = false;
    bool notified_ = false;
};

// Counts the connection task as open for exactly as long as it exists; the
// last one to end after the stop wakes the accept loop's wait.
class OpenGuard {
public:
    explicit OpenGuard(std::shared_ptr<DrainState> state) : state_{std::move(state)} {}
    ~OpenGuard() {
        if (state_->open.fetch_sub(1) == 1 && state_->stopping.load()) {
            asio::post(state_->main, [state = state_] {
                if (state->waiter) state->waiter->cancel();
            });
        }
    }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

private:
    std::shared_ptr<DrainState> state_;
};

bool is_parse_error(const error_code& ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
    return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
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

asio::awaitable<boost::system::error_code> send(tcp::socket& socket, const Response& res, bool head_only,
                                                std::string& scratch) {
    write_head(res, scratch);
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
asio::awaitable<void> lingering_close(Session& session) {
    error_code ignored;
    tcp::socket& socket = session.socket();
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

asio::awaitable<void> answer_and_close(Session& session, bhttp::status status, unsigned version) {
    Response res = make_empty(status);
    finish_response(res, version, false);
    std::string scratch;
    session.expires_after(std::chrono::seconds(10));
    const auto ec = co_await send(session.socket(), res, false, scratch);
    session.expires_never();
    if (!ec) co_await lingering_close(session);
}

// One per worker: closes the connections whose deadline has passed.
asio::awaitable<void> sweep_worker(std::shared_ptr<DrainState> state, std::size_t index, Clock::duration interval) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    SessionList& list = state->lists[index];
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
    list.sweeper = nullptr;
}

asio::awaitable<void> run_session(std::shared_ptr<DrainState> state, const Service& service, ServerOptions options,
                                  tcp::socket socket) {
    OpenGuard open{state};
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Session session{state, std::move(socket)};
    tcp::socket& stream = session.socket();
    beast::flat_buffer buffer;
    std::string head_text;

    for (;;) {
        if (state->stopping.load()) {
            session.on_stop();
            break;
        }
        bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.head_limit));
        parser.body_limit(boost::none);

        session.set_idle(true);
        session.expires_after(options.header_timeout);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, k_tuple);
        session.set_idle(false);
        session.expires_never();
        (void)n;
        if (ec) {
            if (const auto status = head_error_answer(ec)) co_await answer_and_close(session, *status, 11);
            break;
        }

        const auto& head = parser.get();
        const unsigned version = head.version();
        if (const auto status = check_head(head, options)) {
            co_await answer_and_close(session, *status, version);
            break;
        }

        Request req;
        bool body_consumed = true;
        const auto length = parser.content_length();
        if (length && *length > options.body_limit) {
            // Refused before a byte of it is read; the connection cannot be
            // reused after an unread body.
            req.body_status = BodyStatus::TooLarge;
            body_consumed = false;
        } else if (!parser.is_done()) {
            if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(k_continue), k_tuple);
                (void)wn;
                if (wec) break;
            }
            parser.body_limit(options.body_limit);
            auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, k_tuple);
            (void)bn;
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
        if (co_await send(stream, res, is_head, head_text)) break;
        if (!keep_alive) {
            if (!body_consumed) {
                co_await lingering_close(session);
            } else {
                stream.shutdown(tcp::socket::shutdown_send, ignored);
            }
            break;
        }
    }
    stream.close(ignored);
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

std::optional<bhttp::status> check_head(const Message::header_type& head, const ServerOptions& options) {
    std::size_t fields = 0;
    for (auto it = head.begin(); it != head.end() && fields <= options.max_fields; ++it) ++fields;
    if (fields > options.max_fields) return bhttp::status::request_header_fields_too_large;
    if (head.target().size() > options.target_limit) return bhttp::status::uri_too_long;
    return std::nullopt;
}

asio::awaitable<Result<void>> serve(tcp::acceptor& acceptor, Runtime& runtime, Service service,
                                    asio::awaitable<void> shutdown, ServerOptions options) {
    auto state = std::make_shared<DrainState>(runtime);
    state->main = co_await asio::this_coro::executor;

    const auto interval = std::clamp<Clock::duration>(options.header_timeout / 4, std::chrono::milliseconds(5),
                                                      std::chrono::seconds(1));
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        asio::co_spawn(runtime.worker(i), sweep_worker(state, i, interval), asio::detached);
    }

    // The signal task: whether shutdown completes or fails, the trigger goes.
    // It starts on this thread, ahead of the first accept, so once any client
    // has been served the signals are certain to be caught.
    asio::co_spawn(state->main, std::move(shutdown), [state](std::exception_ptr) { begin_stop(state); });

    net::AcceptLoop accepting{
        acceptor,
        net::AcceptOptions{.max_connections = options.max_connections, .error_pause = options.accept_error_pause},
        net::AcceptHandlers{
            .next_executor = [&runtime] { return runtime.next_worker(); },
            .on_connection =
                [&](tcp::socket socket, const tcp::endpoint&, net::ConnectionSlot slot) {
                    state->open.fetch_add(1);
                    auto ex = socket.get_executor();
                    asio::co_spawn(ex,
                                   net::holding(std::move(slot),
                                                run_session(state, service, options, std::move(socket))),
                                   [](std::exception_ptr e) {
                                       if (!e) return;
                                       try {
                                           std::rethrow_exception(e);
                                       } catch (const std::exception& failure) {
                                           ZLOG_ERROR(k_server_target, "connection task failed",
                                                      log::kv("error", std::string_view{failure.what()}));
                                       }
                                   });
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
        }};
    state->accepting = &accepting;
    const error_code ended = co_await accepting.run();
    state->accepting = nullptr;
    if (ended) co_return Error{system_error_text(ended)};

    ZLOG_TRACE(k_server_target, "signal received, not accepting new connections");
    error_code ignored;
    acceptor.close(ignored);

    ZLOG_TRACE(k_server_target, "waiting for " + std::to_string(state->open.load()) + " task(s) to finish");
    asio::steady_timer waiter{state->main, asio::steady_timer::time_point::max()};
    state->waiter = &waiter;
    while (state->open.load() != 0) co_await waiter.async_wait(k_tuple);
    state->waiter = nullptr;
    co_return Result<void>{};
}

}  // namespace zelvane::http
