/*
 * Runs an HTTP/1.1 or HTTP/2 server inside the test process and answers requests by scripts looked
 * up per path. Impl binds the listening sockets, then starts one thread per io_context;
 * accept_loop spreads the connections over these contexts, by way of tls_session when TLS is on,
 * and they end up in session (HTTP/1.1) or in serve_h2 with hooks back into Impl. Test threads and
 * server threads meet in Impl: a mutex covers scripts and records, atomics hold the counters. The
 * functions at the end build DNS messages byte by byte, and make_echo_answer also serves scripts
 * that set no body, filler or answer.
 */
#include "scripted_upstream.hpp"

#include "core/base64.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zelvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// With this token a failed operation gives its error code as the first tuple element instead of
// throwing, so a coroutine can end quietly when the client goes away.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The server's side of ALPN (RFC 7301 3.2): the one protocol of this
// upstream, or no protocol at all when the client did not offer it
// (HTTP/1.1 then; an h2 upstream ends the handshake).
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    // The argument is the address of Impl::alpn. The client's list is a run of entries, each a
    // length byte followed by the name: for h2 and http/1.1, entries start at 0 and 3, and the
    // walk ends at 12.
    const std::string_view want = *static_cast<const std::string*>(arg);
    for (unsigned i = 0; i < inlen;) {
        const unsigned len = in[i];
        // An entry that claims more bytes than the list has left ends the search, so the
        // comparison below never reads past the input.
        if (i + 1 + len > inlen) break;
        if (std::string_view{reinterpret_cast<const char*>(in + i + 1), len} == want) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return want == "h2" ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

// The path of an origin-form or absolute-form target, without the query.
std::string target_path(std::string_view target) {
    if (!target.starts_with("/")) {
        if (auto u = boost::urls::parse_absolute_uri(target)) {
            std::string p{u->encoded_path()};
            return p.empty() ? "/" : p;
        }
    }
    return std::string{target.substr(0, target.find('?'))};
}

// Gets the DNS message out of a request: the decoded dns parameter of a GET, the body for other
// methods. A missing or undecodable parameter gives empty bytes, which make_echo_answer turns into
// an error answer.
Bytes query_of(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get) return Bytes(req.body().begin(), req.body().end());
    const std::string_view target = req.target();
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        // For "a=1&dns=AAAB" the first round looks at "a=1" and drops four characters, the second
        // decodes "AAAB". Without a further '&', amp is npos and the pair is the whole rest.
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with("dns=")) {
            // The first dns parameter decides: if it does not decode, later ones are not tried.
            if (auto b = base64::decode_url_nopad(pair.substr(4))) return std::move(*b);
            return {};
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

struct ScriptedUpstream::Impl {
    explicit Impl(ScriptedUpstreamOptions o) : options{o} {
        if (options.transport != Transport::Plain) {
            alpn = options.transport == Transport::H2 ? "h2" : "http/1.1";
            tls.emplace(asio::ssl::context::tls_server);
            const auto leaf = TestPki::get().leaf(options.cert);
            tls->use_certificate_chain(asio::buffer(leaf.cert_pem));
            tls->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
            // OpenSSL keeps only the pointer to alpn and uses it at each handshake. The string
            // must stay in place as long as the context, which holds because both are members of
            // the same Impl.
            SSL_CTX_set_alpn_select_cb(tls->native_handle(), select_alpn, &alpn);
        }
        // Each context is run by exactly one thread, so the handlers of one connection never
        // overlap and need no strand. A thread count of 0 is taken as 1.
        const std::size_t n = std::max<std::size_t>(1, options.threads);
        for (std::size_t i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            // Without a guard, run() would return as soon as a context had nothing pending, and
            // connections given to it later would never be served.
            guards.push_back(asio::make_work_guard(*contexts.back()));
        }
        bind_acceptors();
        for (auto& a : acceptors) asio::co_spawn(*contexts[0], accept_loop(a), asio::detached);
        // The threads start last, once contexts, acceptors and TLS setup are complete, so they can
        // read these without a lock.
        for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
    }

    // With aliases every address must be free on one port: a port the
    // kernel picks for 127.0.0.1 may be some other socket's local port on an
    // alias (an outgoing connection of a parallel test), so the port comes
    // from outside the ephemeral range, and another is tried if one alias
    // finds it taken all the same.
    void bind_acceptors() {
        const auto loopback = asio::ip::make_address_v4("127.0.0.1");
        // Without aliases port 0 lets the kernel choose, and the choice is read back from the
        // socket. A port given by the caller is used as it is: if it is taken, the exception
        // leaves the constructor.
        if (options.loopback_aliases == 0 || options.port != 0) {
            acceptors.emplace_back(*contexts[0], tcp::endpoint{loopback, options.port});
            port = acceptors[0].local_endpoint().port();
            for (std::size_t i = 0; i < options.loopback_aliases; ++i) {
                acceptors.emplace_back(*contexts[0], tcp::endpoint{alias(i), port});
            }
            return;
        }
        for (int attempt = 0;; ++attempt) {
            port = free_port();
            try {
                acceptors.emplace_back(*contexts[0], tcp::endpoint{loopback, port});
                for (std::size_t i = 0; i < options.loopback_aliases; ++i) {
                    acceptors.emplace_back(*contexts[0], tcp::endpoint{alias(i), port});
                }
                return;
            } catch (const boost::system::system_error& e) {
                // The addresses bound before the failure are released, since the next attempt
                // needs all of them on another port. Only "address in use" is retried, and the
                // tenth attempt (attempt == 9) passes the error on.
                acceptors.clear();
                if (e.code() != asio::error::address_in_use || attempt == 9) throw;
            }
        }
    }
    static asio::ip::address_v4 alias(std::size_t i) {
        return asio::ip::address_v4{asio::ip::address_v4::loopback().to_uint() + 1 +
                                    static_cast<asio::ip::address_v4::uint_type>(i)};
    }

    ~Impl() {
        // The order matters: the threads must have ended before the acceptors are cleared, because
        // the accept loops on contexts[0] hold references to them.
        guards.clear();
        for (auto& c : contexts) c->stop();
        for (auto& t : threads) t.join();
        acceptors.clear();
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        for (;;) {
            // The context is picked before the wait because the accepted socket is tied to it from
            // the start. The loop itself stays on contexts[0], and only the session moves to ctx.
            auto& ctx = *contexts[next_context++ % contexts.size()];
            auto [ec, sock] = co_await acceptor.async_accept(ctx, k_tuple);
            if (ec) {
                // An aborted accept means the acceptor was closed, so the loop ends. Other errors
                // concern a single connection attempt, and the loop goes on listening.
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            sock.set_option(tcp::no_delay{true}, ec);
            // Connection numbers start at 1 and are shared by all addresses; they end up in
            // RecordedRequest::connection for plain and TLS sessions alike.
            const std::size_t id = accepted.fetch_add(1) + 1;
            if (tls) {
                asio::co_spawn(ctx, tls_session(std::move(sock), id), asio::detached);
            } else {
                asio::co_spawn(ctx, session(std::move(sock), id), asio::detached);
            }
        }
    }

    // Returns a copy made under the lock, so a script replaced while an answer is being written
    // affects later requests, not that one.
    Script script_for(const std::string& path) {
        std::lock_guard lock{mutex};
        auto it = scripts.find(path);
        return it == scripts.end() ? default_script : it->second;
    }

    asio::awaitable<void> tls_session(tcp::socket sock, std::size_t id) {
        TlsStream stream{std::move(sock), *tls};
        asio::steady_timer timer{stream.get_executor()};
        timer.expires_after(std::chrono::seconds{10});
        // Cancelling cannot call back a timer handler that is already queued with a clear error
        // code. The flag lives on the heap and is read before the stream is touched, so such a
        // late handler leaves a stream that was moved away or destroyed alone.
        auto armed = std::make_shared<bool>(true);
        timer.async_wait([&stream, armed](const boost::system::error_code& ec) {
            boost::system::error_code ignored;
            if (!ec && *armed) stream.next_layer().close(ignored);
        });
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, k_tuple);
        *armed = false;
        timer.cancel();
        if (ec) co_return;
        const unsigned char* name = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &name, &len);
        // select_alpn picks "h2" or "http/1.1" or nothing, so a length of 2 can only mean h2; 8
        // and 0 both lead to HTTP/1.1.
        if (len == 2) {
            H2ServerHooks hooks;
            hooks.script_for = [this](const std::string& path) { return script_for(path); };
            if (options.record) {
                hooks.record = [this](RecordedRequest r) {
                    std::lock_guard lock{mutex};
                    recorded.push_back(std::move(r));
                };
                hooks.frame = [this](char type, std::int32_t stream_id) {
                    // Type and stream number are joined into one string: type 'X' on stream 3 is
                    // kept as "X3".
                    std::lock_guard lock{mutex};
                    h2_frames.push_back(type + std::to_string(stream_id));
                };
            }
            // exchange makes the claim once for the whole upstream: the first connection to ask
            // gets true, and every later call gets false.
            hooks.claim_goaway = [this] { return !goaway_sent.exchange(true); };
            hooks.claim_refusal = [this](const std::string& path, unsigned limit) {
                std::lock_guard lock{mutex};
                // Counts per path over all connections. With a limit of 2 the first two calls
                // return true and the third false.
                return refused[path]++ < limit;
            };
            hooks.max_concurrent_streams = options.h2_max_concurrent_streams;
            hooks.idle_close = options.idle_close;
            hooks.ping_interval = options.h2_ping_interval;
            hooks.on_ping_ack = [this] { ++pings_acked; };
            hooks.on_reset = [this] { ++abandoned; };
            co_await serve_h2(std::move(stream), id, std::move(hooks));
        } else {
            co_await session(std::move(stream), id);
        }
    }

    // Writes `data` as the body in the script's framing; counts what went.
    template <typename Stream>
    asio::awaitable<bool> write_body(Stream& sock, std::string_view data, Framing framing) {
        if (framing != Framing::Chunked) {
            auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), k_tuple);
            // Added before the result is looked at, so the bytes that went out ahead of a failed
            // write count too. The chunked branch counts whole pieces only, without their size
            // lines.
            body_sent += n;
            co_return !ec;
        }
        // Empty data writes nothing at all. A chunk of size zero would end the body for the
        // client, and that is left to session.
        while (!data.empty()) {
            const std::string_view piece = data.substr(0, 16 * 1024);
            // Chunk sizes are hexadecimal: a full piece of 16384 bytes is announced as "4000".
            const std::string size = fmt::format("{:x}\r\n", piece.size());
            const std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(piece.data(), piece.size()),
                                                          asio::buffer("\r\n", 2)};
            auto [ec, n] = co_await asio::async_write(sock, parts, k_tuple);
            if (ec) co_return false;
            body_sent += piece.size();
            data.remove_prefix(piece.size());
        }
        co_return true;
    }

    // `n` filler bytes, or for ever with `endless`, written piece by piece.
    template <typename Stream>
    asio::awaitable<bool> write_filler(Stream& sock, std::uint64_t n, bool endless, Framing framing) {
        static const std::string k_piece(64 * 1024, 'x');
        // 150000 bytes go out as 65536, 65536 and 18928. With `endless` the loop ends only when a
        // write fails, usually because the client has closed.
        while (endless || n > 0) {
            const auto len =
                static_cast<std::size_t>(endless ? k_piece.size() : std::min<std::uint64_t>(n, k_piece.size()));
            if (!co_await write_body(sock, std::string_view{k_piece}.substr(0, len), framing)) co_return false;
            if (!endless) n -= len;
        }
        co_return true;
    }

    // Waits for `timer` while watching the socket: a client that closes the
    // connection meanwhile has abandoned the request (false).
    template <typename Socket>
    asio::awaitable<bool> wait_unless_abandoned(Socket& socket, asio::steady_timer& timer) {
        // Shared with the handler, because it can still run after this coroutine has returned and
        // its locals are gone.
        auto gone = std::make_shared<bool>(false);
        socket.async_wait(Socket::wait_read, [gone, &socket, &timer](const boost::system::error_code& e) {
            if (e) return;
            char c = 0;
            boost::system::error_code pe;
            // Peeking leaves the byte in the socket for the next request's read. Zero bytes or an
            // error means the client has closed. The watch is armed once, so if data arrives
            // first, the timer alone ends the wait.
            if (socket.receive(asio::buffer(&c, 1), Socket::message_peek, pe) == 0 || pe) {
                *gone = true;
                timer.cancel();
            }
        });
        // The result is ignored on purpose: expiry and cancellation both resume here, and *gone
        // tells them apart.
        co_await timer.async_wait(k_tuple);
        boost::system::error_code ignored;
        // The watch is still pending when the timer expired first; cancelling it makes its handler
        // return at once and leaves the socket free for the answer.
        if (!*gone) socket.cancel(ignored);
        if (*gone) ++abandoned;
        co_return !*gone;
    }

    // Serves one connection, plain or TLS, request after request until the client closes, an error
    // occurs or the script ends it. Requests are handled strictly one at a time.
    template <typename Stream>
    asio::awaitable<void> session(Stream sock, std::size_t id) {
        ++open;
        // The destructor lowers the count on every way out of the coroutine, of which there are
        // many below.
        struct Closed {
            std::atomic<std::size_t>& open;
            ~Closed() { --open; }
        } closed{open};
        // Kept across requests, because a read may take in the start of the next request along
        // with the current one.
        beast::flat_buffer buf;
        asio::steady_timer timer{sock.get_executor()};
        asio::steady_timer idle{sock.get_executor()};
        for (bool first = true;; first = false) {
            http::request<http::string_body> req;
            // The idle limit covers only the gaps between requests, not the wait for the first
            // one. When it expires the socket is closed, the read below fails, and the session
            // ends through the ordinary error path.
            if (!first && options.idle_close.count() > 0) {
                idle.expires_after(options.idle_close);
                idle.async_wait([&sock](const boost::system::error_code& e) {
                    boost::system::error_code ignored;
                    if (!e) beast::get_lowest_layer(sock).close(ignored);
                });
            }
            auto [ec, n] = co_await http::async_read(sock, buf, req, k_tuple);
            idle.cancel();
            if (ec) co_return;
            const Script s = script_for(target_path(req.target()));
            // Recorded before the script acts, so requests that get no answer or are abandoned are
            // listed too.
            if (options.record) {
                RecordedRequest r;
                r.method = std::string{req.method_string()};
                r.target = std::string{req.target()};
                for (const auto& f : req.base()) r.headers.emplace_back(f.name_string(), f.value());
                r.body = req.body();
                r.connection = id;
                std::lock_guard lock{mutex};
                recorded.push_back(std::move(r));
            }
            if (s.close_without_answer) {
                // The shutdown is done on the TCP socket even under TLS, so the client sees the
                // connection end without a TLS close_notify.
                beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ec);
                co_return;
            }
            if (s.silent || s.delay_head.count() > 0) {
                // A silent script waits for a moment that never comes, so the client closing the
                // connection is what ends the wait.
                if (s.silent) timer.expires_at(asio::steady_timer::time_point::max());
                else timer.expires_after(s.delay_head);
                if (!co_await wait_unless_abandoned(beast::get_lowest_layer(sock), timer)) co_return;
                if (s.silent) co_return;
            }
            std::string body;
            // The sources exclude one another in this order: filler, fixed body, the script's
            // answer function, the echo answer.
            if (s.filler > 0) {
                // written below, as it goes
            } else if (s.body) {
                body = *s.body;
            } else {
                const Bytes answer = s.answer ? s.answer(query_of(req)) : make_echo_answer(query_of(req));
                body.assign(answer.begin(), answer.end());
            }
            std::string head;
            // Each interim status is a complete head of its own, such as "HTTP/1.1 100 Continue"
            // and an empty line, and goes out in the same write as the final head.
            for (unsigned status : s.interim) {
                const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
                head += fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, std::string_view{phrase});
            }
            const unsigned status = s.status_of ? s.status_of(query_of(req)) : s.status;
            const auto reason = http::obsolete_reason(static_cast<http::status>(status));
            head += fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view{reason});
            if (!s.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", s.content_type);
            if (!s.location.empty()) head += fmt::format("Location: {}\r\n", s.location);
            for (const auto& [k, v] : s.extra_headers) head += fmt::format("{}: {}\r\n", k, v);
            // With Framing::Close no length is announced and the end of the connection marks the
            // end of the body, so the connection cannot be kept whatever the client asked for.
            const bool keep = req.keep_alive() && s.framing != Framing::Close;
            if (!keep) head += "Connection: close\r\n";
            switch (s.framing) {
                case Framing::Length:
                    // The full length is announced even if a pause splits the body: 101 bytes are
                    // declared as 101, then sent as 50 and 51.
                    head += fmt::format("Content-Length: {}\r\n", s.filler > 0 ? s.filler : body.size());
                    break;
                case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
                case Framing::Close: break;
            }
            head += "\r\n";
            // Head and first half in one write, as a real server would send a small answer.
            const std::size_t half = s.delay_mid_body.count() > 0 ? body.size() / 2 : body.size();
            // A chunked body cannot simply be appended to the head, as it needs its size lines;
            // write_body adds them below. This part bypasses write_body and is therefore counted
            // here.
            if (s.framing != Framing::Chunked) {
                head.append(body, 0, half);
                body_sent += half;
            }
            auto [e0, n0] = co_await asio::async_write(sock, asio::buffer(head), k_tuple);
            if (e0) co_return;
            if (s.framing == Framing::Chunked &&
                !co_await write_body(sock, std::string_view{body}.substr(0, half), s.framing)) {
                co_return;
            }
            // Unlike the delay before the head, this pause does not watch the socket: a client
            // that leaves now is noticed by a failing write and not counted in `abandoned`.
            if (s.delay_mid_body.count() > 0) {
                timer.expires_after(s.delay_mid_body);
                co_await timer.async_wait(k_tuple);
                if (!co_await write_body(sock, std::string_view{body}.substr(half), s.framing)) co_return;
            }
            if (!co_await write_filler(sock, s.filler, s.endless, s.framing)) co_return;
            // The zero-size chunk ends the body, so it must come after both halves and the filler.
            if (s.framing == Framing::Chunked) {
                auto [e1, n1] = co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), k_tuple);
                if (e1) co_return;
            }
            // close_after ends a connection whose head may not have said "Connection: close", so
            // the client meets the end unannounced.
            if (!keep || s.close_after) {
                beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ec);
                co_return;
            }
        }
    }

    ScriptedUpstreamOptions options;
    // Empty for Transport::Plain; accept_loop takes this as the sign to skip the handshake.
    std::optional<asio::ssl::context> tls;
    std::string alpn;
    std::atomic<bool> goaway_sent{false};
    std::atomic<std::size_t> pings_acked{0};
    std::atomic<std::size_t> abandoned{0};
    // Declared before guards and acceptors, which refer to the contexts: members are destroyed in
    // reverse order, so the contexts go after them.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::deque<tcp::acceptor> acceptors;  // 127.0.0.1 first, then the aliases
    std::size_t next_context = 0;         // touched by the accept loops' context only
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    std::atomic<std::size_t> accepted{0};
    // Raised and lowered by session alone, so it covers HTTP/1.1 connections whose handshake, if
    // any, is done.
    std::atomic<std::size_t> open{0};
    // Payload bytes written by session and its helpers, without heads or chunk framing.
    std::atomic<std::uint64_t> body_sent{0};

    // Guards the members declared below it, which test threads and server threads both use.
    mutable std::mutex mutex;
    std::map<std::string, Script> scripts;
    Script default_script;
    std::vector<RecordedRequest> recorded;
    std::vector<std::string> h2_frames;
    std::map<std::string, unsigned> refused;
};

