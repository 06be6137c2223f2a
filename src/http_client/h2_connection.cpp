#include "http_client/h2_connection.hpp"

#include "core/deadline.hpp"
#include "core/host_port.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

namespace zelvane::http_client {

using boost::system::error_code;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// Awaited as an operation, without the coroutine frame use_awaitable makes
// for it: an exchange's wait is held once for every query in flight.
constexpr auto k_deferred_tuple = asio::as_tuple(asio::deferred);
// Receive windows far above the largest answer we accept, so that no answer
// waits for a WINDOW_UPDATE round trip (RFC 9113 6.9), even when every
// stream the server allows is answering at once. nghttp2 sends the updates
// as the data is consumed.
constexpr std::int32_t k_stream_window = 1 << 18;
constexpr std::int32_t k_connection_window = 1 << 24;
constexpr std::size_t k_read_buffer = 1 << 14;
// A server's honest SETTINGS has a handful of entries, and we send every
// acknowledgement in the turn that queued it: nghttp2 ends the session past
// these (its defaults are 32 and 1000). Our own flood bound, over a second,
// is lower and so speaks first, unless many requests of ours raised it.
constexpr std::size_t k_max_settings = 16;
constexpr std::size_t k_max_outbound_ack = 512;
// Frames without progress each request of ours allows: the server's
// WINDOW_UPDATEs for its DATA (stream and connection), or, for a stream we
// reset, its answer in flight, with room to spare.
constexpr double k_flood_credit = 4;
// How long a connection we gave up on waits for its GOAWAY to go.
constexpr auto k_goaway_linger = std::chrono::seconds{1};
constexpr std::string_view k_target = "zelvane::upstream::h2_connection";

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

struct H2Connection::Stream {
    Stream(const asio::any_io_executor& ex, Clock::time_point deadline) : wake{ex, deadline} {}
    std::int32_t id = -1;
    // The request while it waits to be given to nghttp2; null once given, or
    // once its exchange has ended.
    const H2Request* request = nullptr;
    // The request's body: the caller's bytes while the exchange lasts (they
    // outlive it); copied into `body_copy` only when the exchange ends
    // before nghttp2 has read them all.
    ByteView body;
    Bytes body_copy;
    std::size_t sent = 0;
    Answer answer;
    std::size_t head_bytes = 0;
    bool sending = false;   // nghttp2 is about to send its HEADERS: frames may follow
    bool head = false;      // the final answer head arrived
    bool answered = false;  // any byte of an answer arrived (an interim head included)
    bool done = false;
    // The answer's content-length, and its DATA as the frames announce it
    // (read ahead of nghttp2): why nghttp2 reset the stream, when it did.
    std::optional<std::size_t> content_length;
    std::size_t data_seen = 0;
    bool end_seen = false;
    std::optional<Failure> failure;
    // Wakes the exchange: expires at its deadline, and is cancelled when the
    // stream is done. One timer per exchange, waited on in its own frame.
    asio::steady_timer wake;
};

namespace {

void fail(H2Connection::Stream& s, Failure f) {
    if (s.done) return;
    s.failure = std::move(f);
    s.done = true;
    s.wake.cancel();
}

// A stream lost with its connection: not processed when nothing of an
// answer came.
Failure lost(const H2Connection::Stream& s, std::string cause) {
    if (!s.answered) return Failure::unprocessed(std::move(cause));
    return Failure::reading(s.head, std::move(cause));
}

// nghttp2 resets a stream whose answer breaks HTTP's rules (RFC 9113 8.1.1)
// with PROTOCOL_ERROR, as a server might: say that it was us, and why.
std::string rejection(const H2Connection::Stream& s, std::uint32_t code) {
    if (s.content_length && s.data_seen > *s.content_length) {
        return "answer body longer than its content-length (we reset the stream)";
    }
    if (s.content_length && s.end_seen && s.data_seen < *s.content_length) {
        return "answer body shorter than its content-length (we reset the stream)";
    }
    return fmt::format("answer broke HTTP/2 rules (we reset the stream: {})", nghttp2_http2_strerror(code));
}

std::string frame_name(std::uint8_t type, bool empty_data) {
    switch (type) {
        case NGHTTP2_DATA: return empty_data ? "empty DATA" : "DATA";
        case NGHTTP2_HEADERS: return "HEADERS";
        case NGHTTP2_PRIORITY: return "PRIORITY";
        case NGHTTP2_RST_STREAM: return "RST_STREAM";
        case NGHTTP2_SETTINGS: return "SETTINGS";
        case NGHTTP2_PING: return "PING";
        case NGHTTP2_GOAWAY: return "GOAWAY";
        case NGHTTP2_WINDOW_UPDATE: return "WINDOW_UPDATE";
        default: return fmt::format("type 0x{:02x}", type);
    }
}

}  // namespace

struct H2Callbacks {
    static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& s = *static_cast<H2Connection::Stream*>(source->ptr);
        const std::size_t n = std::min(length, s.body.size() - s.sent);
        if (n > 0) std::memcpy(buf, s.body.data() + s.sent, n);
        s.sent += n;
        if (s.sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& c = self(user);
        const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (request_end) {
            if (frame->hd.stream_id == c.incomplete_) c.incomplete_ = 0;
            c.credit_frames();
        }
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // The server may have frames in flight for a stream we reset.
            c.credit_frames();
            // Ours reset streams already done; one still going is nghttp2's verdict on the answer.
            auto* s = c.find(frame->hd.stream_id);
            if (s != nullptr && !s->done) {
                fail(*s, Failure::reading(s->head, rejection(*s, frame->rst_stream.error_code)));
            }
        }
        return 0;
    }

