#include "net/host_lookup.hpp"

#include <atomic>
#include <mutex>

namespace zelvane::net {

namespace {

std::atomic<HostLookup*> g_installed{nullptr};
std::mutex g_keep_mutex;
// Every lookup ever installed: a few at most (tests install several), kept
// so that no reader is left holding a dangling pointer.
std::vector<std::shared_ptr<HostLookup>> g_kept;  // under g_keep_mutex

}  // namespace

void install_host_lookup(std::shared_ptr<HostLookup> lookup) {
    const std::lock_guard lock{g_keep_mutex};
    g_installed.store(lookup.get(), std::memory_order_release);
    if (lookup) g_kept.push_back(std::move(lookup));
}

HostLookup* installed_host_lookup() { return g_installed.load(std::memory_order_acquire); }

}  // namespace zelvane::net
