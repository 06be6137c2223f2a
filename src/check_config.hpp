// `zelvane --check-config`: the file loaded and checked as a start (and a
// reload) would check it, and stricter where a start only warns but every
// query would fail (a resolver URL that cannot be used), binding nothing.
#pragma once

#include <string>

namespace zelvane {

// Prints "configuration OK" and gives 0, or prints the error report to
// standard error and gives 1. The log's lines (unknown keys, warnings) go
// where the service's go.
int check_config(const std::string& path);

}  // namespace zelvane