    static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* s = self(user).find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        // Timed out while queued behind the server's stream limit: never sent.
        if (s->done) return NGHTTP2_ERR_CANCEL;
        s->sending = true;
        ++self(user).streams_opened_;
        return 0;
    }

    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& c = self(user);
        if (frame->hd.stream_id == c.incomplete_) c.incomplete_ = 0;
        auto it = c.streams_.find(frame->hd.stream_id);
        if (it == c.streams_.end()) return 0;
        auto s = std::move(it->second);
        c.streams_.erase(it);
        const bool going_away = c.goaway_received_;
        fail(*s, Failure::unprocessed(going_away ? "GOAWAY from server"
                                                 : fmt::format("request not sent: {}", nghttp2_strerror(error))));
        if (c.streams_.empty()) c.arm_idle();
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& c = self(user);
        auto* s = c.find(frame->hd.stream_id);
        if (s == nullptr || s->done) return 0;
        s->answered = true;
        // RFC 9113 6.5.2 sizes a field as name + value + 32.
        s->head_bytes += namelen + valuelen + 32;
        if (s->head_bytes > c.options_.max_head) {
            fail(*s, Failure::reading(s->head, fmt::format("answer head over {} bytes", c.options_.max_head)));
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
        }
        if (s->head) return 0;  // trailers
        const std::string_view n{reinterpret_cast<const char*>(name), namelen};
        const std::string_view v{reinterpret_cast<const char*>(value), valuelen};
        if (n == ":status") {
            unsigned code = 0;
            std::from_chars(v.data(), v.data() + v.size(), code);
            s->answer.status = code;
        } else if (n == "content-length") {
            // Sized once; the bound is checked as the data comes.
            std::size_t length = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
            if (ec == std::errc{} && end == v.data() + v.size()) {
                s->content_length = length;
                if (length <= c.options_.max_body) {
                    try {
                        s->answer.body.reserve(length);
                    } catch (const std::exception&) {
                    }
                }
            }
        } else if (n == "location") {
            try {
                s->answer.location.assign(v);
            } catch (const std::exception&) {
                fail(*s, Failure::send("out of memory"));
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& c = self(user);
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS: {
                auto* s = c.find(frame->hd.stream_id);
                if (s == nullptr || s->done || s->head) break;
                if (s->answer.status >= 100 && s->answer.status < 200) {
                    // An interim answer (RFC 9110 15.2): the final one follows.
                    s->answer.status = 0;
                    s->answer.location.clear();
                    break;
                }
                s->head = true;
                break;
            }
            case NGHTTP2_SETTINGS:
                if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                    c.settings_received_ = true;
                    c.settings_wait_.notify();
                }
                break;
            case NGHTTP2_GOAWAY:
                c.goaway_received_ = true;
                c.goaway_last_stream_ = frame->goaway.last_stream_id;
                break;
            default: break;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto& c = self(user);
        auto* s = c.find(id);
        if (s == nullptr || s->done) return 0;
        s->answered = true;
        if (s->answer.body.size() + len > c.options_.max_body) {
            fail(*s, Failure::body(fmt::format("answer body over {} bytes", c.options_.max_body)));
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            return 0;
        }
        // nghttp2 is C: nothing may be thrown through it.
        try {
            s->answer.body.insert(s->answer.body.end(), data, data + len);
        } catch (const std::exception&) {
            fail(*s, Failure::body("out of memory"));
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto& c = self(user);
        if (id == c.incomplete_) c.incomplete_ = 0;
        auto it = c.streams_.find(id);
        if (it == c.streams_.end()) return 0;
        auto s = std::move(it->second);
        c.streams_.erase(it);
        if (!s->done) {
            if (code == NGHTTP2_NO_ERROR && s->head) {
                s->done = true;
                ++c.answers_;
            } else if (code == NGHTTP2_NO_ERROR) {
                fail(*s, Failure::send("stream ended without an answer"));
            } else if (c.goaway_received_ && id > c.goaway_last_stream_) {
                // RFC 9113 6.8: streams above the last-stream-id were not processed.
                fail(*s, Failure::unprocessed("GOAWAY from server"));
            } else if (code == NGHTTP2_REFUSED_STREAM) {
                // RFC 9113 8.7: a refused stream was not processed either.
                fail(*s, s->answered ? Failure::send("stream refused by server")
                                     : Failure::refused("stream refused by server"));
            } else {
                fail(*s, Failure::reading(s->head,
                                          fmt::format("stream reset by server ({})", nghttp2_http2_strerror(code))));
            }
        }
        s->wake.cancel();
        if (c.streams_.empty()) c.arm_idle();
        return 0;
    }
};

