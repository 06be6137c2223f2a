/*
 * Hands out message IDs from a per-thread pool of 256, refilled from the kernel in one go when it
 * is used up.
 */
#include "dns_client/random_id.hpp"

#include "core/error.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace zelvane::dns_client {

namespace {

struct Pool {
    std::array<std::uint16_t, 256> ids{};
    // Starting at the end makes a thread's first call refill before it reads.
    std::size_t next = 256;
};
thread_local Pool t_pool;

void refill(Pool& p) {
    auto* out = reinterpret_cast<unsigned char*>(p.ids.data());
    std::size_t got = 0;
    // A signal can cut a 512-byte request short, so each turn asks for the rest.
    while (got < sizeof p.ids) {
        const ssize_t n = ::getrandom(out + got, sizeof p.ids - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // getrandom blocks until the pool is seeded and then never fails.
        if (n <= 0) ZELVANE_FATAL("cannot draw random message IDs", system_error_text(errno));
        got += static_cast<std::size_t>(n);
    }
    p.next = 0;
}

}  // namespace

std::uint16_t random_id() {
    Pool& p = t_pool;
    if (p.next == p.ids.size()) refill(p);
    return p.ids[p.next++];
}

}  // namespace zelvane::dns_client
