/*
 * Tells whether a connection would end at one of the process's own listeners, by bringing both
 * sides to one address form and comparing them. Construction puts the listeners and the local
 * addresses into that form once, so a query only has to normalise its destination. The host
 * overload turns localhost names and literal addresses into endpoints and leaves the matching to
 * the endpoint overload.
 */
#include "http_client/own_endpoints.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zelvane::http_client {

namespace ip = boost::asio::ip;

namespace {

// IPv4-mapped IPv6 as IPv4, and no scope id: the forms compared below.
ip::address normalised(const ip::address& a) {
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
        // Rebuilding from the bytes drops the scope id, so fe80::1%2 and fe80::1 compare equal.
        return ip::address_v6{v6.to_bytes()};
    }
    return a;
}

// When getifaddrs fails the result is empty, and a wildcard listener then matches loopback
// destinations only.
std::vector<ip::address> interface_addresses() {
    std::vector<ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must precede the read
        // of sa_family.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sa;
            std::memcpy(&sa, i->ifa_addr, sizeof sa);
            // s_addr is in network byte order, while address_v4 takes its integer in host order.
            out.push_back(ip::address_v4{ntohl(sa.sin_addr.s_addr)});
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sa;
            std::memcpy(&sa, i->ifa_addr, sizeof sa);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
            out.push_back(ip::address_v6{bytes});
        }
    }
    ::freeifaddrs(list);
    return out;
}

// After one trailing dot is dropped, the name must be "localhost" or end in ".localhost", in any
// case: "App.LocalHost." matches, "mylocalhost" does not.
bool is_localhost_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view k_name = "localhost";
    const auto iequal_tail = [&](std::size_t at) {
        for (std::size_t i = 0; i < k_name.size(); ++i) {
            const char c = host[at + i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != k_name[i]) return false;
        }
        return true;
    };
    if (host.size() == k_name.size()) return iequal_tail(0);
    return host.size() > k_name.size() && host[host.size() - k_name.size() - 1] == '.' &&
           iequal_tail(host.size() - k_name.size());
}

}  // namespace

OwnEndpoints::OwnEndpoints(std::vector<ip::tcp::endpoint> listeners)
    : OwnEndpoints(std::move(listeners), interface_addresses()) {}

OwnEndpoints::OwnEndpoints(std::vector<ip::tcp::endpoint> listeners, std::vector<ip::address> local_addresses)
    : listeners_{std::move(listeners)}, local_{std::move(local_addresses)} {
    for (auto& l : listeners_) l.address(normalised(l.address()));
    for (auto& a : local_) a = normalised(a);
}

bool OwnEndpoints::is_local(const ip::address& a) const {
    return a.is_loopback() || std::find(local_.begin(), local_.end(), a) != local_.end();
}

bool OwnEndpoints::reaches(const ip::tcp::endpoint& destination) const {
    ip::address to = normalised(destination.address());
    if (to.is_unspecified()) {
        to = to.is_v4() ? ip::address{ip::address_v4::loopback()} : ip::address{ip::address_v6::loopback()};
    }
    for (const auto& l : listeners_) {
        if (l.port() != destination.port()) continue;
        const ip::address& at = l.address();
        if (at.is_unspecified()) {
            // 0.0.0.0 takes IPv4 only; "::" takes both.
            if ((at.is_v6() || to.is_v4()) && is_local(to)) return true;
        } else if (at == to) {
            return true;
        }
    }
    return false;
}

bool OwnEndpoints::reaches(std::string_view host, std::uint16_t port) const {
    if (is_localhost_name(host)) {
        // Both families are tried, since a listener may sit on the loopback address of just one.
        return reaches(ip::tcp::endpoint{ip::address_v4::loopback(), port}) ||
               reaches(ip::tcp::endpoint{ip::address_v6::loopback(), port});
    }
    boost::system::error_code ec;
    const auto address = ip::make_address(host, ec);
    return !ec && reaches(ip::tcp::endpoint{address, port});
}

}  // namespace zelvane::http_client