std::shared_ptr<H2Connection> H2Connection::make(H2Stream stream, H2Options options) {
    return std::shared_ptr<H2Connection>{new H2Connection{std::move(stream), options}};
}

H2Connection::H2Connection(H2Stream stream, H2Options options)
    : stream_{std::move(stream)},
      executor_{std::visit([](auto& s) { return s.get_executor(); }, stream_)},
      options_{options},
      read_buffer_(k_read_buffer),
      settings_wait_{executor_},
      idle_timer_{executor_},
      stall_timer_{executor_} {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
        error_code ec;
        const auto peer = tls->lowest_layer().remote_endpoint(ec);
        if (!ec) {
            peer_ = host_port_text(peer.address().to_string(), peer.port());
        }
    }
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, H2Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_before_frame_send_callback(cb, H2Callbacks::before_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, H2Callbacks::on_frame_not_send);
    nghttp2_session_callbacks_set_on_header_callback(cb, H2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, H2Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, H2Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, H2Callbacks::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_settings(option, k_max_settings);
    nghttp2_option_set_max_outbound_ack(option, k_max_outbound_ack);
    nghttp2_session_client_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
}

H2Connection::~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
}

H2Connection::Stream* H2Connection::find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::size_t H2Connection::frames_queued() const { return nghttp2_session_get_outbound_queue_size(session_); }

asio::awaitable<boost::system::result<void, Failure>> H2Connection::start(Clock::time_point deadline) {
    auto self = shared_from_this();
    if (session_ == nullptr) co_return Failure::send("cannot create an HTTP/2 session");
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(k_stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.max_head)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, k_connection_window) != 0) {
        close("cannot set up the HTTP/2 session");
        co_return Failure::send(close_cause_);
    }
    asio::co_spawn(executor_, read_loop(self), asio::detached);
    schedule_write();  // the preface, our SETTINGS and the window in one write
    Deadline expiry{executor_};
    expiry.arm(deadline, [this] { settings_wait_.notify(); });
    Deadline::Scope disarm{expiry};
    while (!settings_received_ && !closed_ && !expiry.expired()) co_await settings_wait_.wait();
    if (closed_) co_return Failure::send(close_cause_);
    if (!settings_received_) {
        close("no SETTINGS from server");
        co_return Failure::send(close_cause_);
    }
    arm_idle();
    co_return boost::system::result<void, Failure>{};
}

