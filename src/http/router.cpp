/*
 * Maps an exact path and a method to a handler. add builds the table during assembly; each request
 * then has its query stripped, its route found by linear search and its verb compared with that
 * route's methods.
 */
#include "http/router.hpp"

#include <algorithm>

namespace zelvane::http {

namespace {

// Updates the method list and the allow text together, so a 405 names what the route serves.
void add_method(std::vector<std::pair<bhttp::verb, Handler>>& methods, std::string& allow, bhttp::verb method,
                const Handler& handler) {
    methods.emplace_back(method, handler);
    if (!allow.empty()) allow += ',';
    allow += bhttp::to_string(method);
}

}  // namespace

Router& Router::add(std::string path, bhttp::verb method, const Handler& handler) {
    // A path added again extends its existing route, since find returns only the first match.
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
    if (it == routes_.end()) {
        routes_.push_back(Route{std::move(path), {}, {}});
        it = routes_.end() - 1;
    }
    add_method(it->methods, it->allow, method, handler);
    // Adding GET and then POST leaves allow as "GET,HEAD,POST".
    if (method == bhttp::verb::get) add_method(it->methods, it->allow, bhttp::verb::head, handler);
    return *this;
}

// Without "?" find gives npos, and substr then keeps the whole target.
std::string_view Router::path_of(std::string_view target) { return target.substr(0, target.find('?')); }

const Router::Route* Router::find(std::string_view path) const {
    for (const auto& r : routes_) {
        if (r.path == path) return &r;
    }
    return nullptr;
}

asio::awaitable<Response> Router::operator()(Request& req) const {
    const Route* route = find(path_of(req.message.target()));
    if (route == nullptr) co_return make_empty(bhttp::status::not_found);
    const auto method = req.message.method();
    // The first matching entry wins, so registration order decides between duplicates.
    for (const auto& [verb, handler] : route->methods) {
        // Methods Beast does not know all come as verb::unknown and never match.
        if (verb == method && method != bhttp::verb::unknown) co_return co_await handler(req);
    }
    Response res = make_empty(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, route->allow);
    co_return res;
}

}  // namespace zelvane::http
