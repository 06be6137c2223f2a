/*
 * Builds the failure values a query can end in and turns each into one line of text. Each factory
 * sets the kind plus just the fields that kind's text uses, and message() picks the text by kind.
 */
#include "upstream/resolver.hpp"

#include <fmt/format.h>

namespace zelvane::upstream {

UpstreamError UpstreamError::http(std::string resolver, std::string client_text) {
    UpstreamError e;
    e.kind_ = Kind::Http;
    e.resolver_ = std::move(resolver);
    e.client_text_ = std::move(client_text);
    return e;
}

UpstreamError UpstreamError::status(std::string resolver, std::uint16_t code) {
    UpstreamError e;
    e.kind_ = Kind::Status;
    e.resolver_ = std::move(resolver);
    e.status_ = code;
    return e;
}

// The default-constructed value stands for this failure, so it depends on the initial kind.
UpstreamError UpstreamError::no_resolvers() { return UpstreamError{}; }

UpstreamError UpstreamError::all_down() {
    UpstreamError e;
    e.kind_ = Kind::AllDown;
    return e;
}

std::string UpstreamError::message() const {
    switch (kind_) {
        case Kind::Http: return fmt::format("HTTP error from upstream {}: {}", resolver_, client_text_);
        case Kind::Status: return fmt::format("upstream {} returned status {}", resolver_, status_);
        case Kind::AllDown: return "every resolver is down";
        case Kind::NoResolvers: break;
    }
    // Reached by NoResolvers through its break; without a default label, compilers can warn about
    // an unhandled kind.
    return "no resolvers configured";
}

}  // namespace zelvane::upstream
