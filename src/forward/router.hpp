// Where a decoded query goes before anything is forwarded, in this order:
// answered from the local data (its records, a CNAME chain leading out of
// it), to the route that takes it (a fixed answer or the route's own
// resolvers), answered as a private zone's name, or to the default
// resolvers. A private zone yields to a route only when one of the route's
// zones covers the name: a route for every name (by client network alone)
// would otherwise send private reverse lookups out, which is what the
// private zones are there to stop. Built once at startup and shared by
// every front end and worker; deciding takes no lock and allocates nothing
// but a local answer's reply.
#pragma once

#include "dns/wire.hpp"
#include "local/local_data.hpp"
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
    // The route's index in the metrics (Metrics::route_index).
    std::size_t metric_index = metrics::k_route_default;
    // What the cache keeps this route's answers under, apart from the
    // default's (0). Its name's metric index where there are metrics, so a
    // reload that reorders or renames routes keeps each route's answers its
    // own (the cache outlives the routes); else its place in the file, from 1.
    std::uint16_t cache_key = 1;
};

class Router {
public:
    Router(split::RouteTable table, std::vector<RouteTarget> routes, std::shared_ptr<const local::LocalData> local);

    struct Decision {
        enum class Kind : std::uint8_t { Default, Resolvers, Answer, Local, Chain };
        Kind kind = Kind::Default;
        // The route's index in file order (for the cache key); meaningless
        // for Default.
        std::size_t route = 0;
        std::size_t zone_labels = 0;  // of the route's zone that matched; 0: the root
        const RouteTarget* target = nullptr;
        // Local: the reply; Chain: the local part and the target's query.
        local::Answer local{};
    };
    // By the first question's name and the client's address.
    Decision decide(const dns::MessageView& query, const boost::asio::ip::address& client) const;
    // The same without the local data: for a chain's target, whose local
    // part is already known.
    Decision route(const dns::MessageView& query, const boost::asio::ip::address& client) const noexcept;

    const std::vector<RouteTarget>& routes() const { return routes_; }

private:
    split::RouteTable table_;
    std::vector<RouteTarget> routes_;
    std::shared_ptr<const local::LocalData> local_;  // null: none
};

}  // namespace zelvane::forward
