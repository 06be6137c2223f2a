// Recycles the small heap blocks of one owner that allocates and frees the
// same few sizes over and over (an HTTP/2 session's per-stream structures):
// a block of up to k_largest bytes comes from a free list of its size class
// (64, 128, 256, 512 bytes) and goes back to it when freed, each list keeping
// at most `keep` blocks, so that what the pool holds idle is bounded by
// keep x 960 bytes; larger blocks go to malloc and back. The malloc family's
// contract: 16-byte alignment, nullptr when memory runs out, release(nullptr)
// does nothing. Not thread-safe: one owner, used on one thread at a time.
#pragma once

#include <array>
#include <cstddef>

namespace zelvane {

class BlockPool {
public:
    static constexpr std::size_t k_largest = 512;

    explicit BlockPool(std::size_t keep = 16) : keep_{keep} {}
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    void* allocate(std::size_t size);
    // calloc: `count` x `size` bytes, zeroed; nullptr when the product overflows.
    void* allocate_zeroed(std::size_t count, std::size_t size);
    // realloc: the first min(old, size) bytes move along; on failure `block` stays.
    void* reallocate(void* block, std::size_t size);
    // Takes back a block of this pool's (or nullptr).
    void release(void* block);

    // Freed blocks held for reuse, over all classes.
    std::size_t idle() const;

private:
    static constexpr std::size_t k_classes = 4;
    struct Free {
        Free* next;
    };
    std::size_t keep_;
    std::array<Free*, k_classes> free_{};
    std::array<std::size_t, k_classes> idle_{};
};

}  // namespace zelvane
