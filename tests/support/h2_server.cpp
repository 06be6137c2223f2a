/*
 * Serves one HTTP/2 connection on a TLS stream whose handshake is already done, with nghttp2
 * handling the protocol. serve_h2 feeds received bytes to the session, whose callbacks build a
 * Request per stream and pass it to on_request when the client ends it. The script from the hooks
 * then picks an answer, a reset, a GOAWAY, a flood or silence. Submitting only queues frames;
 * flush() moves them to the socket, one write at a time. Nothing is locked, so all work on a Conn
 * must run serially on the stream's executor.
 */
#include "h2_server.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace zelvane::test {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using boost::system::error_code;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

// The map in Conn owns it until the stream closes, while nghttp2 holds a raw pointer to it as the
// body source. sent is the offset in answer of the next byte to send.
struct Request {
    RecordedRequest recorded;
    std::string path;
    std::string answer;
    std::size_t sent = 0;
};

// The read loop, the timers, posted flushes and pending writes each hold a shared_ptr, so it lives
// until the last of them ends. The session belongs to it and keeps a raw pointer back.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(TlsStream s, std::size_t id, H2ServerHooks h)
        : stream{std::move(s)}, connection{id}, hooks{std::move(h)}, idle{stream.get_executor()} {}
    ~Conn() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    TlsStream stream;
    std::size_t connection;
    H2ServerHooks hooks;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Request>> requests;
    // The buffer of the write in progress; it must not change while writing is set.
    std::vector<std::uint8_t> out;
    // posted means a flush is queued, writing that one write is under way; schedule() starts
    // nothing while either is set.
    bool closed = false, writing = false, posted = false, close_after_write = false;
    // The maximum stands for no GOAWAY sent, so no stream id lies above it.
    std::int32_t goaway_last = std::numeric_limits<std::int32_t>::max();
    std::int32_t pending_below_goaway = 0;
    asio::steady_timer idle;
    asio::steady_timer::time_point last_activity = asio::steady_timer::clock_type::now();
    H2Flood flood = H2Flood::None;
    std::int32_t flood_stream = 0;

    // One frame, raw: the client's nghttp2 sees it; ours never does.
    void frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id, std::size_t length) {
        // Only the low byte of the length is filled in, so a payload must stay under 256 bytes.
        // The stream id goes out high byte first: 259 becomes 0, 0, 1, 3.
        const auto id = static_cast<std::uint32_t>(stream_id);
        const std::uint8_t head[9] = {0,
                                      0,
                                      static_cast<std::uint8_t>(length),
                                      type,
                                      flags,
                                      static_cast<std::uint8_t>(id >> 24),
                                      static_cast<std::uint8_t>(id >> 16),
                                      static_cast<std::uint8_t>(id >> 8),
                                      static_cast<std::uint8_t>(id)};
        out.insert(out.end(), head, head + 9);
        out.insert(out.end(), length, 0);
        // The payload is all zeros up to here, and a zero increment would be a protocol error.
        if (type == NGHTTP2_WINDOW_UPDATE) out.back() = 1;  // an increment of 1
        if (type == NGHTTP2_PRIORITY) out.back() = 15;      // weight 16, no dependency
    }

    // A batch of flood frames after every write: as fast as the client reads.
    void add_flood() {
        constexpr int k_batch = 256;
        // A ping is 9 header and 8 payload bytes, so one batch of them is 256 * 17 = 4352 bytes.
        for (int i = 0; i < k_batch; ++i) {
            switch (flood) {
                // Lets flush() call this without checking that a flood is on.
                case H2Flood::None: return;
                case H2Flood::WindowUpdate: frame(NGHTTP2_WINDOW_UPDATE, 0, 0, 4); break;
                case H2Flood::Ping: frame(NGHTTP2_PING, 0, 0, 8); break;
                // Through our session, so that it expects the acknowledgements.
                case H2Flood::Settings: nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0); break;
                case H2Flood::EmptyData: frame(NGHTTP2_DATA, 0, flood_stream, 0); break;
                case H2Flood::Priority: frame(NGHTTP2_PRIORITY, 0, flood_stream, 5); break;
                case H2Flood::UnknownType: frame(0xfa, 0, 0, 4); break;
            }
        }
    }

    void close() {
        // Several paths can end a connection, so later calls do nothing.
        if (closed) return;
        closed = true;
        error_code ec;
        // Works on the TCP socket below TLS, so no TLS closing message is sent. The pending read
        // then fails, which ends the loop in serve_h2.
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream.next_layer().close(ec);
        // Wakes watch_idle, which sees closed and drops its reference.
        idle.cancel();
    }

    void schedule() {
        // Many submits in one turn share a single flush. During a write nothing needs posting,
        // because its completion handler flushes again.
        if (closed || posted || writing) return;
        posted = true;
        // Posted rather than called: this is reached from nghttp2 callbacks, and the session must
        // not be asked to send from inside one.
        asio::post(stream.get_executor(), [self = shared_from_this()] {
            self->posted = false;
            self->flush();
        });
    }

    void flush() {
        if (closed || writing) return;
        out.clear();
        // These SETTINGS frames are queued in the session, so they have to be submitted before the
        // loop below drains it. Raw flood frames are added after the loop instead, where they
        // follow whole frames from the session.
        if (flood == H2Flood::Settings) add_flood();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session, &data);
            if (n < 0) return close();
            if (n == 0) break;
            // Copied at once, since the session's pointer holds only until the next send call.
            out.insert(out.end(), data, data + n);
        }
        if (flood != H2Flood::Settings) add_flood();
        if (out.empty()) {
            // Reached only when all queued frames have been written, so a GOAWAY goes out before
            // the close.
            if (close_after_write) close();
            return;
        }
        writing = true;
        asio::async_write(stream, asio::buffer(out), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing = false;
            if (ec) return self->close();
            // Picks up what was submitted during the write. With a flood on, out is never empty,
            // so this goes round until a write fails or the connection closes.
            self->flush();
        });
    }

    void answer(std::int32_t id, const Script& s, Request& r) {
        if (closed) return;
        // Without a scripted body, the answer is made from the request body.
        if (s.body) {
            r.answer = *s.body;
        } else {
            const Bytes a = make_echo_answer(Bytes(r.recorded.body.begin(), r.recorded.body.end()));
            r.answer.assign(a.begin(), a.end());
        }
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(s.status));
        if (!s.content_type.empty()) fields.emplace_back("content-type", s.content_type);
        if (!s.location.empty()) fields.emplace_back("location", s.location);
        for (auto [k, v] : s.extra_headers) {
            // HTTP/2 allows only lowercase field names.
            std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
            fields.emplace_back(k, v);
        }
        // The script may declare a length other than the real one: a 5-byte body with an override
        // of 10 is announced as 10.
        fields.emplace_back("content-length", std::to_string(s.h2_content_length.value_or(r.answer.size())));
        // Holds pointers into fields, so it is built once fields is complete. With no flags set
        // nghttp2 copies names and values on submit, so both may go when this returns.
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider body{};
        // A raw pointer: the Request must stay in the map until nghttp2 has read the whole body.
        body.source.ptr = &r;
        body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
            auto& req = *static_cast<Request*>(src->ptr);
            // A 40000-byte answer asked for in pieces of 16384 goes out as 16384, 16384 and 7232,
            // the last with the end flag. An empty answer ends on the first call with 0 bytes.
            const std::size_t n = std::min(length, req.answer.size() - req.sent);
            std::memcpy(buf, req.answer.data() + req.sent, n);
            req.sent += n;
            if (req.sent == req.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(session, id, nva.data(), nva.size(), &body);
        schedule();
    }

    asio::awaitable<void> delayed(std::shared_ptr<Conn> self, std::int32_t id, Script s, std::shared_ptr<Request> r) {
        asio::steady_timer t{stream.get_executor()};
        t.expires_after(s.delay_head);
        co_await t.async_wait(k_tuple);
        // The client may have reset the stream during the wait; its map entry is then gone and
        // there is nothing left to answer.
        if (self->requests.count(id) != 0) answer(id, s, *r);
    }

    void on_request(std::int32_t id) {
        auto it = requests.find(id);
        if (it == requests.end()) return;
        auto r = it->second;
        last_activity = asio::steady_timer::clock_type::now();
        // With a GOAWAY at 5, stream 7 stops here, neither recorded nor looked up in the script.
        if (id > goaway_last) return;  // excluded by our GOAWAY: never answered
        const Script s = hooks.script_for(r->path);
        if (hooks.record) hooks.record(r->recorded);
        // The claim is asked for only when the script wants a GOAWAY. This request is the last one
        // kept, so it goes on to be handled below.
        if (s.goaway && hooks.claim_goaway && hooks.claim_goaway()) {
            goaway_last = id;
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
        }
        if (s.refuse > 0 && hooks.claim_refusal && hooks.claim_refusal(r->path, s.refuse)) {
            // REFUSED_STREAM tells the client that the request was not processed, so it may send
            // it again.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            return schedule();
        }
        // Only the socket is closed; the session stays alive until Conn is destroyed, so nghttp2
        // can return from the callback that led here.
        if (s.close_without_answer) return close();
        // The stream stays open with no answer. A GOAWAY queued above still goes out, because
        // serve_h2 schedules a flush after each read.
        if (s.silent) return;
        if (s.flood != H2Flood::None) {
            flood = s.flood;
            flood_stream = id;
            // DATA is valid only after response headers. They are sent here without the
            // end-of-stream flag, so the stream stays open for the empty frames.
            if (flood == H2Flood::EmptyData) {
                std::string status = "200";
                nghttp2_nv head{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                                reinterpret_cast<std::uint8_t*>(status.data()), 7, status.size(), NGHTTP2_NV_FLAG_NONE};
                nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, &head, 1, nullptr);
            }
            return schedule();
        }
        if (s.reset_stream) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            return schedule();
        }
        if (s.delay_head.count() > 0) {
            asio::co_spawn(stream.get_executor(), delayed(shared_from_this(), id, s, r), asio::detached);
            return;
        }
        answer(id, s, *r);
    }

    // self is not read; held in the coroutine frame, it keeps the connection alive across the
    // waits.
    asio::awaitable<void> send_pings([[maybe_unused]] std::shared_ptr<Conn> self) {
        asio::steady_timer t{stream.get_executor()};
        while (!closed) {
            t.expires_after(hooks.ping_interval);
            co_await t.async_wait(k_tuple);
            // close() does not cancel this timer, so the closed state is noticed at the next tick.
            if (closed) co_return;
            nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
            schedule();
        }
    }

    asio::awaitable<void> watch_idle([[maybe_unused]] std::shared_ptr<Conn> self) {
        while (!closed) {
            // The deadline moves with activity. With a limit of 100 ms and activity at 0 and 60,
            // the timer wakes at 100, finds 160 not reached and sleeps on until then.
            idle.expires_at(last_activity + hooks.idle_close);
            co_await idle.async_wait(k_tuple);
            if (closed) co_return;
            if (requests.empty() && asio::steady_timer::clock_type::now() >= last_activity + hooks.idle_close) {
                // What servers do at their keep-alive timeout: GOAWAY, then close.
                nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                                      NGHTTP2_NO_ERROR, nullptr, 0);
                close_after_write = true;
                schedule();
                co_return;
            }
            // An open request counts as activity. Without this the deadline would stay in the past
            // and the loop would spin for as long as the request lasts.
            if (!requests.empty()) last_activity = asio::steady_timer::clock_type::now();
        }
    }
};

