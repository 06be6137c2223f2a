// SIGHUP: the configuration read again (the file and the environment
// overrides, as at startup), checked whole, and only then put in place. What
// a reload changes in place it changes between one query and the next (a
// query in flight finishes with the configuration it began with); what takes
// a restart keeps running as it is, with a WARN naming the key. A file that
// does not load or check changes nothing: an ERROR says why.
#pragma once

#include "access/gate.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "forward/plan.hpp"
#include "generation.hpp"
#include "metrics/metrics.hpp"
#include "tls/server_tls.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvane {

// What a reload reaches: all of it the main thread's, as are the calls.
struct Reloadable {
    std::string path;  // the configuration file
    GenerationContext context;
    std::shared_ptr<forward::CurrentPlan> plan;
    std::shared_ptr<access::Gate> gate;
    std::shared_ptr<tls::ServerTls> tls;  // null: no TLS front
    // Told each new per-client connection share.
    std::function<void(std::size_t)> set_connection_share;
    // Our own DoH listen endpoint (a resolver that names it would loop).
    std::vector<boost::asio::ip::tcp::endpoint> own_endpoints;
};

// The file's log filter (`[log] filter`), unless ZELVANE_LOG is set, which
// wins as at startup. Absent from both: "info".
void apply_log_filter(const config::AppConfig& config);

class Reloader {
public:
    Reloader(Reloadable parts, Generation running);

    // Reads, checks and applies; logs the outcome and counts it.
    void reload();
    const Generation& running() const { return running_; }

private:
    // Everything checked but nothing applied: the error when something does
    // not load or check.
    Result<void> try_reload();

    Reloadable parts_;
    Generation running_;
};

}  // namespace zelvane