asio::awaitable<H2Result> H2Connection::exchange(const H2Request& r, Clock::time_point deadline) {
    auto self = shared_from_this();
    if (!open()) co_return Failure::unprocessed(closed_ ? close_cause_ : "connection going away");
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return Failure::cancellation();
    }
    auto s = std::make_shared<Stream>(executor_, deadline);
    s->request = &r;
    s->body = r.body;
    // `r` and its body live as long as this frame: a stream still waiting
    // forgets the request, and one whose body nghttp2 may still read keeps
    // a copy of what is left, however the exchange ends.
    struct Forget {
        Stream& s;
        ~Forget() {
            s.request = nullptr;
            if (s.id >= 0 && s.sent < s.body.size()) {
                s.body_copy.assign(s.body.begin(), s.body.end());
                s.body = s.body_copy;
            }
        }
    } forget{*s};
    waiting_.push_back(s);
    schedule_write();

    while (!s->done) {
        // A terminal cancellation of the caller (a hedge that lost) ends the
        // wait too, and the stream is reset like one that timed out.
        co_await s->wake.async_wait(k_deferred_tuple);
        if (s->done) continue;
        const bool cancelled =
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
        if (!cancelled && Clock::now() < deadline) continue;
        fail(*s, cancelled     ? Failure::cancellation()
                 : s->answered ? Failure::timeout(s->head)
                               : Failure::silent_timeout());
        if (closed_ || !abort_cause_.empty()) continue;
        if (s->sending) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
            schedule_write();
        } else {
            drop(s);
        }
    }
    if (s->failure) co_return std::move(*s->failure);
    co_return std::move(s->answer);
}

