// The zones every resolver should answer itself rather than ask the
// internet about: the reverse zones of private, loopback, link-local and
// documentation addresses (RFC 6303 section 4, RFC 7793 for 100.64.0.0/10,
// fc00::/7 whole for the unique-local addresses), home.arpa (RFC 8375),
// invalid and localhost (RFC 6761 section 6).
#pragma once

#include <string>
#include <vector>

namespace zelvane::local {

// Their apex names in lower case, with the final dot; localhost last.
const std::vector<std::string>& private_zone_names();

// RFC 6303 section 3: the SOA of each zone names the zone as its primary
// server and nobody.invalid. as its contact, serial 1, refresh 1 h, retry
// 20 min, expiry 1 week, and 3 h for the negative answers (the SOA's TTL
// and its MINIMUM both), as are the localhost addresses.
inline constexpr unsigned k_private_ttl = 10800;

}  // namespace zelvane::local
