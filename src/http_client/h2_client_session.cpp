#include "http_client/h2_client_session.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

namespace zelvane::http_client {

namespace {

// Receive windows far above the largest answer we accept, so that no answer
// waits for a WINDOW_UPDATE round trip (RFC 9113 6.9), even when every
// stream the server allows is answering at once. nghttp2 sends the updates
// as the data is consumed.
constexpr std::int32_t k_stream_window = 1 << 18;
constexpr std::int32_t k_connection_window = 1 << 24;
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

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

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

struct H2ClientSession::Exchange : std::enable_shared_from_this<Exchange> {
    void* tag = nullptr;  // null once released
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
    Handle next_finished;
};

namespace {

using Exchange = H2ClientSession::Exchange;

// A stream lost with its connection: not processed when nothing of an
// answer came.
Failure lost(const Exchange& x, std::string cause) {
    if (!x.answered) return Failure::unprocessed(std::move(cause));
    return Failure::reading(x.head, std::move(cause));
}

// nghttp2 resets a stream whose answer breaks HTTP's rules (RFC 9113 8.1.1)
// with PROTOCOL_ERROR, as a server might: say that it was us, and why.
std::string rejection(const Exchange& x, std::uint32_t code) {
    if (x.content_length && x.data_seen > *x.content_length) {
        return "answer body longer than its content-length (we reset the stream)";
    }
    if (x.content_length && x.end_seen && x.data_seen < *x.content_length) {
        return "answer body shorter than its content-length (we reset the stream)";
    }
    return fmt::format("answer broke HTTP/2 rules (we reset the stream: {})", nghttp2_http2_strerror(code));
}

// How a stream that closed before its answer was whole failed: whether the
// server can have processed it decides whether it may be sent again.
Failure closed_early(const Exchange& x, std::uint32_t code, bool beyond_goaway) {
    if (code == NGHTTP2_NO_ERROR) return Failure::send("stream ended without an answer");
    // RFC 9113 6.8: streams above the last-stream-id were not processed.
    if (beyond_goaway) return Failure::unprocessed("GOAWAY from server");
    if (code == NGHTTP2_REFUSED_STREAM) {
        // RFC 9113 8.7: a refused stream was not processed either.
        return x.answered ? Failure::send("stream refused by server") : Failure::refused("stream refused by server");
    }
    return Failure::reading(x.head, fmt::format("stream reset by server ({})", nghttp2_http2_strerror(code)));
}

// A field of the answer's head that we keep. False when out of memory.
bool read_field(Exchange& x, std::string_view name, std::string_view value, std::size_t max_body) {
    if (name == ":status") {
        unsigned code = 0;
        std::from_chars(value.data(), value.data() + value.size(), code);
        x.answer.status = code;
    } else if (name == "content-length") {
        // Sized once; the bound is checked as the data comes.
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc{} && end == value.data() + value.size()) {
            x.content_length = length;
            if (length <= max_body) {
                try {
                    x.answer.body.reserve(length);
                } catch (const std::exception&) {
                }
            }
        }
    } else if (name == "location") {
        try {
            x.answer.location.assign(value);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct H2ClientSession::Callbacks {
    static H2ClientSession& self(void* user) { return *static_cast<H2ClientSession*>(user); }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& x = *static_cast<Exchange*>(source->ptr);
        const std::size_t n = std::min(length, x.body.size() - x.sent);
        if (n > 0) std::memcpy(buf, x.body.data() + x.sent, n);
        x.sent += n;
        if (x.sent == x.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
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
            auto* x = c.find(frame->hd.stream_id);
            if (x != nullptr && !x->done) {
                c.fail(*x, Failure::reading(x->head, rejection(*x, frame->rst_stream.error_code)));
            }
        }
        return 0;
    }

    static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& c = self(user);
        auto* x = c.find(frame->hd.stream_id);
        if (x == nullptr) return 0;
        // Timed out while queued behind the server's stream limit: never sent.
        if (x->done) return NGHTTP2_ERR_CANCEL;
        x->sending = true;
        ++c.streams_opened_;
        return 0;
    }

    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& c = self(user);
        if (frame->hd.stream_id == c.incomplete_) c.incomplete_ = 0;
        auto it = c.streams_.find(frame->hd.stream_id);
        if (it == c.streams_.end()) return 0;
        auto x = std::move(it->second);
        c.streams_.erase(it);
        c.fail(*x,
               Failure::unprocessed(c.goaway_received_ ? "GOAWAY from server"
                                                       : fmt::format("request not sent: {}", nghttp2_strerror(error))));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& c = self(user);
        auto* x = c.find(frame->hd.stream_id);
        if (x == nullptr || x->done) return 0;
        x->answered = true;
        // RFC 9113 6.5.2 sizes a field as name + value + 32.
        x->head_bytes += namelen + valuelen + 32;
        if (x->head_bytes > c.options_.max_head) {
            c.fail(*x, Failure::reading(x->head, fmt::format("answer head over {} bytes", c.options_.max_head)));
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
        }
        if (x->head) return 0;  // trailers
        if (!read_field(*x, {reinterpret_cast<const char*>(name), namelen},
                        {reinterpret_cast<const char*>(value), valuelen}, c.options_.max_body)) {
            c.fail(*x, Failure::send("out of memory"));
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& c = self(user);
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS: {
                auto* x = c.find(frame->hd.stream_id);
                if (x == nullptr || x->done || x->head) break;
                if (x->answer.status >= 100 && x->answer.status < 200) {
                    // An interim answer (RFC 9110 15.2): the final one follows.
                    x->answer.status = 0;
                    x->answer.location.clear();
                    break;
                }
                x->head = true;
                break;
            }
            case NGHTTP2_SETTINGS:
                if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) c.settings_received_ = true;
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
        auto* x = c.find(id);
        if (x == nullptr || x->done) return 0;
        x->answered = true;
        if (x->answer.body.size() + len > c.options_.max_body) {
            c.fail(*x, Failure::body(fmt::format("answer body over {} bytes", c.options_.max_body)));
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            return 0;
        }
        // nghttp2 is C: nothing may be thrown through it.
        try {
            x->answer.body.insert(x->answer.body.end(), data, data + len);
        } catch (const std::exception&) {
            c.fail(*x, Failure::body("out of memory"));
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto& c = self(user);
        if (id == c.incomplete_) c.incomplete_ = 0;
        auto it = c.streams_.find(id);
        if (it == c.streams_.end()) return 0;
        auto x = std::move(it->second);
        c.streams_.erase(it);
        if (x->done) return 0;
        if (code == NGHTTP2_NO_ERROR && x->head) {
            ++c.answers_;
            c.finish(*x);
        } else {
            c.fail(*x, closed_early(*x, code, c.goaway_received_ && id > c.goaway_last_stream_));
        }
        return 0;
    }
};

H2ClientSession::H2ClientSession(H2Options options) : options_{options} {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return;
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_before_frame_send_callback(cb, Callbacks::before_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, Callbacks::on_frame_not_send);
    nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_settings(option, k_max_settings);
    nghttp2_option_set_max_outbound_ack(option, k_max_outbound_ack);
    nghttp2_mem mem{
        &blocks_,
        [](std::size_t size, void* pool) { return static_cast<BlockPool*>(pool)->allocate(size); },
        [](void* block, void* pool) { static_cast<BlockPool*>(pool)->release(block); },
        [](std::size_t count, std::size_t size, void* pool) {
            return static_cast<BlockPool*>(pool)->allocate_zeroed(count, size);
        },
        [](void* block, std::size_t size, void* pool) {
            return static_cast<BlockPool*>(pool)->reallocate(block, size);
        },
    };
    nghttp2_session_client_new3(&session_, cb, this, option, &mem);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
}

H2ClientSession::~H2ClientSession() {
    if (session_ != nullptr) nghttp2_session_del(session_);
}

bool H2ClientSession::start() {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(k_stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.max_head)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, k_connection_window) == 0;
}

H2ClientSession::Exchange* H2ClientSession::find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::size_t H2ClientSession::frames_queued() const { return nghttp2_session_get_outbound_queue_size(session_); }

std::uint32_t H2ClientSession::stream_limit() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

void H2ClientSession::fail(Exchange& x, Failure f) {
    if (x.done) return;
    x.failure = std::move(f);
    finish(x);
}

void H2ClientSession::finish(Exchange& x) {
    x.done = true;
    if (x.tag == nullptr) return;  // released: nobody waits for it
    Handle self = x.shared_from_this();
    if (finished_tail_ == nullptr) {
        finished_head_ = std::move(self);
    } else {
        finished_tail_->next_finished = std::move(self);
    }
    finished_tail_ = &x;
}

std::optional<H2ClientSession::Finished> H2ClientSession::next_finished() {
    if (!finished_head_) return std::nullopt;
    Handle x = std::move(finished_head_);
    finished_head_ = std::move(x->next_finished);
    if (!finished_head_) finished_tail_ = nullptr;
    if (x->failure) return Finished{x->tag, std::move(*x->failure)};
    return Finished{x->tag, std::move(x->answer)};
}

H2ClientSession::Handle H2ClientSession::submit(const H2Request& request, void* tag) {
    auto x = std::make_shared<Exchange>();
    x->tag = tag;
    x->request = &request;
    x->body = request.body;
    waiting_.push_back(x);
    return x;
}

void H2ClientSession::release(const Handle& x) {
    x->request = nullptr;
    if (x->id >= 0 && x->sent < x->body.size()) {
        x->body_copy.assign(x->body.begin(), x->body.end());
        x->body = x->body_copy;
    }
    if (x->tag == nullptr) return;
    x->tag = nullptr;
    // Still queued only when its caller gave up before taking it.
    Exchange* before = nullptr;
    for (Exchange* at = finished_head_.get(); at != nullptr; before = at, at = at->next_finished.get()) {
        if (at != x.get()) continue;
        Handle after = std::move(at->next_finished);
        if (finished_tail_ == at) finished_tail_ = before;
        (before == nullptr ? finished_head_ : before->next_finished) = std::move(after);
        break;
    }
}

bool H2ClientSession::cancel(const Handle& x, bool by_caller) {
    if (x->done) return false;
    fail(*x, by_caller ? Failure::cancellation() : x->answered ? Failure::timeout(x->head) : Failure::silent_timeout());
    if (closed_ || aborting()) return false;
    if (x->sending) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, x->id, NGHTTP2_CANCEL);
        return true;
    }
    drop(x);
    return false;
}

