/*
 * Builds the log text of a failure from its stored facts: message() handles the codes with a
 * wording of their own, and otherwise puts the resolver's name, if set, before what
 * exchange_text() says.
 */
#include "core/failure.hpp"

#include <fmt/format.h>

namespace zelvane {

namespace {

// What the exchange itself says, before any resolver is named.
std::string exchange_text(const Failure& f) {
    switch (f.code) {
        case Failure::Code::Builder: return f.url.empty() ? "builder error" : "builder error for url (" + f.url + ")";
        case Failure::Code::Redirect: return "error following redirect for url (" + f.url + ")";
        case Failure::Code::Body: return "error decoding response body";
        case Failure::Code::Cancelled: return "cancelled";
        // Send, Unprocessed, Refused and OwnListener share the sending text.
        default: break;
    }
    return "error sending request for url (" + f.url + ")";
}

}  // namespace

std::string Failure::message() const {
    switch (code) {
        case Code::Status: return fmt::format("upstream {} returned status {}", resolver.value_or(""), status);
        case Code::NoResolvers: return "no resolvers configured";
        case Code::AllDown: return "every resolver is down";
        default: break;
    }
    // Tested before the general path, because exchange_text() has no Dns case and would report a
    // sending error; only here does `cause` enter the text.
    if (code == Code::Dns) return resolver ? fmt::format("DNS error from upstream {}: {}", *resolver, cause) : cause;
    if (!resolver) return exchange_text(*this);
    return fmt::format("HTTP error from upstream {}: {}", *resolver, exchange_text(*this));
}

}  // namespace zelvane
