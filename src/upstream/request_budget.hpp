// How many upstream requests one query may send over its walk of the
// resolvers: a pure rule, apart from the sockets, so that a test can walk its
// cases. The HTTP client enforces each exchange's share (HttpClient::post's
// `max_requests`).
#pragma once

#include "http_client/reuse.hpp"

#include <algorithm>

namespace zelvane::upstream {

// The upstream requests one query may send, first tries and resends (refused
// streams included), so that no server can fan one query out: a few per
// resolver tried, and a small total over the walk. Four per resolver leave a
// refused stream its three resends. The first request to each redirect
// target is not counted: the redirect limit bounds those, so that a chain of
// redirects as long as it allows is followed, while a server that mixes
// refusals into its redirects spends the budget on the resends.
struct RequestBudget {
    unsigned per_resolver = 1 + http_client::k_refused_resends;
    unsigned per_query = 8;
};
inline constexpr RequestBudget k_request_budget{};

// The requests the exchange with the next resolver of a query may send, the
// query having sent (or set aside for an exchange still running) `spent`:
// the per-resolver share, or what is left of the total when that is less.
// 0: the query has spent its budget and tries no further resolver.
inline unsigned exchange_allowance(const RequestBudget& b, unsigned spent) {
    if (spent >= b.per_query) return 0;
    return std::min(b.per_resolver, b.per_query - spent);
}

}  // namespace zelvane::upstream
