// Whether a resolver URL can be used at all, and if not, exactly what is
// wrong with it: the scheme (named, with the ones taken), a missing or
// invalid host, a bad port, a character a URL cannot hold. Startup warns with
// it; a configuration check refuses the file with it. Pure.
#pragma once

#include "core/error.hpp"

#include <string_view>

namespace zelvane::upstream {

// `url` as a resolver's (https://, http://, udp://, tcp:// or tls://), with
// its `tls_name` (which the DNS client takes for tls:// only). Passes every URL the
// HTTP and DNS clients can send to; fails, besides those they refuse, for
// ports outside 1 to 65535 and hosts that are neither an address nor a name.
Result<void> check_resolver_url(std::string_view url, std::string_view tls_name = {});

}  // namespace zelvane::upstream
