// Unpredictable 16-bit message IDs (RFC 5452 4.3): drawn from the kernel's
// CSPRNG (getrandom), a few hundred bytes at a time per thread so that one
// costs a copy, not a system call. Thread-safe (the buffer is thread-local).
#pragma once

#include <cstdint>

namespace zelvane::dns_client {

std::uint16_t random_id();

}  // namespace zelvane::dns_client