ScriptedUpstream::ScriptedUpstream() : ScriptedUpstream(ScriptedUpstreamOptions{}) {}
ScriptedUpstream::ScriptedUpstream(ScriptedUpstreamOptions options) : impl_{std::make_unique<Impl>(options)} {}
ScriptedUpstream::~ScriptedUpstream() = default;

std::uint16_t ScriptedUpstream::port() const { return impl_->port; }

std::string ScriptedUpstream::url(std::string_view path) const { return url_at(1, path); }

// `host` is the last octet: 1 is the main address, and 2 upwards are the aliases if that many were
// asked for.
std::string ScriptedUpstream::url_at(unsigned host, std::string_view path) const {
    const bool tls = impl_->options.transport != Transport::Plain;
    return fmt::format("{}://127.0.0.{}:{}{}", tls ? "https" : "http", host, impl_->port, path);
}

// Replaces any script already set for the path. HTTP/1.1 sessions look it up without the query
// string, so a path containing '?' would not match.
void ScriptedUpstream::set(std::string path, Script script) {
    std::lock_guard lock{impl_->mutex};
    impl_->scripts.insert_or_assign(std::move(path), std::move(script));
}

void ScriptedUpstream::set_default(Script script) {
    std::lock_guard lock{impl_->mutex};
    impl_->default_script = std::move(script);
}

