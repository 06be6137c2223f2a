// How many upstream connections one client holds open at once, over every
// worker, and the cap on them (the process's descriptor budget gives it):
// every connection holds a Slot from before its dial until its socket is
// closed, or, for HTTP/2, until its pool sees it closed. Idle pooled
// connections hold theirs too.
//
// Thread-safe: a slot may be taken and given back on any worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace zelvane::http_client {

class ConnectionCap {
public:
    // 0: no cap, only the count.
    explicit ConnectionCap(std::size_t limit) : limit_{limit} {}

    // Held for one connection; given back when destroyed. Move-only.
    class Slot {
    public:
        Slot() = default;
        ~Slot() { release(); }
        Slot(Slot&& o) noexcept : cap_{std::move(o.cap_)} {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                cap_ = std::move(o.cap_);
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        explicit operator bool() const { return cap_ != nullptr; }

    private:
        friend class ConnectionCap;
        explicit Slot(std::shared_ptr<ConnectionCap> cap) : cap_{std::move(cap)} {}
        void release() {
            if (cap_) cap_->open_.fetch_sub(1, std::memory_order_relaxed);
            cap_.reset();
        }
        std::shared_ptr<ConnectionCap> cap_;
    };

    // A slot, or an empty one when `cap` is at its limit.
    static Slot try_take(const std::shared_ptr<ConnectionCap>& cap) {
        const std::size_t before = cap->open_.fetch_add(1, std::memory_order_relaxed);
        if (cap->limit_ != 0 && before >= cap->limit_) {
            cap->open_.fetch_sub(1, std::memory_order_relaxed);
            return {};
        }
        return Slot{cap};
    }

    std::size_t limit() const { return limit_; }
    std::size_t open() const { return open_.load(std::memory_order_relaxed); }
    // The cause of an exchange failed at the cap.
    std::string cause() const { return "too many upstream connections (" + std::to_string(limit_) + ")"; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};
};

}  // namespace zelvane::http_client
