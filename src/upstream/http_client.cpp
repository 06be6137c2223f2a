#include "upstream/http_client.hpp"

#include "base64.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

namespace zelvane::upstream {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
// Idle connections kept per pool key and shard; more are closed on release.
constexpr std::size_t k_max_idle_per_key = 4096;

// Reads a response head and body without storing the header fields: only the
// status, Location and the framing (which the base class tracks) matter here.
class ResponseParser final : public http::basic_parser<false> {
public:
    ResponseParser() { body_limit(boost::none); }

    unsigned status = 0;
    std::string location;
    Bytes body;

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, error_code&) override {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code&) override {
        if (name == http::field::location) location.assign(value.data(), value.size());
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 16)));
    }
    std::size_t on_body_impl(beast::string_view s, error_code&) override {
        body.insert(body.end(), s.begin(), s.end());
        return s.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
        body.insert(body.end(), s.begin(), s.end());
        return s.size();
    }
    void on_finish_impl(error_code&) override {}
};

// One TCP connection. Its timer bounds whatever the connection is doing; a
// wait that fires closes the socket, which ends the pending operation.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : socket{ex}, timer{ex}, resolver{ex} {}
    tcp::socket socket;
    asio::steady_timer timer;
    tcp::resolver resolver;
    beast::flat_buffer buffer;
    std::string head;
    std::uint64_t generation = 0;  // tells a stale timer completion from the current one
    bool timed_out = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

void arm(const ConnectionPtr& c, Clock::time_point deadline) {
    c->timer.expires_at(deadline);
    c->timed_out = false;
    c->timer.async_wait([c, gen = ++c->generation](const error_code& ec) {
        if (ec || c->generation != gen) return;
        c->timed_out = true;
        error_code ignored;
        c->socket.close(ignored);
        c->resolver.cancel();
    });
}

// Disarms on every way out of a scope, co_return included.
struct Disarm {
    Connection& c;
    ~Disarm() {
        ++c.generation;
        c.timer.cancel();
    }
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<error_code> connect_to(Connection& c, const std::string& host, std::uint16_t port) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        // A literal address needs no resolution.
        auto [e] = co_await c.socket.async_connect(tcp::endpoint{address, port}, k_tuple);
        ec = e;
    } else {
        // getaddrinfo runs on Asio's internal resolver thread, not on ours.
        auto [re, results] = co_await c.resolver.async_resolve(host, std::to_string(port),
                                                               tcp::resolver::numeric_service, k_tuple);
        if (re) co_return re;
        auto [ce, endpoint] = co_await asio::async_connect(c.socket, results, k_tuple);
        ec = ce;
    }
    if (!ec) c.socket.set_option(tcp::no_delay{true}, ec);
    co_return ec;
}

void append_number(std::string& out, std::size_t n) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, p);
}

}  // namespace

void throw_exception_from_error(const HttpError& e, const boost::source_location& loc) {
    fatal_exit("result accessed without a value", e.text, loc.file_name(), static_cast<int>(loc.line()));
}

struct HttpClient::Shard {
    std::unordered_map<std::string, std::vector<ConnectionPtr>, StringHash, std::equal_to<>> idle;

    ConnectionPtr take(std::string_view key) {
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        ConnectionPtr c = std::move(it->second.back());
        it->second.pop_back();
        return c;
    }
    void give_back(std::string_view key, ConnectionPtr c) {
        auto it = idle.find(key);
        if (it == idle.end()) it = idle.emplace(std::string{key}, std::vector<ConnectionPtr>{}).first;
        if (it->second.size() < k_max_idle_per_key) it->second.push_back(std::move(c));
    }
    void drop(std::string_view key) {
        if (auto it = idle.find(key); it != idle.end()) it->second.clear();
    }
};

struct HttpClient::Exchange {
    bool post = true;
    ByteView body;
    std::string_view content_type;
    std::string_view accept;
    Clock::time_point deadline;
};