// Returns a copy, so the caller can go through it while sessions keep adding requests.
std::vector<RecordedRequest> ScriptedUpstream::requests() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->recorded;
}

std::size_t ScriptedUpstream::request_count() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->recorded.size();
}

std::vector<std::string> ScriptedUpstream::h2_frames() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->h2_frames;
}

std::size_t ScriptedUpstream::pings_acked() const { return impl_->pings_acked.load(); }
std::size_t ScriptedUpstream::abandoned() const { return impl_->abandoned.load(); }

std::size_t ScriptedUpstream::connections() const { return impl_->accepted.load(); }
std::size_t ScriptedUpstream::open_connections() const { return impl_->open.load(); }
std::uint64_t ScriptedUpstream::body_bytes_sent() const { return impl_->body_sent.load(); }

// Empties only the two lists. Connection, ping, abandonment and byte counters run on, so a test
// that needs them for one phase must compare values before and after.
void ScriptedUpstream::clear_requests() {
    std::lock_guard lock{impl_->mutex};
    impl_->recorded.clear();
    impl_->h2_frames.clear();
}

Bytes make_echo_answer(ByteView query) {
    Bytes out;
    // Too short for a DNS header: the reply is a bare header with an error code, which keeps the
    // ID if at least its two bytes arrived.
    if (query.size() < 12) {
        out.assign(12, 0);
        if (query.size() >= 2) {
            out[0] = query[0];
            out[1] = query[1];
        }
        out[2] = 0x80;
        out[3] = 0x81;
        return out;
    }
    // The first question: labels up to the root label, then type and class.
    std::size_t end = 12;
    // A question count of 0 skips the walk and leads to the error answer. With more than one
    // question, only the first is echoed.
    bool ok = (query[4] << 8 | query[5]) > 0;
    while (ok) {
        if (end >= query.size()) {
            ok = false;
            break;
        }
        const std::uint8_t len = query[end];
        if (len == 0) break;
        // A length byte with either top bit set is not a plain label (compression pointers look
        // like this), and the query is rejected instead of followed.
        if ((len & 0xc0) != 0) ok = false;
        end += 1u + len;
    }
    // `end` is at the root label, and 5 bytes cover it plus type and class. For "a.b" it moves
    // from 12 to 14 to 16, so the query needs at least 21 bytes.
    ok = ok && end + 5 <= query.size();
    out.reserve(12 + (ok ? end + 5 - 12 + 16 : 0));
    out.push_back(query[0]);
    out.push_back(query[1]);
    out.push_back(static_cast<std::uint8_t>(0x80 | (query[2] & 0x79)));  // QR, opcode, RD
    out.push_back(ok ? 0x80 : 0x81);                                     // RA, NOERROR or FORMERR
    // One question and one answer, the other sections empty, so additional records of the query
    // are not echoed. In the error case the counts are all zero and the message ends after the
    // header.
    const std::uint8_t counts[8] = {0, 1, 0, 1, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 8; ++i) out.push_back(ok ? counts[i] : 0);
    if (!ok) return out;
    for (std::size_t i = 12; i < end + 5; ++i) out.push_back(query[i]);
    // The same record is appended whatever type was asked. Its owner is a pointer to offset 12,
    // which is right only because the question was copied directly behind the header.
    const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 192, 0, 2, 1};
    for (auto b : record) out.push_back(b);
    return out;
}

