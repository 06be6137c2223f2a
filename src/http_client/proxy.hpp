// Proxy selection from the process environment, read once when the HTTP
// client is built. Immutable afterwards, so safe to share between threads.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::http_client {

struct Proxy {
    std::string scheme;  // only "http" can be spoken
    std::string host;    // without IPv6 brackets
    std::uint16_t port = 80;
    std::string authorization;  // "Basic ..." from the proxy URL's user information, or empty
    bool supported() const { return scheme == "http"; }
};

// NO_PROXY: comma-separated entries; "*" matches every host; an IP address or
// CIDR block matches addresses; any other entry matches that host and its
// subdomains (a leading dot changes nothing). An entry may end in ":port" and
// then matches only that port.
class NoProxy {
public:
    NoProxy() = default;
    explicit NoProxy(std::string_view list);
    bool matches(std::string_view host, std::uint16_t port) const;

private:
    struct Entry {
        std::string domain;  // lower case, no leading dot; empty for IP entries
        std::optional<boost::asio::ip::address> network;
        unsigned prefix = 0;
        std::optional<std::uint16_t> port;
    };
    bool any_ = false;
    std::vector<Entry> entries_;
};

class ProxyConfig {
public:
    using Getenv = std::function<std::optional<std::string>(const char*)>;

    ProxyConfig() = default;
    // REQUEST_METHOD set (a CGI context, where HTTP_PROXY may come from a
    // request header) disables proxies altogether.
    static ProxyConfig from_env(const Getenv& getenv);
    static ProxyConfig from_process_env();

    // The proxy for a request to scheme://host:port, or null to go direct.
    const Proxy* select(std::string_view scheme, std::string_view host, std::uint16_t port) const;

private:
    std::optional<Proxy> http_;
    std::optional<Proxy> https_;
    NoProxy no_proxy_;
};

// Parses a proxy URL as found in the environment ("host:port" means http).
std::optional<Proxy> parse_proxy_url(std::string_view text);

}  // namespace zelvane::http_client
