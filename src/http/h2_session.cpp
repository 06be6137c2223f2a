#include "http/h2_session.hpp"

#include "core/log.hpp"
#include "core/sliding_second.hpp"
#include "http/date.hpp"
#include "http/server_options.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zelvane::http {

namespace {

using Clock = H2ServerSession::Clock;

// Beast keeps a field's name and value lengths in 16 bits (with 2 bytes of
// separator) and throws beyond: such a field is over the head limit.
constexpr std::size_t k_field_part_limit = std::numeric_limits<std::uint16_t>::max() - 2;
// Frames that move nothing a request allows beside the per-second bound:
// the client's WINDOW_UPDATEs for its answer, a PING of its own.
constexpr double k_idle_credit_per_request = 4;
// SETTINGS entries per frame (there are 9 kinds), and the SETTINGS and PING
// ACKs (and our resets) queued for a client that does not read.
constexpr std::size_t k_max_settings = 16;
constexpr std::size_t k_max_outbound_ack = 100;
// How long the rest of a request answered early is read and dropped.
constexpr auto k_drain_time = std::chrono::seconds(1);
// The connection window every HTTP/2 connection starts with (RFC 9113
// section 6.9.2), ours before any WINDOW_UPDATE.
constexpr std::size_t k_initial_window = 65'535;
// What a request in the service counts against the answer budget until its
// answer is known: the largest DNS message.
constexpr std::size_t k_answer_reserve = 65'535;

enum class Phase : std::uint8_t { Head, Body, Service, Sending };

struct Stream {
    std::int32_t id = 0;
    RequestMessage message;
    BodyStatus body_status = BodyStatus::Complete;
    std::optional<bhttp::status> refusal;  // a head over the limits
    std::size_t head_bytes = 0;
    std::size_t fields = 0;
    bool has_host = false;
    std::string authority;
    bool head_only = false;
    bool request_done = false;  // END_STREAM came
    bool handed_out = false;
    bool closed = false;    // nghttp2 is done with it (an answer may still be owed)
    bool draining = false;  // answered; the rest of the request is dropped
    Phase phase = Phase::Head;
    Clock::time_point deadline = Clock::time_point::max();
    Response response;
    std::size_t sent = 0;
    std::size_t announced = 0;  // the content-length, when within the body limit
    std::size_t held = 0;       // body bytes received and not handed out: window not given back yet
    std::size_t charged = 0;    // answer bytes counted against the answer budget
};

bool is_hop_by_hop(std::string_view name) {
    for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
        if (name.size() == h.size() && std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return true;
        }
    }
    return false;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

H2BodyBudget& H2BodyBudget::process() {
    static H2BodyBudget budget{64 * 1'048'576};
    return budget;
}

std::size_t H2BodyBudget::take(std::size_t wanted) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t n = used >= limit_ ? 0 : std::min(wanted, limit_ - used);
        if (n == 0) return 0;
        if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return n;
    }
}

struct H2ServerSession::State {
    explicit State(H2Limits l)
        : limits{l}, budget{l.body_budget != nullptr ? *l.body_budget : H2BodyBudget::process()} {}
    ~State() {
        if (session != nullptr) nghttp2_session_del(session);
        budget.give(reserved);
    }

    H2Limits limits;
    H2BodyBudget& budget;
    nghttp2_session* session = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams;
    // Requests complete and not yet taken by the service.
    std::deque<Incoming> incoming;
    std::size_t owed = 0;
    // Request bodies: what this connection holds of the body budget (the
    // window it offers and the bytes received into unfinished bodies), and
    // what it has given back and not yet taken again. Their sum is the
    // connection window, and so is `window` once it has grown to it.
    std::size_t reserved = 0;
    std::size_t withheld = 0;
    std::size_t window = k_initial_window;
    // Answers: bytes of those given to nghttp2 and not yet sent.
    std::size_t answer_bytes = 0;
    Clock::time_point now{};
    std::optional<Clock::time_point> idle_from;
    SlidingSecond resets, idle_frames, credit;
    H2End ended = H2End::None;
    std::string cause;
    bool stopping = false;

    // The frame heads of the client's bytes, read ahead of nghttp2, which
    // skips some frames (unknown types, DATA of closed streams) unseen.
    std::size_t preface_left = k_h2_preface.size();
    std::uint8_t head[9]{};
    std::size_t head_have = 0;
    std::size_t payload_left = 0;

