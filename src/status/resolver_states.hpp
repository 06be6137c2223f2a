// When each resolver entered the state it is in. Resolver health keeps the
// state, not its history; this learns the history by reading the state
// gauges of the exposition now and then. Pure: text and times in, no clock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::status {

struct ResolverState {
    std::string name;   // the label value, unescaped
    std::string state;  // "up", "down" or "degraded"
    bool operator==(const ResolverState&) const = default;
};

// The state each resolver's zelvane_upstream_resolver_state gauge marks
// with 1, in the exposition's order; empty when the family is absent (no
// health: every resolver counts as up).
std::vector<ResolverState> read_resolver_states(std::string_view exposition);

struct StateSince {
    std::string name;
    std::string state;
    double since = 0;  // seconds since the Unix epoch
};

// Not thread-safe; the owner serialises.
class StateHistory {
public:
    // `start`: the process's start (Unix seconds), when health starts every
    // resolver up.
    explicit StateHistory(double start) : start_{start} {}

    // The states read at `now`, which become the list: the first reading's
    // are dated from the start; after it, a resolver whose state differs
    // from the last seen, or that was not there (a reload added it), began
    // at `now`, so a change is dated to within one reading's interval; one
    // not read any more is gone. An empty reading (health off, perhaps by a
    // reload) leaves no state to tell.
    void observe(const std::vector<ResolverState>& states, double now);

    const std::vector<StateSince>& resolvers() const { return resolvers_; }

private:
    double start_;
    bool first_ = true;
    std::vector<StateSince> resolvers_;
};

}  // namespace zelvane::status
