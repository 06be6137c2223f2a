// Routing by exact path and method. The query string plays no part; there is
// no case folding, trailing-slash redirect or prefix match.
//
// Unknown path: 404 with an empty body. Known path, other method: 405 with an
// empty body and `allow` listing the path's methods in registration order.
// Registering GET also serves HEAD through the same handler; the server core
// drops the body of a HEAD answer.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::http {

using Handler = Service;

class Router {
public:
    Router& add(std::string path, bhttp::verb method, const Handler& handler);

    // Immutable after assembly; safe to call from many threads at once.
    asio::awaitable<Response> operator()(Request& req) const;

    // The request target's path: everything before "?".
    static std::string_view path_of(std::string_view target);

private:
    struct Route {
        std::string path;
        std::vector<std::pair<bhttp::verb, Handler>> methods;
        std::string allow;
    };
    const Route* find(std::string_view path) const;
    std::vector<Route> routes_;
};

}  // namespace zelvane::http
