/*
 * Chooses the proxy for a request, if any, from environment variables. ProxyConfig::from_env()
 * parses them into one proxy for https, one for other schemes and a list of exclusions; select()
 * picks by scheme and lets the list veto the choice. Malformed values are passed over rather than
 * reported: an unusable proxy URL gives way to the next variable. The lookup function is a
 * parameter, so from_process_env() merely adapts std::getenv to it.
 */
#include "http_client/proxy.hpp"

#include "core/base64.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace zelvane::http_client {

namespace {

std::string lower(std::string_view s) {
    std::string out{s};
    // Goes through unsigned char because std::tolower is undefined for a negative char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The digits must fill the whole string, so "", "80x" and "65536" all give nothing. NoProxy reads
// prefix lengths with it as well.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Strips one pair of brackets, so "[::1]" and "::1" give the same address.
std::optional<boost::asio::ip::address> parse_ip(std::string_view s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string{s}, ec);
    if (ec) return std::nullopt;
    return a;
}

// True when the first `prefix` bits of both addresses (same family) agree.
bool in_network(const boost::asio::ip::address& addr, const boost::asio::ip::address& net, unsigned prefix) {
    std::array<unsigned char, 16> a{}, n{};
    std::size_t size = 0;
    if (addr.is_v4() && net.is_v4()) {
        auto x = addr.to_v4().to_bytes(), y = net.to_v4().to_bytes();
        std::copy(x.begin(), x.end(), a.begin());
        std::copy(y.begin(), y.end(), n.begin());
        size = 4;
    } else if (addr.is_v6() && net.is_v6()) {
        a = addr.to_v6().to_bytes();
        n = net.to_v6().to_bytes();
        size = 16;
    } else {
        return false;
    }
    // A prefix longer than the address is capped: /99 on an IPv4 network compares all 32 bits.
    prefix = std::min<unsigned>(prefix, static_cast<unsigned>(size * 8));
    for (std::size_t i = 0; i < size && prefix > 0; ++i) {
        const unsigned bits = std::min(prefix, 8u);
        // Keeps the top `bits` bits of this byte. With /20 the third byte has 4 bits left, and
        // 0xff00 >> 4 cut to a byte is 0xf0. A prefix of 0 never gets here and matches the whole
        // family.
        const auto mask = static_cast<unsigned char>(0xff00u >> bits);
        if ((a[i] & mask) != (n[i] & mask)) return false;
        prefix -= bits;
    }
    return true;
}

}  // namespace

NoProxy::NoProxy(std::string_view list) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        // npos + 1 wraps to 0, so without the test the last item would be read again for ever.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "*") {
            any_ = true;
            continue;
        }
        Entry e;
        // A trailing ":port", unless the colon belongs to a bare IPv6 address.
        const auto colon = item.rfind(':');
        bool has_port = false;
        if (colon != std::string_view::npos) {
            // In "[::1]:53" the last colon follows the bracket, and in "host:53" it is the only
            // one, so both have a port; "[::1]" and "fe80::1" have none.
            has_port = item.front() == '[' ? colon > 0 && item[colon - 1] == ']' : item.find(':') == colon;
        }
        if (has_port) {
            if (auto p = parse_port(item.substr(colon + 1))) {
                e.port = p;
                item = item.substr(0, colon);
            }
        }
        const auto slash = item.find('/');
        if (auto ip = parse_ip(item.substr(0, slash))) {
            e.network = ip;
            e.prefix = ip->is_v4() ? 32 : 128;
            if (slash != std::string_view::npos) {
                auto bits = parse_port(item.substr(slash + 1));
                if (!bits) continue;
                e.prefix = *bits;
            }
        } else {
            if (item.front() == '.') item.remove_prefix(1);
            if (item.empty()) continue;
            e.domain = lower(item);
        }
        entries_.push_back(std::move(e));
    }
}

bool NoProxy::matches(std::string_view host, std::uint16_t port) const {
    if (any_) return true;
    const auto ip = parse_ip(host);
    const std::string h = lower(host);
    for (const auto& e : entries_) {
        // Another port only rules out this entry; a later one may still match.
        if (e.port && *e.port != port) continue;
        if (e.network) {
            if (ip && in_network(*ip, *e.network, e.prefix)) return true;
            // The domain of a network entry is empty, and every name ends with an empty string, so
            // going on would match any host with a trailing dot.
            continue;
        }
        if (h == e.domain) return true;
        if (h.size() > e.domain.size() && h.ends_with(e.domain) && h[h.size() - e.domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<Proxy> parse_proxy_url(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    boost::urls::url u;
    if (auto r = boost::urls::parse_absolute_uri(text); r && r->has_authority()) {
        u = *r;
    } else {
        const std::string with_scheme = "http://" + std::string{text};
        auto r2 = boost::urls::parse_absolute_uri(with_scheme);
        if (!r2 || !r2->has_authority()) return std::nullopt;
        u = *r2;
    }
    Proxy p;
    // The scheme is not restricted here: a socks5 URL is returned too, and Proxy::supported()
    // tells the caller that it can't be spoken.
    p.scheme = lower(u.scheme());
    p.host = u.host_address();
    if (p.host.empty()) return std::nullopt;
    if (u.has_port()) {
        p.port = u.port_number();
    } else {
        p.port = p.scheme == "https" ? 443 : p.scheme.starts_with("socks") ? 1080 : 80;
    }
    if (u.has_userinfo()) {
        // user() and password() return percent-decoded text, so "p%40ss" goes into the header as
        // "p@ss".
        p.authorization = "Basic " + base64::encode(u.user() + ":" + u.password());
    }
    return p;
}

ProxyConfig ProxyConfig::from_env(const Getenv& getenv) {
    ProxyConfig c;
    if (getenv("REQUEST_METHOD")) return c;
    // The first variable that holds a usable proxy URL wins.
    const auto first = [&](std::initializer_list<const char*> names) -> std::optional<Proxy> {
        for (const char* n : names) {
            if (auto v = getenv(n)) {
                if (auto p = parse_proxy_url(*v)) return p;
            }
        }
        return std::nullopt;
    };
    c.http_ = first({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    c.https_ = first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    // Being set is enough here: an empty NO_PROXY still hides no_proxy, whereas an empty proxy
    // variable is passed over.
    if (auto v = getenv("NO_PROXY")) {
        c.no_proxy_ = NoProxy{*v};
    } else if (auto w = getenv("no_proxy")) {
        c.no_proxy_ = NoProxy{*w};
    }
    return c;
}

ProxyConfig ProxyConfig::from_process_env() {
    return from_env([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string{v};
    });
}

const Proxy* ProxyConfig::select(std::string_view scheme, std::string_view host, std::uint16_t port) const {
    // Compared as given, so the scheme must arrive in lower case; whatever is not "https" gets the
    // http proxy.
    const std::optional<Proxy>& p = scheme == "https" ? https_ : http_;
    if (!p) return nullptr;
    if (no_proxy_.matches(host, port)) return nullptr;
    // Points into this object, so the caller must not keep it longer than the config.
    return &*p;
}

}  // namespace zelvane::http_client
