// UTF-8 validity (RFC 3629: no overlongs, no surrogates, nothing past U+10FFFF).
#pragma once

#include <string_view>

namespace zelvane {

bool valid_utf8(std::string_view s);

}  // namespace zelvane
