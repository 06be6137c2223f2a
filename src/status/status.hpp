// The status page on the metrics listener: GET / is one self-contained page
// (its script and styles inline, nothing loaded from elsewhere) that reads
// GET /metrics and GET /status.json every 2 s and draws the last ten minutes.
// /status.json adds what the exposition does not say: the version, the
// configuration's path and since when each resolver is in its state.
#pragma once

#include "http/router.hpp"
#include "metrics/metrics.hpp"
#include "status/resolver_states.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::status {

namespace asio = boost::asio;

// What the page tells of this process besides its metrics.
struct About {
    std::string version;
    std::string config_path;  // as given; shown made absolute
};

// The page's bytes (built in from page.html).
extern const std::string_view k_page;

// The /status.json body (times in seconds since the Unix epoch). Pure.
std::string status_json(const About& about, double started, double now, const std::vector<StateSince>& resolvers);

// A JSON string literal for `text`: quotes, backslashes and control
// characters escaped, other bytes as they are.
std::string json_string(std::string_view text);

// Adds GET / and GET /status.json to `router`, and starts on `ex` the reading
// of the resolver states (once a second) that dates their changes.
// `metrics` must outlive `ex`'s context.
void add_status_page(http::Router& router, const asio::any_io_executor& ex, const metrics::Metrics& metrics,
                     About about);

}  // namespace zelvane::status
