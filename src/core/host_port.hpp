// How an address and port read in logs and errors: "127.0.0.1:53",
// "[::1]:53", "dns.example:443" (brackets around any host with a colon).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane {

std::string host_port_text(std::string_view host, std::uint16_t port);

}  // namespace zelvane
