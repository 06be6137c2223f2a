#include "split/route_table.hpp"

#include "core/network.hpp"
#include "core/quoted.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace zelvane::split {

namespace {

// RFC 1035 section 2.3.4: labels of 63 octets at most, names of 255 in wire
// form, so 253 characters in text without the trailing dot, and at most 127
// labels besides the root.
constexpr std::size_t k_max_label = 63;
constexpr std::size_t k_max_wire = 255;
constexpr std::size_t k_max_text = 253;
constexpr std::size_t k_max_labels = 127;

// FNV-1a, fed the name's bytes from its last one back: the hash of every
// suffix then falls out of one pass over the query's name, label start by
// label start, which is what the longest-zone-first probe needs.
constexpr std::uint64_t k_fnv_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t k_fnv_prime = 0x100000001b3ULL;
constexpr std::uint64_t step(std::uint64_t h, std::uint8_t byte) { return (h ^ byte) * k_fnv_prime; }

// FNV's low bits are its weakest: the slot comes from the top bits of a
// Fibonacci multiply.
std::size_t slot_of(std::uint64_t hash, unsigned shift) {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift);
}

constexpr std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "Corp.Example." -> "\4corp\7example" (lower case, without the root label);
// "." -> "" (the root). The error is the reason alone.
Result<std::string> zone_wire(std::string_view text) {
    // Error converts from a string too: say which one this is.
    if (text == ".") return Result<std::string>{boost::system::in_place_value};
    if (text.empty()) return Error{"an empty name (the root is \".\")"};
    if (text.back() == '.') text.remove_suffix(1);
    if (text.size() > k_max_text) return Error{"longer than 253 characters"};
    std::string wire;
    wire.reserve(text.size() + 1);
    for (std::size_t start = 0;;) {
        const auto dot = std::min(text.find('.', start), text.size());
        const auto label = text.substr(start, dot - start);
        if (label.empty()) return Error{"an empty label"};
        if (label.size() > k_max_label) return Error{"a label longer than 63 characters"};
        if (label == "*") return Error{"a zone takes every name under it; leave out the \"*.\""};
        for (const char c : label) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return Error{"a character that is not ASCII (write an internationalised name in its xn-- form)"};
            }
            if (!host_character(c)) return Error{"a character other than a letter, a digit, \"-\" or \"_\""};
        }
        wire += static_cast<char>(label.size());
        for (const char c : label) wire += static_cast<char>(lower(static_cast<std::uint8_t>(c)));
        if (dot == text.size()) break;
        start = dot + 1;
    }
    return Result<std::string>{boost::system::in_place_value, std::move(wire)};
}

}  // namespace

