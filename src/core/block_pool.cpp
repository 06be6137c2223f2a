#include "core/block_pool.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zelvane {

namespace {

// Every block starts with a header that says how much it holds, so that
// release and reallocate find the class without being told the size; its
// 16 bytes keep what follows aligned as malloc's blocks are.
struct alignas(16) Header {
    std::size_t capacity;  // usable bytes after the header
};
static_assert(sizeof(Header) == 16);

constexpr std::size_t k_smallest = 64;
constexpr std::size_t k_not_pooled = std::numeric_limits<std::size_t>::max();

// The class of a block of `capacity` bytes: 0 for 64, 1 for 128 and so on.
std::size_t class_of(std::size_t capacity) {
    if (capacity > BlockPool::k_largest) return k_not_pooled;
    std::size_t index = 0;
    for (std::size_t c = k_smallest; c < capacity; c *= 2) ++index;
    return index;
}

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

void* fresh(std::size_t capacity) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
    if (h == nullptr) return nullptr;
    h->capacity = capacity;
    return h + 1;
}

}  // namespace

BlockPool::~BlockPool() {
    for (Free*& head : free_) {
        while (head != nullptr) {
            Free* next = head->next;
            std::free(header_of(head));
            head = next;
        }
    }
}

void* BlockPool::allocate(std::size_t size) {
    const std::size_t index = class_of(size);
    if (index == k_not_pooled)
        return size > std::numeric_limits<std::size_t>::max() - sizeof(Header) ? nullptr : fresh(size);
    if (Free* block = free_[index]) {
        free_[index] = block->next;
        --idle_[index];
        return block;
    }
    return fresh(k_smallest << index);
}

void* BlockPool::allocate_zeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    void* block = allocate(count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

void* BlockPool::reallocate(void* block, std::size_t size) {
    if (block == nullptr) return allocate(size);
    const std::size_t capacity = header_of(block)->capacity;
    if (size <= capacity) return block;
    void* moved = allocate(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, capacity < size ? capacity : size);
    release(block);
    return moved;
}

void BlockPool::release(void* block) {
    if (block == nullptr) return;
    Header* h = header_of(block);
    const std::size_t index = class_of(h->capacity);
    if (index == k_not_pooled || idle_[index] >= keep_) {
        std::free(h);
        return;
    }
    auto* node = static_cast<Free*>(block);
    node->next = free_[index];
    free_[index] = node;
    ++idle_[index];
}

std::size_t BlockPool::idle() const {
    std::size_t n = 0;
    for (const std::size_t i : idle_) n += i;
    return n;
}

}  // namespace zelvane