struct HttpClient::Attempt {
    std::optional<HttpError> error;
    unsigned status = 0;
    std::string location;
    Bytes body;
};

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientOptions options, ProxyConfig proxies) {
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0) {
        return Error{"timeouts must be positive"};
    }
    return std::make_shared<HttpClient>(options, std::move(proxies));
}

HttpClient::HttpClient(HttpClientOptions options, ProxyConfig proxies)
    : options_{options}, proxies_{std::move(proxies)} {
    const std::size_t n = options_.pool_shards > 0 ? options_.pool_shards : available_cpus();
    for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
}

HttpClient::~HttpClient() = default;

boost::system::result<RequestUrl, HttpError> HttpClient::prepare(std::string_view text) const {
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) return HttpError{"builder error"};
    urls::url u{*parsed};
    u.normalize_scheme();
    const bool has_userinfo = u.has_userinfo();
    const std::string user = has_userinfo ? u.user() : std::string{};
    const bool has_password = u.has_password();
    const std::string password = has_password ? u.password() : std::string{};
    u.remove_userinfo();
    u.remove_fragment();
    const bool http_like = u.scheme() == "http" || u.scheme() == "https";
    if (http_like && u.has_authority() && u.encoded_path().empty()) u.set_path("/");

    RequestUrl r;
    r.https = u.scheme() == "https";
    const std::uint16_t default_port = r.https ? 443 : 80;
    if (u.has_port() && (u.port().empty() || u.port_number() == default_port)) u.remove_port();
    r.display = std::string{u.buffer()};
    if (!u.has_authority() || u.encoded_host().empty() || !http_like) {
        return HttpError{"builder error for url (" + r.display + ")"};
    }
    r.host = u.host_address();
    r.port = u.has_port() ? u.port_number() : default_port;
    r.host_header = std::string{u.encoded_host_and_port()};
    r.path = std::string{u.encoded_target()};
    if (has_userinfo && (!user.empty() || has_password)) {
        r.authorization = "Basic " + base64::encode(user + ":" + password);
    }
    r.proxy = proxies_.select(u.scheme(), r.host, r.port);
    if (r.proxy) {
        r.pool_key = "proxy " + r.proxy->host + " " + std::to_string(r.proxy->port);
    } else {
        r.pool_key = r.host + " " + std::to_string(r.port);
    }
    return r;
}

asio::awaitable<HttpResult> HttpClient::post(const RequestUrl& url, ByteView body, std::string_view content_type,
                                             std::string_view accept) {
    Shard& shard = *shards_[this_worker_index() % shards_.size()];
    Exchange ex{true, body, content_type, accept, Clock::now() + options_.total_timeout};
    const RequestUrl* current = &url;
    RequestUrl followed;
    for (unsigned redirects = 0;;) {
        Attempt a = co_await attempt(shard, *current, ex);
        if (a.error) co_return std::move(*a.error);
        if (!is_redirect(a.status) || a.location.empty()) co_return HttpResponse{a.status, std::move(a.body)};

        // A Location we cannot resolve is not followed: the answer stands.
        auto base = urls::parse_absolute_uri(current->display);
        auto ref = urls::parse_uri_reference(a.location);
        urls::url target;
        if (!base || !ref || !urls::resolve(*base, *ref, target)) co_return HttpResponse{a.status, {}};
        if (redirects >= options_.max_redirects) {
            co_return HttpError{"error following redirect for url (" + current->display + ")"};
        }
        auto next = prepare(target.buffer());
        if (!next) co_return HttpError{"error following redirect for url (" + current->display + ")"};
        // Credentials stay with the host they were given for.
        const bool same_host = next->host == current->host && next->port == current->port &&
                               next->https == current->https;
        if (next->authorization.empty() && same_host) next->authorization = current->authorization;
        // RFC 9110 15.4: 301/302 may and 303 must turn POST into GET; 307/308 keep both.
        if (a.status == 301 || a.status == 302 || a.status == 303) {
            ex.post = false;
            ex.body = {};
        }
        followed = std::move(*next);
        current = &followed;
        ++redirects;
    }
}

