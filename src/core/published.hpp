// A value replaced now and then (a reload) and read by every worker on every
// query, with no lock and no reference count shared between workers on the
// read path. Each of the runtime's threads (its workers and the one that runs
// its main context) keeps its own reference to the current value, under a
// control block of its own, and the publisher posts the new one to each,
// which swaps it in on its own thread. Any other thread takes the latest
// under a mutex.
//
// Not std::atomic<std::shared_ptr>: libstdc++ guards it with a spin lock, and
// every read would write the one shared count.
//
// A worker sees a new value once its post has run: what read the old one
// before keeps it for as long as it holds it, which is the point (a query
// finishes with the configuration it began with). A value is freed when the
// last reference goes: the workers' own, and those that tasks hold.
#pragma once

#include "core/runtime.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvane {

template <class T>
class Published {
public:
    // Never republished: every thread reads `value` as it is.
    explicit Published(std::shared_ptr<const T> value) : state_{std::make_shared<State>()} {
        state_->latest = std::move(value);
    }

    // Republished with publish(); each of `runtime`'s threads holds its own
    // reference. The runtime outlives this.
    Published(Runtime& runtime, std::shared_ptr<const T> value)
        : runtime_{&runtime}, state_{std::make_shared<State>()} {
        state_->latest = value;
        state_->slots = std::vector<Slot>(runtime.worker_count() + 1);
        for (auto& slot : state_->slots) slot.value = own_reference(value);
    }

    // The value for use before the calling task next suspends: on one of
    // the runtime's threads, that thread's reference (it changes only when
    // the thread itself runs the post); on another thread, the latest,
    // valid until the next publish(). A task that suspends holds hold().
    const T& current() const {
        if (runtime_ == nullptr) return *state_->latest;  // fixed
        if (const auto* slot = own_slot()) return *slot->value;
        const std::lock_guard lock{state_->mutex};
        return *state_->latest;
    }

    // A reference of the caller's own: from its worker's (one count on that
    // worker's control block), or the latest under the mutex.
    std::shared_ptr<const T> hold() const {
        if (runtime_ == nullptr) return state_->latest;
        if (const auto* slot = own_slot()) return slot->value;
        const std::lock_guard lock{state_->mutex};
        return state_->latest;
    }

    // From one thread at a time (the main one), and never on a fixed value.
    // Returns at once; each thread takes the value when it runs the post, in
    // the order of the publishes. `applied`, when given, runs on the last
    // of them to take it.
    void publish(std::shared_ptr<const T> value, std::function<void()> applied = {}) {
        {
            const std::lock_guard lock{state_->mutex};
            state_->latest = value;
        }
        if (runtime_ == nullptr) {
            if (applied) applied();
            return;
        }
        struct Pending {
            Pending(std::size_t n, std::function<void()> f) : left{n}, applied{std::move(f)} {}
            std::atomic<std::size_t> left;
            std::function<void()> applied;
        };
        auto pending = std::make_shared<Pending>(state_->slots.size(), std::move(applied));
        for (std::size_t i = 0; i < state_->slots.size(); ++i) {
            auto& context = i < runtime_->worker_count() ? runtime_->worker(i) : runtime_->main_context();
            boost::asio::post(context, [state = state_, i, local = own_reference(value), pending]() mutable {
                state->slots[i].value = std::move(local);
                if (pending->left.fetch_sub(1, std::memory_order_acq_rel) == 1 && pending->applied) {
                    pending->applied();
                }
            });
        }
    }

private:
    // One worker's reference, on a cache line of its own.
    struct alignas(64) Slot {
        std::shared_ptr<const T> value;
    };
    struct State {
        std::mutex mutex;
        std::shared_ptr<const T> latest;  // under the mutex
        std::vector<Slot> slots;          // each read and written by its own thread only
    };

    // `value` under a control block of its own: copies of it count there,
    // not on the block every worker's copies would share.
    static std::shared_ptr<const T> own_reference(const std::shared_ptr<const T>& value) {
        if (!value) return nullptr;
        auto holder = std::make_shared<std::shared_ptr<const T>>(value);
        return std::shared_ptr<const T>{std::move(holder), value.get()};
    }

    // The calling thread's slot: its worker's, or the main context's (the
    // last); none on any other thread.
    const Slot* own_slot() const {
        const std::size_t workers = runtime_->worker_count();
        if (this_worker_runtime() == runtime_) {
            const std::size_t i = this_worker_index();
            return i < workers ? &state_->slots[i] : nullptr;
        }
        if (runtime_->main_context().get_executor().running_in_this_thread()) return &state_->slots[workers];
        return nullptr;
    }

    Runtime* runtime_ = nullptr;
    std::shared_ptr<State> state_;
};

}  // namespace zelvane
