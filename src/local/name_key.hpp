// The form a name is looked up in: lower case (RFC 4343), uncompressed,
// with the hash of every suffix at a label boundary, so that the name and
// each zone above it are found with one hash pass. Built on the stack; no
// allocation.
#pragma once

#include "core/bytes.hpp"
#include "dns/wire.hpp"

#include <array>
#include <cstdint>

namespace zelvane::local {

struct NameKey {
    std::array<std::uint8_t, dns::k_max_name_length> bytes;
    std::uint16_t size = 0;  // the root byte included
    std::uint8_t labels = 0;
    std::array<std::uint8_t, 128> starts;  // where each label's length byte is
    // hashes[i]: the suffix from label i on; hashes[labels]: the root.
    std::array<std::uint64_t, 129> hashes;

    // The name at `offset` of a message the decoder accepted.
    static NameKey from_message(ByteView wire, std::size_t offset) {
        NameKey k;
        dns::for_each_label(wire, offset, [&](ByteView label) { k.add(label); });
        k.finish();
        return k;
    }
    // A wire name without compression.
    static NameKey from_wire(ByteView name) { return from_message(name, 0); }

    const std::uint8_t* suffix(std::size_t label) const { return bytes.data() + starts[label]; }
    std::size_t suffix_size(std::size_t label) const { return size - starts[label]; }

private:
    void add(ByteView label) {
        starts[labels++] = static_cast<std::uint8_t>(size);
        bytes[size++] = static_cast<std::uint8_t>(label.size());
        for (const std::uint8_t c : label) bytes[size++] = c >= 'A' && c <= 'Z' ? c | 0x20 : c;
    }
    // FNV-1a over the labels from the root down, each with its length byte.
    void finish() {
        starts[labels] = static_cast<std::uint8_t>(size);
        bytes[size++] = 0;
        std::uint64_t h = 0xcbf29ce484222325ULL;
        hashes[labels] = h;
        for (std::size_t i = labels; i-- > 0;) {
            for (std::size_t p = starts[i]; p < starts[i + 1]; ++p) h = (h ^ bytes[p]) * 0x100000001b3ULL;
            hashes[i] = h;
        }
    }
};

}  // namespace zelvane::local
