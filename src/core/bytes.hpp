// The byte buffer that queries and answers travel in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace zelvane
