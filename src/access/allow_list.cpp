/*
 * Turns networks into pairs of masked address and mask, kept apart for IPv4 and IPv6, and tests a
 * client by masking its address and comparing. The constructor clears host bits once, so that
 * allows() needs only a scan that stops at the first match. Both sides reduce v4-mapped addresses
 * to IPv4.
 */
#include "access/allow_list.hpp"

#include <string_view>

namespace zelvane::access {

namespace {

// Prefix 0 is apart because shifting 32 bits by 32 is undefined; 12 gives 0xFFF00000.
std::uint32_t v4_mask(unsigned prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::uint64_t v6_half_mask(unsigned prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 64) return ~std::uint64_t{0};
    return ~std::uint64_t{0} << (64 - prefix);
}

// The first byte lands in the top bits, where the masks count their prefix from.
std::uint64_t half(const boost::asio::ip::address_v6::bytes_type& b, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[from + i];
    return v;
}

}  // namespace

const std::vector<Network>& AllowList::default_networks() {
    static const std::vector<Network> networks = [] {
        std::vector<Network> out;
        for (const std::string_view text : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                            "100.64.0.0/10", "169.254.0.0/16", "::1/128", "fe80::/10", "fc00::/7"}) {
            auto network = parse_network(text);
            if (!network) ZELVANE_FATAL("built-in allow list", network.error().message());
            out.push_back(*network);
        }
        return out;
    }();
    return networks;
}

AllowList::AllowList(std::span<const Network> networks) {
    for (const auto& [addr, prefix] : networks) {
        if (addr.is_v6() && addr.to_v6().is_v4_mapped() && prefix >= 96) {
            const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
            v4_.push_back(V4{v4.to_uint() & v4_mask(prefix - 96), v4_mask(prefix - 96)});
        } else if (addr.is_v4()) {
            v4_.push_back(V4{addr.to_v4().to_uint() & v4_mask(prefix), v4_mask(prefix)});
        } else {
            const auto b = addr.to_v6().to_bytes();
            V6 n{};
            n.mask[0] = v6_half_mask(prefix);
            // The second half gets what the prefix has beyond 64: none for /10, so its mask is
            // zero and matches anything.
            n.mask[1] = v6_half_mask(prefix > 64 ? prefix - 64 : 0);
            n.net[0] = half(b, 0) & n.mask[0];
            n.net[1] = half(b, 8) & n.mask[1];
            v6_.push_back(n);
        }
    }
}

bool AllowList::allows(const boost::asio::ip::address& client) const noexcept {
    if (client.is_v6() && client.to_v6().is_v4_mapped()) {
        // The call recurses once at most, as the converted address is IPv4; a mapped client is
        // thus never compared with v6_.
        return allows(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, client.to_v6()));
    }
    if (client.is_v4()) {
        const std::uint32_t a = client.to_v4().to_uint();
        for (const auto& n : v4_) {
            if ((a & n.mask) == n.net) return true;
        }
        return false;
    }
    const auto b = client.to_v6().to_bytes();
    const std::uint64_t hi = half(b, 0), lo = half(b, 8);
    for (const auto& n : v6_) {
        if ((hi & n.mask[0]) == n.net[0] && (lo & n.mask[1]) == n.net[1]) return true;
    }
    return false;
}

}  // namespace zelvane::access