// A waiting request may go to nghttp2: no stream's request is incomplete
// (nghttp2 writes every new stream's HEADERS before any DATA, so the next
// stream opens only after the last one's END_STREAM went), and the server's
// stream limit has room, so that nghttp2 sends it at once: a request held
// back stays in `waiting_`, where its deadline can drop it.
bool H2ClientSession::can_open_stream() const {
    return incomplete_ == 0 && !waiting_.empty() && streams_.size() < stream_limit();
}

// Gives one waiting request to nghttp2 when it may go. True when there is
// something new to send.
bool H2ClientSession::open_next_stream() {
    if (going_away()) {
        for (auto& x : waiting_) {
            fail(*x, Failure::unprocessed(goaway_received_ ? "GOAWAY from server" : "connection going away"));
        }
        waiting_.clear();
        return false;
    }
    while (can_open_stream()) {
        auto x = std::move(waiting_.front());
        waiting_.pop_front();
        if (x->done || x->request == nullptr) continue;
        if (open(x)) return true;
    }
    return false;
}

// Forgets an exchange that ended before its HEADERS went: out of
// `waiting_`, or, when nghttp2 already held it (the server lowered its
// limit), cancelled there. nghttp2 then keeps only the cancelled HEADERS
// until its limit lets it drop them; nothing after it goes to nghttp2 till
// then, so that is one per connection at most.
void H2ClientSession::drop(const Handle& x) {
    if (x->id < 0) {
        auto it = std::find(waiting_.begin(), waiting_.end(), x);
        if (it != waiting_.end()) waiting_.erase(it);
        return;
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, x->id, NGHTTP2_CANCEL);
    nghttp2_session_set_stream_user_data(session_, x->id, nullptr);
    streams_.erase(x->id);
}