// A waiting request may go to nghttp2: no stream's request is incomplete
// (nghttp2 writes every new stream's HEADERS before any DATA, so the next
// stream opens only after the last one's END_STREAM went), and the server's
// stream limit has room, so that nghttp2 sends it at once: a request held
// back stays in `waiting_`, where its deadline can drop it.
bool H2Connection::can_open_stream() const {
    return incomplete_ == 0 && !waiting_.empty() &&
           streams_.size() < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// Gives one waiting request to nghttp2 when it may go. True when there is
// something new to send.
bool H2Connection::open_next_stream() {
    if (goaway_received_ || goaway_sent_) {
        for (auto& s : waiting_) {
            fail(*s, Failure::unprocessed(goaway_received_ ? "GOAWAY from server" : "connection going away"));
        }
        waiting_.clear();
        return false;
    }
    while (can_open_stream()) {
        auto s = std::move(waiting_.front());
        waiting_.pop_front();
        if (s->done || s->request == nullptr) continue;
        if (submit(s)) return true;
    }
    return false;
}

// Forgets an exchange that ended before its HEADERS went: out of
// `waiting_`, or, when nghttp2 already held it (the server lowered its
// limit), cancelled there. nghttp2 then keeps only the cancelled HEADERS
// until its limit lets it drop them; nothing after it goes to nghttp2 till
// then, so that is one per connection at most.
void H2Connection::drop(const std::shared_ptr<Stream>& s) {
    if (s->id < 0) {
        auto it = std::find(waiting_.begin(), waiting_.end(), s);
        if (it != waiting_.end()) waiting_.erase(it);
        return;
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    nghttp2_session_set_stream_user_data(session_, s->id, nullptr);
    streams_.erase(s->id);
    if (streams_.empty()) arm_idle();
}

bool H2Connection::submit(const std::shared_ptr<Stream>& s) {
    const H2Request& r = *s->request;
    s->request = nullptr;
    const std::string length = std::to_string(r.body.size());
    nghttp2_nv headers[8];
    std::size_t n = 0;
    const auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
        headers[n++] = {const_cast<std::uint8_t*>(bytes_of(name)), const_cast<std::uint8_t*>(bytes_of(value)),
                        name.size(), value.size(), flags};
    };
    add(":method", r.post ? "POST" : "GET");
    add(":scheme", "https");
    add(":authority", r.authority);
    add(":path", r.path);
    if (r.post) add("content-type", r.content_type);
    add("accept", r.accept);
    if (r.post) add("content-length", length);
    // Kept out of the HPACK tables (RFC 7541 7.1.3).
    if (!r.authorization.empty()) add("authorization", r.authorization, NGHTTP2_NV_FLAG_NO_INDEX);

    nghttp2_data_provider body{};
    body.source.ptr = s.get();
    body.read_callback = H2Callbacks::read_body;
    // nghttp2 copies the header fields.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, n, r.post ? &body : nullptr, s.get());
    if (id < 0) {
        fail(*s, Failure::unprocessed(fmt::format("cannot open a stream: {}", nghttp2_strerror(id))));
        return false;
    }
    s->id = id;
    streams_.emplace(id, s);
    incomplete_ = id;
    return true;
}

// `self` keeps the connection alive while it reads.
asio::awaitable<void> H2Connection::read_loop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
    // Once we gave up on the server (abort), nothing it sends matters.
    while (!closed_ && abort_cause_.empty()) {
        auto [ec, n] = co_await std::visit(
            [this](auto& s) { return s.async_read_some(asio::buffer(read_buffer_), k_tuple); }, stream_);
        if (closed_ || !abort_cause_.empty()) co_return;
        if (ec) {
            const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            close(eof ? (goaway_received_ ? "connection closed by server after GOAWAY" : "connection closed by server")
                      : "connection error: " + system_error_text(ec));
            co_return;
        }
        now_ = Clock::now();
        if (!scan(read_buffer_.data(), n)) co_return;  // a flood: abort() closes
        const auto rv = nghttp2_session_mem_recv(session_, read_buffer_.data(), n);
        if (rv == NGHTTP2_ERR_FLOODED) {
            // The session is over: no GOAWAY.
            std::string cause =
                fmt::format("HTTP/2 flood: more than {} frames to acknowledge at once", k_max_outbound_ack);
            abuse_ = H2Abuse::Flood;
            blame_server(cause);
            close(std::move(cause));
            co_return;
        }
        if (rv < 0) {
            close(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv))));
            co_return;
        }
        // SETTINGS and PING acknowledgements, window updates, resets, and
        // the requests that waited for the stream that just ended.
        if (want_write()) schedule_write();
        after_io();
    }
}

void H2Connection::schedule_write() {
    // A write in progress flushes again when it completes.
    if (closed_ || write_posted_ || writing_) return;
    write_posted_ = true;
    // Posted, so that every frame queued in this turn of the loop goes out in one write.
    asio::post(executor_, [self = shared_from_this()] {
        self->write_posted_ = false;
        self->flush();
    });
}

bool H2Connection::want_write() const {
    return nghttp2_session_want_write(session_) != 0 || can_open_stream() ||
           ((goaway_received_ || goaway_sent_) && !waiting_.empty());
}

void H2Connection::flush() {
    if (closed_ || writing_) return;
    write_buffer_.clear();
    // Everything nghttp2 has to send, then the next waiting request (its
    // HEADERS and DATA), and so on, into one buffer.
    do {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(n))));
                return;
            }
            if (n == 0) break;
            write_buffer_.insert(write_buffer_.end(), data, data + n);
        }
    } while (open_next_stream());
    watch_stall();
    if (write_buffer_.empty()) {
        after_io();
        return;
    }
    writing_ = true;
    std::visit(
        [this](auto& s) {
            asio::async_write(s, asio::buffer(write_buffer_), [self = shared_from_this()](error_code ec, std::size_t) {
                self->writing_ = false;
                if (ec) {
                    self->close(self->abort_cause_.empty() ? "connection error: " + system_error_text(ec)
                                                           : self->abort_cause_);
                    return;
                }
                self->flush();
            });
        },
        stream_);
}