    Stream* find(std::int32_t id) {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }
    void erase(std::int32_t id) {
        const auto it = streams.find(id);
        if (it == streams.end()) return;
        release_body(*it->second);
        uncharge(*it->second);
        streams.erase(it);
        if (streams.empty()) idle_from = Clock::now();
    }

    // Body bytes that no longer wait in this connection (handed out with
    // their request, or dropped): their window may be granted again.
    void release(std::size_t n) {
        if (n == 0) return;
        reserved -= n;
        budget.give(n);
        withheld += n;
    }
    void release_body(Stream& s) { release(std::exchange(s.held, 0)); }

    // Grants again what was given back, as far as the body budget allows:
    // first by growing the window to its size, then through nghttp2, which
    // sends WINDOW_UPDATE once half the window is due (automatic updates are
    // off, so nothing else reopens it).
    void regrant() {
        if (withheld == 0 || ended != H2End::None) return;
        const std::size_t n = budget.take(withheld);
        if (n == 0) return;
        reserved += n;
        withheld -= n;
        const std::size_t grow = std::min(n, limits.connection_window - std::min(limits.connection_window, window));
        if (grow != 0) {
            window += grow;
            nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window));
        }
        if (n > grow) nghttp2_session_consume_connection(session, n - grow);
    }

    void charge(Stream& s, std::size_t n) {
        s.charged = n;
        answer_bytes += n;
    }
    void uncharge(Stream& s) { answer_bytes -= std::exchange(s.charged, 0); }
    // The stream the service's outcome for `id` is for, or null when there
    // is nothing to send: not handed out, already sending, or gone (the
    // client closed it, or the connection ended) and now forgotten.
    Stream* settle(std::int32_t id) {
        Stream* s = find(id);
        if (s == nullptr || !s->handed_out || s->phase == Phase::Sending) return nullptr;
        --owed;
        if (s->closed || ended != H2End::None) {
            erase(id);
            return nullptr;
        }
        return s;
    }

    void finish(H2End why, std::string text, std::uint32_t code) {
        if (ended != H2End::None) return;
        ended = why;
        cause = std::move(text);
        nghttp2_session_terminate_session(session, code);
    }

    bool count_reset() {
        if (resets.add(now, 1) > limits.max_resets) {
            finish(H2End::RapidReset,
                   "rapid reset: more than " + std::to_string(limits.max_resets) + " stream resets in 1 s",
                   NGHTTP2_ENHANCE_YOUR_CALM);
            return false;
        }
        return true;
    }

    bool count_idle_frame() {
        const double allowed = limits.max_idle_frames + credit.at(now) * k_idle_credit_per_request;
        if (idle_frames.add(now, 1) > allowed) {
            finish(
                H2End::Flood,
                "HTTP/2 flood: more than " + std::to_string(limits.max_idle_frames) + " frames without progress in 1 s",
                NGHTTP2_ENHANCE_YOUR_CALM);
            return false;
        }
        return true;
    }

    bool frame_head(std::uint32_t length, std::uint8_t type, std::uint8_t flags) {
        switch (type) {
            case NGHTTP2_DATA: return length != 0 || (flags & NGHTTP2_FLAG_END_STREAM) != 0 || count_idle_frame();
            case NGHTTP2_HEADERS: credit.add(now, 1); return true;
            case NGHTTP2_RST_STREAM: return count_reset();
            case NGHTTP2_CONTINUATION: return length != 0 || count_idle_frame();
            default: return count_idle_frame();  // PRIORITY, SETTINGS, PING, WINDOW_UPDATE, GOAWAY, unknown
        }
    }

    bool scan(const std::uint8_t* p, std::size_t n) {
        while (n != 0) {
            if (preface_left != 0) {
                const std::size_t k = std::min(preface_left, n);
                preface_left -= k;
                p += k;
                n -= k;
            } else if (payload_left != 0) {
                const std::size_t k = std::min(payload_left, n);
                payload_left -= k;
                p += k;
                n -= k;
            } else {
                const std::size_t k = std::min(sizeof head - head_have, n);
                std::memcpy(head + head_have, p, k);
                head_have += k;
                p += k;
                n -= k;
                if (head_have < sizeof head) break;
                head_have = 0;
                const std::uint32_t length = (std::uint32_t{head[0]} << 16) | (std::uint32_t{head[1]} << 8) | head[2];
                payload_left = length;
                if (!frame_head(length, head[3], head[4])) return false;
            }
        }
        return true;
    }

    // The request is whole (or its body refused): to the service, or
    // answered here when its head broke a limit.
    void hand_out(Stream& s) {
        if (s.handed_out) return;
        s.handed_out = true;
        s.phase = s.request_done ? Phase::Service : Phase::Body;
        if (s.refusal) {
            release_body(s);
            Response res = make_empty(*s.refusal);
            submit_answer(s, std::move(res));
            return;
        }
        if (s.request_done) s.deadline = Clock::time_point::max();
        if (!s.has_host && !s.authority.empty()) s.message.set(bhttp::field::host, s.authority);
        s.message.version(20);
        Request req;
        req.message = std::move(s.message);
        req.body_status = s.body_status;
        if (req.body_status != BodyStatus::Complete) RequestBody::value_type{}.swap(req.message.body());
        incoming.push_back(Incoming{s.id, std::move(req)});
    }

    // The requests the answer budget lets the service take now.
    std::vector<Incoming> take(std::size_t unsent) {
        std::vector<Incoming> out;
        std::size_t used = answer_bytes + unsent + owed * k_answer_reserve;
        // Taken only while the largest answer still fits: what waits never
        // exceeds the budget.
        while (!incoming.empty() && (used == 0 || used + k_answer_reserve <= limits.answer_budget)) {
            Incoming in = std::move(incoming.front());
            incoming.pop_front();
            Stream* s = find(in.stream);
            // Gone while it waited (the client reset it, or it timed out).
            if (s == nullptr || s->closed || ended != H2End::None) {
                if (s != nullptr) erase(in.stream);
                continue;
            }
            // Its body leaves with it: the window it took may be granted again.
            release_body(*s);
            ++owed;
            used += k_answer_reserve;
            out.push_back(std::move(in));
        }
        return out;
    }

    void submit_answer(Stream& s, Response res) {
        s.response = std::move(res);
        s.phase = Phase::Sending;
        s.deadline = now + limits.send_timeout;
        const std::size_t body = s.response.body().size();
        char status[4];
        const auto [send, ec1] = std::to_chars(status, status + sizeof status, s.response.result_int());
        (void)ec1;
        char length[24];
        const auto [lend, ec2] = std::to_chars(length, length + sizeof length, body);
        (void)ec2;
        const std::string_view date = http_date();

        std::vector<std::string> names;
        std::vector<nghttp2_nv> nv;
        names.reserve(16);
        nv.reserve(20);
        const auto add = [&nv](std::string_view name, std::string_view value) {
            nv.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", std::string_view{status, static_cast<std::size_t>(send - status)});
        for (const auto& f : s.response) {
            const std::string_view name{f.name_string().data(), f.name_string().size()};
            if (is_hop_by_hop(name) || f.name() == bhttp::field::date || f.name() == bhttp::field::content_length) {
                continue;
            }
            std::string lower{name};
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            names.push_back(std::move(lower));
        }
        std::size_t i = 0;
        for (const auto& f : s.response) {
            const std::string_view name{f.name_string().data(), f.name_string().size()};
            if (is_hop_by_hop(name) || f.name() == bhttp::field::date || f.name() == bhttp::field::content_length) {
                continue;
            }
            add(names[i++], std::string_view{f.value().data(), f.value().size()});
        }
        add("date", date);
        add("content-length", std::string_view{length, static_cast<std::size_t>(lend - length)});

        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = read_body;
        const bool with_body = body != 0 && !s.head_only;
        if (with_body) charge(s, body);
        if (nghttp2_submit_response(session, s.id, nv.data(), nv.size(), with_body ? &provider : nullptr) != 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto& s = *static_cast<Stream*>(source->ptr);
        auto& body = s.response.body();
        const std::size_t n = std::min(length, body.size() - s.sent);
        std::memcpy(buf, body.data() + s.sent, n);
        s.sent += n;
        if (s.sent == body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // Sent whole: the stream may linger (a request still coming),
            // its answer need not.
            self(user).uncharge(s);
            std::remove_reference_t<decltype(body)>{}.swap(body);
            s.sent = 0;
        }
        return static_cast<ssize_t>(n);
    }

    void refuse(Stream& s, bhttp::status status) {
        if (!s.refusal) s.refusal = status;
        s.message = {};
    }

    // Callbacks. Whatever throws inside one fails the session: nothing may
    // unwind through nghttp2.
    static State& self(void* user) { return *static_cast<State*>(user); }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& st = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const std::int32_t id = frame->hd.stream_id;
        if (st.streams.size() >= st.limits.max_streams) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            st.count_reset();
            return 0;
        }
        try {
            auto s = std::make_unique<Stream>();
            s->id = id;
            s->deadline = st.now + st.limits.header_timeout;
            st.idle_from.reset();
            st.streams.emplace(id, std::move(s));
        } catch (const std::exception& e) {
            ZLOG_ERROR(k_server_target, "request parser failed", log::kv("error", std::string_view{e.what()}));
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto& st = self(user);
        // Trailer fields are dropped: nothing reads them (RFC 9110 6.5.1).
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* s = st.find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        const std::string_view n{reinterpret_cast<const char*>(name), namelen};
        const std::string_view v{reinterpret_cast<const char*>(value), valuelen};
        s->head_bytes += namelen + valuelen + 4;
        if (s->head_bytes > st.limits.head_limit || namelen > k_field_part_limit || valuelen > k_field_part_limit) {
            st.refuse(*s, bhttp::status::request_header_fields_too_large);
        }
        if (s->refusal) return 0;
        try {
            if (n.starts_with(':')) {
                if (n == ":method") {
                    s->message.method_string(v);
                    s->head_only = s->message.method() == bhttp::verb::head;
                } else if (n == ":path") {
                    if (valuelen > st.limits.target_limit) {
                        st.refuse(*s, bhttp::status::uri_too_long);
                        return 0;
                    }
                    s->message.target(v);
                } else if (n == ":authority") {
                    s->authority.assign(v);
                }
                return 0;
            }
            if (++s->fields > st.limits.max_fields) {
                st.refuse(*s, bhttp::status::request_header_fields_too_large);
                return 0;
            }
            if (n == "host") s->has_host = true;
            s->message.insert(n, v);
        } catch (const std::exception& e) {
            ZLOG_ERROR(k_server_target, "request parser failed", log::kv("error", std::string_view{e.what()}));
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                             void* user) {
        auto& st = self(user);
        Stream* s = st.find(id);
        if (s == nullptr || s->handed_out || s->refusal) {
            st.release(len);  // dropped as it comes
            return 0;
        }
        auto& body = s->message.body();
        s->held += len;
        if (body.size() + len > st.limits.body_limit) {
            s->body_status = BodyStatus::TooLarge;
            st.hand_out(*s);
            return 0;
        }
        try {
            // Room for the announced length only: a request waiting for the
            // answer budget keeps its body, and most bodies are one frame.
            if (body.empty() && s->announced != 0) body.reserve(s->announced);
            body.insert(body.end(), data, data + len);
        } catch (const std::exception& e) {
            ZLOG_ERROR(k_server_target, "request parser failed", log::kv("error", std::string_view{e.what()}));
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& st = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Stream* s = st.find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (end) s->request_done = true;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            s->phase = Phase::Body;
            s->deadline = st.now + st.limits.body_timeout;
            // A body announced over the limit is refused before a byte of it.
            const auto cl = s->message.find(bhttp::field::content_length);
            if (cl != s->message.end()) {
                const auto length = parse_length(std::string_view{cl->value().data(), cl->value().size()});
                if (length && *length > st.limits.body_limit) s->body_status = BodyStatus::TooLarge;
                if (length && *length <= st.limits.body_limit) s->announced = static_cast<std::size_t>(*length);
            }
            if (s->refusal || s->body_status != BodyStatus::Complete) {
                st.hand_out(*s);
                return 0;
            }
        }
        if (end) {
            if (s->handed_out) {
                if (s->phase == Phase::Body) s->phase = Phase::Service;
            } else {
                st.hand_out(*s);
            }
        }
        return 0;
    }

    // An answer that ends while the request still comes (a refused body):
    // the rest is read and dropped for a short while, then the stream is
    // reset with NO_ERROR (RFC 9113 section 8.1). At once would be allowed,
    // but some clients (curl 7.88) then lose the answer.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& st = self(user);
        // nghttp2's own GOAWAY for a connection error it found.
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
            st.ended == H2End::None) {
            st.ended = H2End::ProtocolError;
            st.cause = nghttp2_http2_strerror(frame->goaway.error_code);
        }
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        Stream* s = st.find(frame->hd.stream_id);
        if (s != nullptr && !s->request_done) {
            s->draining = true;
            s->deadline = Clock::now() + k_drain_time;
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& st = self(user);
        Stream* s = st.find(id);
        if (s == nullptr) return 0;
        if (s->handed_out && s->phase != Phase::Sending && !s->refusal) {
            s->closed = true;  // the service still owes its answer; it counts until then
        } else {
            st.erase(id);
        }
        return 0;
    }
};