bool H2ClientSession::open(const Handle& x) {
    const H2Request& r = *x->request;
    x->request = nullptr;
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
    body.source.ptr = x.get();
    body.read_callback = Callbacks::read_body;
    // nghttp2 copies the header fields.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, n, r.post ? &body : nullptr, x.get());
    if (id < 0) {
        fail(*x, Failure::unprocessed(fmt::format("cannot open a stream: {}", nghttp2_strerror(id))));
        return false;
    }
    x->id = id;
    streams_.emplace(id, x);
    incomplete_ = id;
    return true;
}

bool H2ClientSession::receive(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    now_ = now;
    if (!scan(data, size)) return false;  // a flood: given up
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv == NGHTTP2_ERR_FLOODED) {
        // The session is over: no GOAWAY.
        end_cause_ = fmt::format("HTTP/2 flood: more than {} frames to acknowledge at once", k_max_outbound_ack);
        abuse_ = H2Abuse::Flood;
        blame_server(end_cause_);
        return false;
    }
    if (rv < 0) {
        end_cause_ = fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
        return false;
    }
    return true;
}

bool H2ClientSession::want_write() const {
    return nghttp2_session_want_write(session_) != 0 || can_open_stream() || (going_away() && !waiting_.empty());
}

// Everything nghttp2 has to send, then the next waiting request (its
// HEADERS and DATA), and so on, into one buffer.
bool H2ClientSession::collect(std::vector<std::uint8_t>& out) {
    do {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                end_cause_ = fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(n)));
                return false;
            }
            if (n == 0) break;
            out.insert(out.end(), data, data + n);
        }
    } while (open_next_stream());
    return true;
}

