// The upstream client's whole exchange against arbitrary answers: a fake
// upstream on a loopback socket replays the input as its answer on every
// connection it accepts, then ends its side. It is also the client's proxy,
// so every request (redirects to any host included) comes back to it and
// no name is ever resolved. One io_context per input.
#include "http_client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zelvane::http_client;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

// One listening socket for the whole run; each input's acceptor uses a dup.
struct Listener {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port = acceptor.local_endpoint().port();
};

Listener& listener() {
    static Listener l;
    return l;
}

using Sockets = std::vector<std::shared_ptr<tcp::socket>>;

asio::awaitable<void> answer(std::shared_ptr<tcp::socket> s, std::string_view input) {
    [[maybe_unused]] auto [we, wn] = co_await asio::async_write(*s, asio::buffer(input.data(), input.size()), k_tuple);
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
    // Drain the request until the client goes or the input is over.
    char sink[4096];
    for (;;) {
        auto [re, rn] = co_await s->async_read_some(asio::buffer(sink), k_tuple);
        if (re) co_return;
    }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string_view input, Sockets& accepted) {
    for (;;) {
        auto s = std::make_shared<tcp::socket>(acceptor.get_executor());
        auto [ec] = co_await acceptor.async_accept(*s, k_tuple);
        if (ec) co_return;
        accepted.push_back(s);
        asio::co_spawn(acceptor.get_executor(), answer(s, input), asio::detached);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    const std::uint16_t port = listener().port;
    asio::io_context ctx{1};
    tcp::acceptor acceptor{ctx};
    acceptor.assign(tcp::v4(), ::dup(listener().acceptor.native_handle()));
    Sockets accepted;
    asio::co_spawn(ctx, serve(acceptor, input, accepted), asio::detached);

    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds{1};
    options.total_timeout = std::chrono::seconds{2};
    const auto getenv = [port](const char* name) -> std::optional<std::string> {
        if (std::string_view{name} == "HTTP_PROXY") return "http://127.0.0.1:" + std::to_string(port);
        return std::nullopt;
    };
    std::shared_ptr<HttpClient> client = *HttpClient::build(options, ProxyConfig::from_env(getenv));
    const auto url = client->prepare("http://upstream.test/dns-query");
    if (!url) std::abort();
    const std::uint8_t query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};

    std::optional<HttpResult> result;
    asio::co_spawn(ctx, client->post(*url, {query, sizeof query}, "application/dns-message", "application/dns-message"),
                   [&result](std::exception_ptr e, HttpResult r) {
                       if (e) std::abort();  // nothing may be thrown out of an exchange
                       result.emplace(std::move(r));
                   });
    while (!result) ctx.run_one();
    if (*result) {
        const auto& response = **result;
        const bool success = response.status >= 200 && response.status < 300;
        if (response.body.size() > (success ? options.max_body : 0)) std::abort();
    }

    // Reset our side first, so neither end lingers in TIME_WAIT.
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : accepted) {
        s->set_option(asio::socket_base::linger{true, 0}, ec);
        s->close(ec);
    }
    client.reset();
    return 0;
}
