// Which route a query takes: by the zone its name falls under and by the
// client's network. The table is built once at startup from the routes in
// file order and never changes, so every worker thread reads it without a
// lock; a lookup allocates nothing and costs one hash probe per label of the
// name that a zone could have.
#pragma once

#include "access/allow_list.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvane::split {

// What a route matches on; where its queries go is the caller's business.
struct Route {
    std::string name;  // for error texts
    // "corp.example", "corp.example." or "." (the root: every name); none
    // counts as the root too.
    std::vector<std::string> zones;
    // CIDR texts as the allow list takes them; none: every client.
    std::vector<std::string> clients;
};

struct RouteHit {
    std::size_t route;        // index into the routes the table was built from
    std::size_t zone_labels;  // labels of the zone that matched; 0 for the root
};

class RouteTable {
public:
    // Fails on a zone that is not a domain name in text form (ASCII letters,
    // digits, "-" and "_" in labels of 1 to 63, dots between, at most 253
    // characters) or a client network the allow list would refuse; the error
    // names the route and the text.
    static Result<RouteTable> build(std::span<const Route> routes);

    // The route whose zone is the longest one that `qname` is or falls under,
    // label by label and ignoring ASCII case, among the routes that take
    // `client` (an IPv4-mapped IPv6 address counts as its IPv4 address); of
    // routes with the same zone, the first. Nothing: the default resolvers.
    // `qname` is an uncompressed wire name; should it be malformed (a label
    // longer than 63, running past the end, over 255 bytes), it falls under
    // the root only.
    std::optional<RouteHit> find(ByteView qname, const boost::asio::ip::address& client) const noexcept;

    std::size_t zone_count() const noexcept { return zone_count_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t name_at = 0;       // into names_
        std::uint32_t routes_at = 0;     // into route_lists_
        std::uint32_t routes_count = 0;  // at least one
        std::uint8_t name_size = 0;      // wire bytes without the root label; 0: an empty slot
    };

    bool takes(std::uint32_t route, const boost::asio::ip::address& client) const noexcept;

    std::vector<Slot> slots_;  // open addressing, a power of two long
    std::vector<std::uint8_t> names_;
    std::vector<std::uint32_t> route_lists_;                 // each zone's routes, in file order
    std::vector<std::uint32_t> root_routes_;                 // routes of the root, in file order
    std::vector<std::optional<access::AllowList>> clients_;  // per route; none: every client
    std::size_t zone_count_ = 0;
    std::size_t max_labels_ = 0;  // of any zone: longer suffixes of a name cannot match
};

}  // namespace zelvane::split