// "a.b" and "a.b." give the same bytes, while "" and "." give the root name. Label lengths are
// written as they come, so callers must keep each label within the 63 bytes DNS allows.
Bytes make_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
    Bytes out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    while (!name.empty() && name != ".") {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(qtype >> 8));
    out.push_back(static_cast<std::uint8_t>(qtype));
    out.push_back(0);
    out.push_back(1);
    return out;
}

// Grows the echo answer with TXT records until it has at least `size` bytes; whole records are
// added, so it may end up to 212 bytes larger. From 37 bytes with a size of 500, three records of
// 213 bytes give 676 and an answer count of 4.
Bytes make_padded_answer(ByteView query, std::size_t size) {
    Bytes out = make_echo_answer(query);
    if (out.size() <= 12 || out[7] == 0) return out;  // no question to point at
    std::uint16_t ancount = static_cast<std::uint16_t>(out[6] << 8 | out[7]);
    while (out.size() < size) {
        // Owner: a pointer to the question name at offset 12; TXT IN, TTL 300.
        const std::size_t text = 200;
        // The data length is text + 1 because the string carries its own length byte. Both values
        // must fit in one byte here, so `text` cannot go above 254.
        const std::uint8_t head[] = {0xc0,
                                     0x0c,
                                     0,
                                     16,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0x01,
                                     0x2c,
                                     0,
                                     static_cast<std::uint8_t>(text + 1),
                                     static_cast<std::uint8_t>(text)};
        out.insert(out.end(), std::begin(head), std::end(head));
        out.insert(out.end(), text, 'x');
        ++ancount;
    }
    // The count is written back high byte first once the loop is done: 300 answers become 1 and
    // 44.
    out[6] = static_cast<std::uint8_t>(ancount >> 8);
    out[7] = static_cast<std::uint8_t>(ancount & 0xff);
    return out;
}

}  // namespace zelvane::test
