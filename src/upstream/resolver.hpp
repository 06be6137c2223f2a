// One resolver as configured, and what asking the resolvers comes to: the
// answer, or an UpstreamError whose text the front ends log. Below the DoH
// exchange and the walks that return it (doh_state.hpp), and handed on by
// DohClient and UpstreamClient (doh_client.hpp).
#pragma once

#include "core/bytes.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace zelvane::upstream {

// One resolver: its name (for logs and errors) and its DoH URL.
struct ResolverEntry {
    std::string name;
    std::string url;
    bool operator==(const ResolverEntry&) const = default;
};

class UpstreamError {
public:
    enum class Kind { Http, Status, NoResolvers, AllDown };

    static UpstreamError http(std::string resolver, std::string client_text);
    static UpstreamError status(std::string resolver, std::uint16_t code);
    static UpstreamError no_resolvers();
    static UpstreamError all_down();

    Kind kind() const { return kind_; }
    std::uint16_t status_code() const { return status_; }
    // "HTTP error from upstream NAME: TEXT", "upstream NAME returned status
    // 503", "no resolvers configured", "every resolver is down".
    std::string message() const;

private:
    Kind kind_ = Kind::NoResolvers;
    std::string resolver_;
    std::string client_text_;
    std::uint16_t status_ = 0;
};

using ForwardResult = boost::system::result<Bytes, UpstreamError>;

}  // namespace zelvane::upstream
