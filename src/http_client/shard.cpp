#include "http_client/shard.hpp"

#include <unordered_map>

namespace zelvane::http_client {

namespace {

// Bumped when any pool service shuts down, which invalidates every thread's
// cached shard: a new io_context may reuse a dead one's address.
std::atomic<std::uint64_t> g_pool_epoch{0};

// The shards of every client that has run a request on this io_context. Only
// that context's thread touches them; shutdown() destroys them (and their
// connections' pending waits) with the context.
class PoolService : public asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;

    explicit PoolService(asio::execution_context& context) : asio::execution_context::service{context} {}

    Shard& shard(std::uint64_t client, const std::shared_ptr<ClientCore>& core) {
        auto& slot = shards_[client];
        if (!slot) slot = std::make_unique<Shard>(core);
        return *slot;
    }

private:
    void shutdown() override {
        g_pool_epoch.fetch_add(1, std::memory_order_acq_rel);
        shards_.clear();
    }

    std::unordered_map<std::uint64_t, std::unique_ptr<Shard>> shards_;
};

// asio::use_service locks the context's service registry on every call; a
// thread keeps running requests of one client on one context, so a one-entry
// cache per thread makes the common lookup two compares and a relaxed load.
struct ShardCache {
    asio::execution_context* context = nullptr;
    std::uint64_t client = 0;
    std::uint64_t epoch = 0;
    Shard* shard = nullptr;
};
thread_local ShardCache t_shard_cache;

}  // namespace

Shard::Shard(std::shared_ptr<ClientCore> c)
    : core{std::move(c)},
      h2{H2Options{.max_body = core->options.max_body, .max_head = 8192, .idle_timeout = core->options.idle_timeout},
         &core->opened},
      http1{Http1PoolOptions{.idle_timeout = core->options.idle_timeout,
                             .max_idle_per_key = core->options.max_idle_per_key,
                             .max_idle_per_pool = core->options.max_idle_per_shard,
                             .max_idle_total = core->options.max_connections - core->options.max_connections / 4},
            core->idle} {}

ConnectionCap::Slot Shard::take_slot() {
    auto slot = ConnectionCap::try_take(core->cap);
    if (slot) return slot;
    h2.forget_closed();
    slot = ConnectionCap::try_take(core->cap);
    while (!slot && http1.close_oldest()) slot = ConnectionCap::try_take(core->cap);
    return slot;
}

Shard& local_shard(asio::execution_context& context, std::uint64_t client, const std::shared_ptr<ClientCore>& core) {
    ShardCache& cache = t_shard_cache;
    const std::uint64_t epoch = g_pool_epoch.load(std::memory_order_acquire);
    if (cache.context != &context || cache.client != client || cache.epoch != epoch) {
        cache = {&context, client, epoch, &asio::use_service<PoolService>(context).shard(client, core)};
    }
    return *cache.shard;
}

}  // namespace zelvane::http_client