H2ServerSession::H2ServerSession(H2Limits limits) : s_{std::make_unique<State>(limits)} {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, State::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, State::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, State::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, State::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, State::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, State::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_settings(option, k_max_settings);
    nghttp2_option_set_max_outbound_ack(option, k_max_outbound_ack);
    nghttp2_option_set_no_closed_streams(option, 1);
    // Window is given back by hand, as bodies leave (see regrant).
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Our own reset bound acts first; nghttp2's stays as a backstop.
    nghttp2_session_server_new2(&s_->session, cb, s_.get(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(limits.max_streams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.head_limit)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
        // No priority tree to keep: answers are small and go as they come.
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    nghttp2_submit_settings(s_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The protocol's first window is the client's at once; the rest of the
    // connection window comes from the body budget.
    s_->budget.force(k_initial_window);
    s_->reserved = k_initial_window;
    s_->withheld = std::max(limits.connection_window, k_initial_window) - k_initial_window;
    s_->regrant();
    s_->idle_from = Clock::now();
}

H2ServerSession::~H2ServerSession() = default;

bool H2ServerSession::receive(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    auto& st = *s_;
    st.now = now;
    if (st.ended != H2End::None) return false;
    if (!st.scan(data, size)) return false;
    const auto rv = nghttp2_session_mem_recv(st.session, data, size);
    if (rv < 0) {
        // Fatal to the session; a GOAWAY still tells the client why.
        const int code = static_cast<int>(rv);
        if (code == NGHTTP2_ERR_FLOODED) {
            st.finish(H2End::Flood, "HTTP/2 flood: acknowledgements the client does not read",
                      NGHTTP2_ENHANCE_YOUR_CALM);
        } else if (code == NGHTTP2_ERR_CALLBACK_FAILURE) {
            st.finish(H2End::Fault, nghttp2_strerror(code), NGHTTP2_INTERNAL_ERROR);
        } else {
            st.finish(H2End::ProtocolError, nghttp2_strerror(code), NGHTTP2_PROTOCOL_ERROR);
        }
        return false;
    }
    return st.ended == H2End::None;
}

std::vector<H2ServerSession::Incoming> H2ServerSession::take_incoming(std::size_t unsent) { return s_->take(unsent); }

std::size_t H2ServerSession::waiting() const { return s_->incoming.size(); }

void H2ServerSession::answer(std::int32_t id, Response response, Clock::time_point now) {
    auto& st = *s_;
    st.now = now;
    if (Stream* s = st.settle(id)) st.submit_answer(*s, std::move(response));
}

void H2ServerSession::fail(std::int32_t id) {
    auto& st = *s_;
    Stream* s = st.settle(id);
    if (s == nullptr) return;
    s->phase = Phase::Sending;
    nghttp2_submit_rst_stream(st.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

void H2ServerSession::collect(std::vector<std::uint8_t>& out) {
    s_->regrant();
    for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(s_->session, &data);
        if (n <= 0) {
            if (n < 0 && s_->ended == H2End::None) {
                s_->ended = H2End::Fault;
                s_->cause = nghttp2_strerror(static_cast<int>(n));
            }
            return;
        }
        out.insert(out.end(), data, data + n);
    }
}

void H2ServerSession::stop() {
    auto& st = *s_;
    if (st.ended != H2End::None || st.stopping) return;
    st.stopping = true;
    nghttp2_submit_goaway(st.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(st.session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2ServerSession::tick(Clock::time_point now) {
    auto& st = *s_;
    st.now = now;
    for (auto& [id, s] : st.streams) {
        if (s->deadline > now || s->closed) continue;
        if (s->phase == Phase::Head) {
            st.finish(H2End::HeadTimeout, "request head not complete in time", NGHTTP2_NO_ERROR);
            return;
        }
        s->deadline = Clock::time_point::max();
        nghttp2_submit_rst_stream(st.session, NGHTTP2_FLAG_NONE, id, s->draining ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
}

bool H2ServerSession::finished_reading() const {
    return s_->ended != H2End::None || nghttp2_session_want_read(s_->session) == 0;
}

bool H2ServerSession::want_write() const { return nghttp2_session_want_write(s_->session) != 0; }

std::size_t H2ServerSession::answers_owed() const { return s_->owed; }

std::optional<H2ServerSession::Clock::time_point> H2ServerSession::idle_since() const {
    return s_->streams.empty() ? s_->idle_from : std::nullopt;
}

H2End H2ServerSession::end() const { return s_->ended; }

const std::string& H2ServerSession::end_cause() const { return s_->cause; }

}  // namespace zelvane::http
