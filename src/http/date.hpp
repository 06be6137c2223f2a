#pragma once

#include <string_view>

namespace zelvane::http {

// The IMF-fixdate of now ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per thread
// and second.
std::string_view http_date();

}  // namespace zelvane::http
