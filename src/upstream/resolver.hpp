// One resolver as configured, and what asking the resolvers comes to: the
// answer, or the Failure whose text the front ends log. Below the DoH
// exchange and the walks that return it (doh_state.hpp), and handed on by
// DohClient and UpstreamClient (doh_client.hpp).
#pragma once

#include "core/bytes.hpp"
#include "core/failure.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace zelvane::upstream {

// One resolver: its name (for logs and errors) and its DoH URL.
struct ResolverEntry {
    std::string name;
    std::string url;
    bool operator==(const ResolverEntry&) const = default;
};

// Why no resolver answered: the one failure of every exchange
// (core/failure.hpp), named with the resolver it is of; message() gives the
// text the front ends log.
using ForwardResult = boost::system::result<Bytes, Failure>;

}  // namespace zelvane::upstream
