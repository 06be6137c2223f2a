#include "forward/router.hpp"

namespace zelvane::forward {

Router::Router(split::RouteTable table, std::vector<RouteTarget> routes)
    : table_{std::move(table)}, routes_{std::move(routes)} {}

Router::Decision Router::decide(const dns::MessageView& query, const boost::asio::ip::address& client) const noexcept {
    if (routes_.empty() || query.questions().empty()) return {};
    // The first question's name: nothing before it can be pointed at, so it
    // is whole where it stands.
    const ByteView wire = query.wire();
    const auto hit = table_.find(wire.subspan(query.questions()[0].name_offset), client);
    if (!hit || hit->route >= routes_.size()) return {};
    const RouteTarget& target = routes_[hit->route];
    return Decision{.kind = target.resolvers ? Decision::Kind::Resolvers : Decision::Kind::Answer,
                    .route = hit->route,
                    .target = &target};
}

}  // namespace zelvane::forward