Result<RouteTable> RouteTable::build(std::span<const Route> routes) {
    RouteTable table;
    // Zone -> its routes in file order; laid out flat below.
    std::unordered_map<std::string, std::vector<std::uint32_t>> zones;
    for (std::size_t r = 0; r < routes.size(); ++r) {
        const Route& route = routes[r];
        const auto index = static_cast<std::uint32_t>(r);
        const std::string where = "route " + quoted(route.name);
        if (route.clients.empty()) {
            table.clients_.emplace_back();
        } else {
            std::vector<Network> networks;
            networks.reserve(route.clients.size());
            for (const auto& text : route.clients) {
                auto network = parse_network(text);
                if (!network) {
                    return Error{"invalid network " + quoted(text) + " in " + where + ": " + network.error().message()};
                }
                networks.push_back(*network);
            }
            table.clients_.emplace_back(networks);
        }
        if (route.zones.empty()) table.root_routes_.push_back(index);
        for (const auto& text : route.zones) {
            auto wire = zone_wire(text);
            if (!wire) return Error{"invalid zone " + quoted(text) + " in " + where + ": " + wire.error().message()};
            auto& list = wire->empty() ? table.root_routes_ : zones[*wire];
            // A zone written twice in one route counts once.
            if (list.empty() || list.back() != index) list.push_back(index);
        }
    }

    // Half full at most, so that a miss, the common case, ends in a slot or two.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(8, 2 * zones.size()));
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(capacity));
    table.slots_.resize(capacity);
    for (const auto& [wire, list] : zones) {
        std::uint64_t h = k_fnv_basis;
        for (auto it = wire.rbegin(); it != wire.rend(); ++it) h = step(h, static_cast<std::uint8_t>(*it));
        std::size_t labels = 0;
        for (std::size_t at = 0; at < wire.size(); at += 1 + static_cast<std::uint8_t>(wire[at])) ++labels;
        table.max_labels_ = std::max(table.max_labels_, labels);

        std::size_t i = slot_of(h, shift);
        while (table.slots_[i].name_size != 0) i = (i + 1) & (capacity - 1);
        Slot& slot = table.slots_[i];
        slot.hash = h;
        slot.name_at = static_cast<std::uint32_t>(table.names_.size());
        slot.name_size = static_cast<std::uint8_t>(wire.size());
        slot.routes_at = static_cast<std::uint32_t>(table.route_lists_.size());
        slot.routes_count = static_cast<std::uint32_t>(list.size());
        table.names_.insert(table.names_.end(), wire.begin(), wire.end());
        table.route_lists_.insert(table.route_lists_.end(), list.begin(), list.end());
    }
    table.zone_count_ = zones.size();
    return table;
}

bool RouteTable::takes(std::uint32_t route, const boost::asio::ip::address& client) const noexcept {
    const auto& clients = clients_[route];
    return !clients || clients->allows(client);
}

std::optional<RouteHit> RouteTable::find(ByteView qname, const boost::asio::ip::address& client) const noexcept {
    // The name lower-cased (length octets are below 64, so untouched), and
    // where each label starts.
    std::array<std::uint8_t, k_max_wire> name;
    std::array<std::uint8_t, k_max_labels> starts;
    std::size_t labels = 0;
    std::size_t end = 0;
    if (zone_count_ != 0) {
        while (end < qname.size() && qname[end] != 0) {
            const std::size_t len = qname[end];
            // The root label must still fit within the 255 octets.
            if (len > k_max_label || end + 1 + len > qname.size() || end + 1 + len + 1 > k_max_wire) {
                labels = 0;
                break;
            }
            starts[labels++] = static_cast<std::uint8_t>(end);
            name[end] = static_cast<std::uint8_t>(len);
            for (std::size_t i = end + 1; i <= end + len; ++i) name[i] = lower(qname[i]);
            end += 1 + len;
        }
    }

    // Suffixes with more labels than any zone cannot match: hash only the
    // others, and probe them longest first.
    const std::size_t first = labels > max_labels_ ? labels - max_labels_ : 0;
    std::array<std::uint64_t, k_max_labels> hashes;
    if (labels != 0) {
        std::uint64_t h = k_fnv_basis;
        std::size_t at = end;
        for (std::size_t l = labels; l-- > first;) {
            for (; at > starts[l]; --at) h = step(h, name[at - 1]);
            hashes[l] = h;
        }
    }
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t l = first; l < labels; ++l) {
        const std::size_t size = end - starts[l];
        for (std::size_t i = slot_of(hashes[l], shift);; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.name_size == 0) break;
            if (slot.hash != hashes[l] || slot.name_size != size ||
                std::memcmp(names_.data() + slot.name_at, name.data() + starts[l], size) != 0) {
                continue;
            }
            for (std::uint32_t k = 0; k < slot.routes_count; ++k) {
                const std::uint32_t route = route_lists_[slot.routes_at + k];
                if (takes(route, client)) return RouteHit{route, labels - l};
            }
            break;
        }
    }
    for (const std::uint32_t route : root_routes_) {
        if (takes(route, client)) return RouteHit{route, 0};
    }
    return std::nullopt;
}

}  // namespace zelvane::split