std::optional<std::string> H2ClientSession::closing() const {
    if (aborting()) return abort_cause_;
    if (goaway_sent_ && streams_.empty()) return "closed while idle";
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        return goaway_received_ ? "GOAWAY from server" : "HTTP/2 session ended";
    }
    return std::nullopt;
}

bool H2ClientSession::shutdown() {
    if (closed_ || goaway_sent_) return false;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    return true;
}

void H2ClientSession::close(const std::string& cause) {
    if (closed_) return;
    closed_ = true;
    // nghttp2 is never called again, so the streams it points at may go.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, x] : streams) fail(*x, lost(*x, cause));
    for (auto& x : waiting_) fail(*x, Failure::unprocessed(cause));
    waiting_.clear();
    incomplete_ = 0;
}

// Fails every exchange with the server at fault: never sent again (not
// even on a new connection to it), and counted against the resolver.
void H2ClientSession::blame_server(const std::string& cause) {
    for (auto& [id, x] : streams_) fail(*x, Failure::reading(x->head, cause));
    for (auto& x : waiting_) fail(*x, Failure::send(cause));
    waiting_.clear();
}

void H2ClientSession::give_up(H2Abuse why, std::string cause) {
    if (closed_ || aborting()) return;
    abuse_ = why;
    blame_server(cause);
    abort_cause_ = std::move(cause);
    goaway_sent_ = true;
    // The streams stay (nghttp2 points at them) until the connection closes.
    nghttp2_session_terminate_session(session_, why == H2Abuse::Flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_NO_ERROR);
}

bool H2ClientSession::stalled() const { return !closed_ && !aborting() && streams_.empty() && !waiting_.empty(); }

void H2ClientSession::credit_frames() { credit_.add(Clock::now(), 1); }

// The last second, sliding: this one's count and the share of the one
// before that still falls inside it.
bool H2ClientSession::count_idle_frame(std::uint8_t type, bool empty_data) {
    const double idle = idle_frames_.add(now_, 1);
    const double credit = credit_.at(now_);
    if (idle <= options_.flood_frames + k_flood_credit * credit) return true;
    give_up(H2Abuse::Flood, fmt::format("HTTP/2 flood: more than {} frames without progress in 1 s ({})",
                                        options_.flood_frames, frame_name(type, empty_data)));
    return false;
}

// The server's bytes are frames from the first (its preface is a SETTINGS
// frame): a 9-byte head, then the payload, skipped here but for a padded
// DATA frame's pad length.
bool H2ClientSession::scan(const std::uint8_t* p, std::size_t n) {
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
bool H2ClientSession::scanned_frame(std::size_t data) {
    const auto& f = scan_;
    const bool end = (f.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    Exchange* x = f.stream != 0 ? find(f.stream) : nullptr;
    const bool live = x != nullptr && !x->done;
    bool idle = true;
    switch (f.type) {
        case NGHTTP2_DATA:
            if (live) {
                x->data_seen += data;
                x->end_seen = x->end_seen || end;
            }
            idle = !live || (data == 0 && !end);
            break;
        case NGHTTP2_HEADERS:
            if (live) x->end_seen = x->end_seen || end;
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
