// The free lists under the HTTP/2 client session's nghttp2 structures.
#include "core/block_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace zelvane {
namespace {

// Two sizes share a class when a block freed at one serves the other: 65 and 128 do, 64 and 65 do
// not.
TEST(BlockPool, ReusesAFreedBlockOfTheSameClassOnly) {
    struct Case {
        const char* what;
        std::size_t first, second;
        bool reused;
    };
    const Case cases[] = {
        {"same size", 100, 100, true},
        {"smaller, same class", 128, 65, true},
        {"the class below", 128, 64, false},
        {"the class above", 64, 65, false},
        {"largest class", BlockPool::k_largest, 300, true},
        {"past the largest is never kept", BlockPool::k_largest + 1, BlockPool::k_largest + 1, false},
    };
    for (const auto& c : cases) {
        // Told by the pool's count of idle blocks, not by addresses: malloc
        // may hand a freed block straight back too.
        BlockPool pool;
        // A block above the largest class does not join the idle ones on release, so the count
        // stays 0 for it.
        const bool kept = c.first <= BlockPool::k_largest;
        void* a = pool.allocate(c.first);
        ASSERT_NE(a, nullptr) << c.what;
        pool.release(a);
        EXPECT_EQ(pool.idle(), kept ? 1U : 0U) << c.what;
        void* b = pool.allocate(c.second);
        // The first block is still idle only if it was kept and the second request could not use
        // it: 128 then 64 leaves 1, 128 then 65 leaves 0.
        EXPECT_EQ(pool.idle(), kept && !c.reused ? 1U : 0U) << c.what;
        if (c.reused) {
            EXPECT_EQ(b, a) << c.what;
        }
        pool.release(b);
    }
}

TEST(BlockPool, KeepsAtMostItsBoundPerClassAndAlignsLikeMalloc) {
    // The bound counts blocks in each class, not in the whole pool.
    BlockPool pool{3};
    std::vector<void*> blocks;
    // All ten blocks are taken before one is released, so each class gets five releases against
    // its bound of three.
    for (int i = 0; i < 5; ++i) blocks.push_back(pool.allocate(40));
    for (int i = 0; i < 5; ++i) blocks.push_back(pool.allocate(200));
    for (void* b : blocks) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0U);
        std::memset(b, 0xAB, 40);  // ASan: every block holds what it was asked for
    }
    for (void* b : blocks) pool.release(b);
    EXPECT_EQ(pool.idle(), 6U);  // 3 of 64 bytes, 3 of 256
    // Releasing null is allowed and leaves the count as it was.
    pool.release(nullptr);
    EXPECT_EQ(pool.idle(), 6U);
}

TEST(BlockPool, ReallocateKeepsTheBytesAcrossClasses) {
    BlockPool pool;
    // Reallocating null acts as a plain allocation.
    auto* p = static_cast<unsigned char*>(pool.reallocate(nullptr, 10));
    for (unsigned char i = 0; i < 10; ++i) p[i] = i;
    EXPECT_EQ(pool.reallocate(p, 64), p);  // fits where it is
    // The sizes grow twice and then shrink, and even the smallest, 20, has room for the ten bytes
    // checked.
    for (const std::size_t size : {std::size_t{300}, std::size_t{5000}, std::size_t{20}}) {
        p = static_cast<unsigned char*>(pool.reallocate(p, size));
        ASSERT_NE(p, nullptr);
        for (unsigned char i = 0; i < 10; ++i) EXPECT_EQ(p[i], i) << size;
    }
    pool.release(p);
}

TEST(BlockPool, ZeroedBlocksAreZeroEvenWhenRecycled) {
    BlockPool pool;
    auto* dirty = static_cast<unsigned char*>(pool.allocate(100));
    std::memset(dirty, 0xFF, 100);
    pool.release(dirty);
    auto* clean = static_cast<unsigned char*>(pool.allocate_zeroed(10, 10));
    // Ten times ten is 100 bytes, the size just released, so the block full of 0xFF must come
    // back. Without this check the zeros below could be those of fresh memory.
    EXPECT_EQ(clean, dirty);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(clean[i], 0) << i;
    pool.release(clean);
    // Half the largest size times 3 does not fit in size_t. The result must be null, not a block
    // of the wrapped size.
    EXPECT_EQ(pool.allocate_zeroed(std::numeric_limits<std::size_t>::max() / 2, 3), nullptr);
}

}  // namespace
}  // namespace zelvane
