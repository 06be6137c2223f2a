// Where a decoded query goes before anything is forwarded: answered here
// (a route's fixed answer), to a route's own resolvers, or to the default
// resolvers. Built once at startup from the routes in file order and shared
// by every front end and worker; deciding takes no lock and allocates
// nothing.
#pragma once

#include "dns/wire.hpp"
#include "split/route_table.hpp"
#include "upstream/doh_client.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::forward {

// A route's own answer, with the query's ID and question, nothing forwarded.
enum class FixedAnswer : std::uint8_t { Nxdomain, Refused };

struct RouteTarget {
    std::string name;
    // The route's resolvers; none: `answer`.
    std::optional<upstream::UpstreamClient> resolvers;
    FixedAnswer answer = FixedAnswer::Nxdomain;
};

class Router {
public:
    Router(split::RouteTable table, std::vector<RouteTarget> routes);

    struct Decision {
        enum class Kind : std::uint8_t { Default, Resolvers, Answer };
        Kind kind = Kind::Default;
        // The route's index in file order (for the metrics' route_index and
        // the cache key); meaningless for Default.
        std::size_t route = 0;
        const RouteTarget* target = nullptr;
    };
    // By the first question's name and the client's address.
    Decision decide(const dns::MessageView& query, const boost::asio::ip::address& client) const noexcept;

    const std::vector<RouteTarget>& routes() const { return routes_; }

private:
    split::RouteTable table_;
    std::vector<RouteTarget> routes_;
};

}  // namespace zelvane::forward
