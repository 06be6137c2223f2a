// application/x-www-form-urlencoded decoding of a URL query string (the
// WHATWG URL standard's parser): pairs split at "&" (empty pieces skipped),
// name and value at the first "=", "+" read as a space, percent-escapes
// decoded (a malformed escape stays as it is), bytes that are not valid UTF-8
// replaced by U+FFFD. A pair without "=" has an empty value. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::http::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(std::string_view query);

// One component: "+" to space, percent-escapes, then UTF-8 repair.
std::string decode_component(std::string_view text);

// The text after the first "?" of a request target; empty without one.
std::string_view query_of(std::string_view target);

}  // namespace zelvane::http::form
