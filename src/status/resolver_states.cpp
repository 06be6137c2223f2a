#include "status/resolver_states.hpp"

namespace zelvane::status {

namespace {

constexpr std::string_view k_family = "zelvane_upstream_resolver_state{";

// The value of label `key` in the label set `labels` (the text between the
// braces), unescaped as the text format escapes it; nullopt-like empty with
// `found` false when absent.
bool label(std::string_view labels, std::string_view key, std::string& out) {
    std::size_t at = 0;
    while (at < labels.size()) {
        const auto eq = labels.find("=\"", at);
        if (eq == std::string_view::npos) return false;
        const std::string_view name = labels.substr(at, eq - at);
        std::string value;
        std::size_t i = eq + 2;
        for (; i < labels.size() && labels[i] != '"'; ++i) {
            if (labels[i] == '\\' && i + 1 < labels.size()) {
                ++i;
                value += labels[i] == 'n' ? '\n' : labels[i];
                continue;
            }
            value += labels[i];
        }
        if (name == key) {
            out = std::move(value);
            return true;
        }
        at = i + 1;  // past the closing quote
        if (at < labels.size() && labels[at] == ',') ++at;
    }
    return false;
}

}  // namespace

std::vector<ResolverState> read_resolver_states(std::string_view exposition) {
    std::vector<ResolverState> out;
    std::size_t at = 0;
    while (at < exposition.size()) {
        auto end = exposition.find('\n', at);
        if (end == std::string_view::npos) end = exposition.size();
        const std::string_view line = exposition.substr(at, end - at);
        at = end + 1;
        // Only the series set to 1 name the state a resolver is in; the
        // label set ends at the last "} " (a label value may hold either).
        if (!line.starts_with(k_family) || !line.ends_with("} 1")) continue;
        const std::string_view labels = line.substr(k_family.size(), line.size() - k_family.size() - 3);
        ResolverState s;
        if (label(labels, "resolver", s.name) && label(labels, "state", s.state)) out.push_back(std::move(s));
    }
    return out;
}

void StateHistory::observe(const std::vector<ResolverState>& states, double now) {
    std::vector<StateSince> next;
    next.reserve(states.size());
    for (const auto& s : states) {
        double since = first_ ? start_ : now;
        for (const auto& r : resolvers_) {
            if (r.name == s.name && r.state == s.state) since = r.since;
        }
        next.push_back({s.name, s.state, since});
    }
    resolvers_ = std::move(next);
    first_ = false;
}

}  // namespace zelvane::status