// user is the Conn pointer given to nghttp2 when the session was made; it cannot dangle, since the
// Conn deletes the session.
Conn& conn(void* user) { return *static_cast<Conn*>(user); }

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // Only headers that open a request make an entry; trailers belong to one that exists.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto r = std::make_shared<Request>();
    r->recorded.connection = conn(user).connection;
    r->recorded.protocol = "HTTP/2";
    conn(user).requests.emplace(frame->hd.stream_id, r);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, r.get());
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto it = conn(user).requests.find(frame->hd.stream_id);
    if (it == conn(user).requests.end()) return 0;
    auto& r = *it->second;
    std::string n{reinterpret_cast<const char*>(name), namelen};
    std::string v{reinterpret_cast<const char*>(value), valuelen};
    if (n == ":method") r.recorded.method = v;
    if (n == ":path") {
        r.recorded.target = v;
        // "/a?b=1" is recorded whole as the target, while the script is looked up by "/a".
        r.path = v.substr(0, v.find('?'));
    }
    // The moves come last because the tests above still read both strings. Names starting with ':'
    // are recorded as well.
    r.recorded.headers.emplace_back(std::move(n), std::move(v));
    return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
    auto it = conn(user).requests.find(id);
    // One DATA frame can arrive in several chunks, so the body is built by appending.
    if (it != conn(user).requests.end()) it->second->recorded.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Called before on_request, so the hook sees the closing frame before any answer to it. Stream
    // 0 carries connection frames and is left out.
    if (conn(user).hooks.frame && frame->hd.stream_id != 0) {
        if (frame->hd.type == NGHTTP2_HEADERS) conn(user).hooks.frame('H', frame->hd.stream_id);
        if (frame->hd.type == NGHTTP2_DATA) conn(user).hooks.frame('D', frame->hd.stream_id);
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && conn(user).hooks.on_ping_ack) {
        conn(user).hooks.on_ping_ack();
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM && conn(user).hooks.on_reset) conn(user).hooks.on_reset();
    // A request without a body ends on its HEADERS frame, others on a later one. nghttp2 reports a
    // DATA frame here after its chunks, so the body is complete by now.
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (request_end) conn(user).on_request(frame->hd.stream_id);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& c = conn(user);
    // Drops the map's reference; a delayed answer still waiting holds its own.
    c.requests.erase(id);
    c.last_activity = asio::steady_timer::clock_type::now();
    // After our GOAWAY, the connection ends once the streams it kept are done.
    if (c.goaway_last != std::numeric_limits<std::int32_t>::max()) {
        // With a GOAWAY at 5 and streams 3 and 7 open, 3 holds the connection and 7 does not. The
        // flag only takes effect once flush() has nothing left to write.
        const bool kept_left = std::any_of(c.requests.begin(), c.requests.end(),
                                           [&](const auto& kv) { return kv.first <= c.goaway_last; });
        if (!kept_left) c.close_after_write = true;
    }
    return 0;
}

}  // namespace

