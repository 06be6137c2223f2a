/*
 * Reads the first usable nameserver from resolv.conf text and tells whether queries to it would
 * arrive at one of the given listeners. The two functions share no state: the address found by the
 * first is meant as input to the second. Both work on what they are passed and open no file or
 * socket.
 */
#include "bootstrap/system_resolver.hpp"

namespace zelvane::bootstrap {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

}  // namespace

std::optional<boost::asio::ip::address> first_nameserver(std::string_view resolv_conf) {
    while (!resolv_conf.empty()) {
        const auto end = resolv_conf.find('\n');
        std::string_view line = resolv_conf.substr(0, end);
        resolv_conf = end == std::string_view::npos ? std::string_view{} : resolv_conf.substr(end + 1);
        // Cuts comments at the end of a line as well as whole comment lines.
        if (const auto comment = line.find_first_of("#;"); comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        line = trimmed(line);
        constexpr std::string_view k_key = "nameserver";
        if (!line.starts_with(k_key) || line.size() == k_key.size() ||
            (line[k_key.size()] != ' ' && line[k_key.size()] != '\t')) {
            continue;
        }
        std::string_view value = trimmed(line.substr(k_key.size()));
        value = value.substr(0, value.find_first_of(" \t"));
        // A link-local address may carry its zone: fe80::1%eth0.
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(value, ec);
        // An address that does not parse is passed over and the next line tried.
        if (!ec) return address;
    }
    return std::nullopt;
}

bool reaches_listener(const boost::asio::ip::address& nameserver,
                      const std::vector<boost::asio::ip::udp::endpoint>& listen) {
    const auto ns = unmapped(nameserver);
    for (const auto& ep : listen) {
        if (ep.port() != 53) continue;
        const auto address = unmapped(ep.address());
        if (address == ns) return true;
        if (address.is_unspecified() && ns.is_loopback()) return true;
    }
    return false;
}

}  // namespace zelvane::bootstrap