asio::awaitable<HttpClient::Attempt> HttpClient::attempt(Shard& shard, const RequestUrl& u, const Exchange& ex) {
    const auto send_error = [&u] {
        Attempt a;
        a.error = HttpError{"error sending request for url (" + u.display + ")"};
        return a;
    };
    // No TLS here: https cannot be spoken, directly or through a proxy.
    if (u.https || (u.proxy != nullptr && !u.proxy->supported())) co_return send_error();
    if (Clock::now() >= ex.deadline) co_return send_error();
    const auto executor = co_await asio::this_coro::executor;

    // A reused connection may have been closed by the server while idle; that
    // shows only when nothing of the answer arrives, and then one fresh
    // connection gets the request again.
    for (int round = 0; round < 2; ++round) {
        ConnectionPtr c = round == 0 ? shard.take(u.pool_key) : nullptr;
        const bool reused = c != nullptr;
        if (!c) {
            c = std::make_shared<Connection>(executor);
            arm(c, std::min(Clock::now() + options_.connect_timeout, ex.deadline));
            Disarm guard{*c};
            const auto& host = u.proxy ? u.proxy->host : u.host;
            const auto port = u.proxy ? u.proxy->port : u.port;
            if (co_await connect_to(*c, host, port)) co_return send_error();
            opened_.fetch_add(1, std::memory_order_relaxed);
        }
        arm(c, ex.deadline);
        Disarm guard{*c};

        std::string& h = c->head;
        h.clear();
        h += ex.post ? "POST " : "GET ";
        h += u.proxy ? std::string_view{u.display} : std::string_view{u.path};
        h += " HTTP/1.1\r\nHost: ";
        h += u.host_header;
        if (ex.post) {
            h += "\r\ncontent-type: ";
            h += ex.content_type;
        }
        h += "\r\naccept: ";
        h += ex.accept;
        if (!u.authorization.empty()) {
            h += "\r\nAuthorization: ";
            h += u.authorization;
        }
        if (u.proxy && !u.proxy->authorization.empty()) {
            h += "\r\nProxy-Authorization: ";
            h += u.proxy->authorization;
        }
        if (ex.post) {
            h += "\r\nContent-Length: ";
            append_number(h, ex.body.size());
        }
        h += "\r\n\r\n";

        const std::array<asio::const_buffer, 2> request{asio::buffer(h), asio::buffer(ex.body.data(), ex.body.size())};
        auto [wec, written] = co_await asio::async_write(c->socket, request, k_tuple);
        if (wec) {
            if (reused && !c->timed_out) {
                shard.drop(u.pool_key);
                continue;
            }
            co_return send_error();
        }

        ResponseParser parser;
        auto [hec, head_bytes] = co_await http::async_read_header(c->socket, c->buffer, parser, k_tuple);
        if (hec) {
            if (reused && !c->timed_out && !parser.got_some() && c->buffer.size() == 0) {
                shard.drop(u.pool_key);
                continue;
            }
            co_return send_error();
        }

        Attempt a;
        a.status = parser.status;
        const bool success = a.status >= 200 && a.status < 300;
        if (success && !parser.is_done()) {
            auto [bec, body_bytes] = co_await http::async_read(c->socket, c->buffer, parser, k_tuple);
            if (bec) {
                a.error = HttpError{"error decoding response body"};
                co_return a;
            }
        }
        if (success) a.body = std::move(parser.body);
        a.location = std::move(parser.location);
        // Unread bodies (errors, redirects) and leftovers make the connection unusable.
        if (parser.is_done() && parser.keep_alive() && c->buffer.size() == 0) shard.give_back(u.pool_key, c);
        co_return a;
    }
    co_return send_error();
}

}  // namespace zelvane::upstream