void H2Connection::after_io() {
    if (closed_ || writing_ || write_posted_) return;
    if (!abort_cause_.empty()) {
        close(abort_cause_);  // our GOAWAY went
        return;
    }
    if (goaway_sent_ && streams_.empty()) {
        close("closed while idle");
        return;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        close(goaway_received_ ? "GOAWAY from server" : "HTTP/2 session ended");
    }
}

// Called whenever the last stream ends. One wait stays pending per idle
// spell or busy period and looks at the idle time when it fires, so a
// connection that goes idle after every exchange costs no timer each time.
void H2Connection::arm_idle() {
    idle_since_ = Clock::now();
    if (idle_armed_ || closed_ || options_.idle_timeout.count() <= 0) return;
    arm_idle_at(idle_since_ + options_.idle_timeout);
}

void H2Connection::arm_idle_at(Clock::time_point when) {
    idle_armed_ = true;
    idle_timer_.expires_at(when);
    idle_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        self->idle_armed_ = false;
        if (ec || self->closed_) return;
        const bool idle = self->streams_.empty() && self->waiting_.empty();
        if (idle && Clock::now() >= self->idle_since_ + self->options_.idle_timeout) {
            self->shutdown();
            return;
        }
        if (!idle) self->idle_since_ = Clock::now();
        self->arm_idle_at(self->idle_since_ + self->options_.idle_timeout);
    });
}

void H2Connection::shutdown() {
    if (closed_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    schedule_write();
}

void H2Connection::close(std::string cause) {
    if (closed_) return;
    closed_ = true;
    close_cause_ = std::move(cause);
    // nghttp2 is never called again, so the streams it points at may go.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) fail(*s, lost(*s, close_cause_));
    for (auto& s : waiting_) fail(*s, Failure::unprocessed(close_cause_));
    waiting_.clear();
    incomplete_ = 0;
    close_socket();
    settings_wait_.notify();
    idle_timer_.cancel();
    stall_timer_.cancel();
}

void H2Connection::close_socket() {
    std::visit(
        [](auto& s) {
            error_code ignored;
            s.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
            s.lowest_layer().close(ignored);
        },
        stream_);
}

// Fails every exchange with the server at fault: never sent again (not
// even on a new connection to it), and counted against the resolver.
void H2Connection::blame_server(const std::string& cause) {
    ZLOG_WARN(k_target, "closing HTTP/2 connection", log::kv("peer", peer_), log::kv("cause", cause));
    for (auto& [id, s] : streams_) fail(*s, Failure::reading(s->head, cause));
    for (auto& s : waiting_) fail(*s, Failure::send(cause));
    waiting_.clear();
}

void H2Connection::abort(std::string cause, std::uint32_t code) {
    if (closed_ || !abort_cause_.empty()) return;
    blame_server(cause);
    abort_cause_ = std::move(cause);
    goaway_sent_ = true;
    // The streams stay (nghttp2 points at them) until the connection closes.
    nghttp2_session_terminate_session(session_, code);
    schedule_write();
    stall_timer_.expires_after(k_goaway_linger);
    stall_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->close(self->abort_cause_);
    });
}

// Requests wait, and the server allows no stream: none is open, and none
// may open (its SETTINGS_MAX_CONCURRENT_STREAMS is 0).
bool H2Connection::stalled() const { return !closed_ && abort_cause_.empty() && streams_.empty() && !waiting_.empty(); }