asio::awaitable<void> serve_h2(TlsStream tls, std::size_t connection, H2ServerHooks hooks) {
    auto c = std::make_shared<Conn>(std::move(tls), connection, std::move(hooks));
    auto& stream = c->stream;
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_server_new(&c->session, cb, c.get());
    // The session has its own copy of the callbacks, so the table can be freed.
    nghttp2_session_callbacks_del(cb);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c->hooks.max_concurrent_streams}};
    // SETTINGS must be the first frame a server sends, so this comes before the timers and the
    // read loop. Calling flush() directly is fine here because no nghttp2 callback is running.
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);
    c->flush();
    if (c->hooks.ping_interval.count() > 0) asio::co_spawn(stream.get_executor(), c->send_pings(c), asio::detached);
    if (c->hooks.idle_close.count() > 0) asio::co_spawn(stream.get_executor(), c->watch_idle(c), asio::detached);

    std::vector<std::uint8_t> buf(16384);
    while (!c->closed) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), k_tuple);
        // A timer or a failed write may have closed the connection while this read was waiting.
        if (ec || c->closed) break;
        // A negative result is a fatal session error, which ends the connection.
        if (nghttp2_session_mem_recv(c->session, buf.data(), n) < 0) break;
        // Needed even when no request was completed: nghttp2 queues acknowledgements and window
        // updates of its own while it reads.
        c->schedule();
    }
    c->close();
}

}  // namespace zelvane::test
