/*
 * Picks the way a query takes by asking the local data first, then matching its name and client
 * against the route table. decide() combines the two, and route() turns a table hit into a
 * Decision. A Decision's `target` points into this Router's own routes_, so the Router must
 * outlive it.
 */
#include "forward/router.hpp"

namespace zelvane::forward {

Router::Router(split::RouteTable table, std::vector<RouteTarget> routes, std::shared_ptr<const local::LocalData> local)
    : table_{std::move(table)}, routes_{std::move(routes)}, local_{std::move(local)} {}

Router::Decision Router::decide(const dns::MessageView& query, const boost::asio::ip::address& client) const {
    if (!local_) return route(query, client);
    local::Answer answer = local_->answer(query);
    using Kind = local::Answer::Kind;
    switch (answer.kind) {
        case Kind::NotLocal: return route(query, client);
        case Kind::Local: return Decision{.kind = Decision::Kind::Local, .local = std::move(answer)};
        case Kind::Chain: return Decision{.kind = Decision::Kind::Chain, .local = std::move(answer)};
        case Kind::Private: break;
    }
    // A route whose zone has two labels wins here; one matching at the root has zone_labels 0, so
    // the private reply stands.
    if (Decision routed = route(query, client); routed.kind != Decision::Kind::Default && routed.zone_labels > 0) {
        return routed;
    }
    return Decision{.kind = Decision::Kind::Local, .local = std::move(answer)};
}

Router::Decision Router::route(const dns::MessageView& query, const boost::asio::ip::address& client) const noexcept {
    // Without a question there is no name to match, and questions()[0] below would be out of
    // range.
    if (routes_.empty() || query.questions().empty()) return {};
    // The first question's name: nothing before it can be pointed at, so it
    // is whole where it stands.
    const ByteView wire = query.wire();
    const auto hit = table_.find(wire.subspan(query.questions()[0].name_offset), client);
    // An index past routes_ counts as no match and gives Default, whose `target` stays null.
    if (!hit || hit->route >= routes_.size()) return {};
    const RouteTarget& target = routes_[hit->route];
    return Decision{.kind = target.resolvers ? Decision::Kind::Resolvers : Decision::Kind::Answer,
                    .route = hit->route,
                    .zone_labels = hit->zone_labels,
                    .target = &target};
}

}  // namespace zelvane::forward
