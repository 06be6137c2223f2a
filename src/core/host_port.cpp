/*
 * Formats a host and port so that the last colon is the port separator, even for IPv6.
 */
#include "core/host_port.hpp"

#include <fmt/format.h>

namespace zelvane {

std::string host_port_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace zelvane
