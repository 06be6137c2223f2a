// The quoted rendering of a text: double quotes around it, backslash escapes
// for quote, backslash, \t \r \n \0, and \u{hex} for other unprintable
// characters. Used by log fields and by error messages that name a value.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace zelvane