// One wait per stall: when it ends with requests still waiting and no
// stream opened since it began, the server is not going to serve them.
void H2Connection::watch_stall() {
    if (stall_armed_ || options_.stall_timeout.count() <= 0 || !stalled()) return;
    stall_armed_ = true;
    stall_timer_.expires_after(options_.stall_timeout);
    stall_timer_.async_wait([self = shared_from_this(), opened = streams_opened_](const error_code& ec) {
        self->stall_armed_ = false;
        if (ec || !self->stalled()) return;
        if (self->streams_opened_ != opened) {
            self->watch_stall();
            return;
        }
        const auto limit = nghttp2_session_get_remote_settings(self->session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        self->abuse_ = H2Abuse::Stall;
        self->abort(fmt::format("server allowed no stream for {} (SETTINGS_MAX_CONCURRENT_STREAMS {})",
                                duration_text(self->options_.stall_timeout), limit),
                    NGHTTP2_NO_ERROR);
    });
}

void H2Connection::credit_frames() { credit_.add(Clock::now(), 1); }

// The last second, sliding: this one's count and the share of the one
// before that still falls inside it.
bool H2Connection::count_idle_frame(std::uint8_t type, bool empty_data) {
    const double idle = idle_frames_.add(now_, 1);
    const double credit = credit_.at(now_);
    if (idle <= options_.flood_frames + k_flood_credit * credit) return true;
    if (abort_cause_.empty() && !closed_) abuse_ = H2Abuse::Flood;
    abort(fmt::format("HTTP/2 flood: more than {} frames without progress in 1 s ({})", options_.flood_frames,
                      frame_name(type, empty_data)),
          NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
}

// The server's bytes are frames from the first (its preface is a SETTINGS
// frame): a 9-byte head, then the payload, skipped here but for a padded
// DATA frame's pad length.
bool H2Connection::scan(const std::uint8_t* p, std::size_t n) {
    auto& f = scan_;
    while (n > 0) {
        if (f.pad_next) {
            f.pad_next = false;
            const std::size_t pad = *p++;
            --n;
            --f.left;
            const std::size_t data = f.length > pad ? f.length - 1 - pad : 0;
            if (!scanned_frame(data)) return false;
            continue;
        }
        if (f.left > 0) {
            const std::size_t k = std::min(f.left, n);
            p += k;
            n -= k;
            f.left -= k;
            continue;
        }
        const std::size_t k = std::min(sizeof f.head - f.have, n);
        std::memcpy(f.head + f.have, p, k);
        f.have += k;
        p += k;
        n -= k;
        if (f.have < sizeof f.head) break;
        f.have = 0;
        f.length = (std::uint32_t{f.head[0]} << 16) | (std::uint32_t{f.head[1]} << 8) | f.head[2];
        f.type = f.head[3];
        f.flags = f.head[4];
        f.stream =
            static_cast<std::int32_t>(((std::uint32_t{f.head[5]} & 0x7f) << 24) | (std::uint32_t{f.head[6]} << 16) |
                                      (std::uint32_t{f.head[7]} << 8) | f.head[8]);
        f.left = f.length;
        if (f.type == NGHTTP2_DATA && (f.flags & NGHTTP2_FLAG_PADDED) != 0 && f.length > 0) {
            f.pad_next = true;
            continue;
        }
        if (!scanned_frame(f.type == NGHTTP2_DATA ? f.length : 0)) return false;
    }
    return true;
}

// Progress is a frame of a stream of ours that still runs: its answer's
// HEADERS, DATA that carries bytes or ends it, its reset.
bool H2Connection::scanned_frame(std::size_t data) {
    const auto& f = scan_;
    const bool end = (f.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    Stream* s = f.stream != 0 ? find(f.stream) : nullptr;
    const bool live = s != nullptr && !s->done;
    bool idle = true;
    switch (f.type) {
        case NGHTTP2_DATA:
            if (live) {
                s->data_seen += data;
                s->end_seen = s->end_seen || end;
            }
            idle = !live || (data == 0 && !end);
            break;
        case NGHTTP2_HEADERS:
            if (live) s->end_seen = s->end_seen || end;
            idle = !live;
            break;
        case NGHTTP2_RST_STREAM: idle = !live; break;
        // A promise is refused (we disabled push) and ends the connection;
        // header blocks are bounded by their size.
        case NGHTTP2_PUSH_PROMISE:
        case NGHTTP2_CONTINUATION: idle = false; break;
        default: break;  // PRIORITY, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, unknown types
    }
    return !idle || count_idle_frame(f.type, f.type == NGHTTP2_DATA && data == 0);
}

}  // namespace zelvane::http_client
