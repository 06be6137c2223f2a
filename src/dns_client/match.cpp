/*
 * Decides whether an answer belongs to a query by comparing IDs and question sections. Both
 * messages are walked side by side with an offset each, because compression can make the same name
 * take a different number of bytes in each. Names are expanded and lowered into fixed buffers
 * before they are compared, with every read checked against the message's end.
 */
#include "dns_client/match.hpp"

#include <array>
#include <cstddef>

namespace zelvane::dns_client {

namespace {

constexpr std::size_t k_header = 12;
constexpr std::size_t k_max_name = 255;

// Holds length bytes and the root byte as well as the text: example.com takes 1 + 7 + 1 + 3 + 1 =
// 13 bytes. Bytes past `size` take no part in the comparison.
struct Name {
    std::array<std::uint8_t, k_max_name> bytes{};
    std::size_t size = 0;
    bool operator==(const Name& o) const {
        return size == o.size &&
               std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), o.bytes.begin());
    }
};

std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// Reads the name at `pos` into `out` in lower case, uncompressed; `pos` moves
// past it. Every pointer must point before the label that holds it, so the
// walk ends; false for anything out of bounds or longer than 255 bytes.
bool read_name(ByteView m, std::size_t& pos, Name& out) {
    std::size_t at = pos;
    bool jumped = false;
    // Starts at the name itself and drops to each target followed. A name at 40 that jumps to 12
    // may next jump only below 12, so a loop of pointers is impossible.
    std::size_t limit = at;  // pointers must point before this
    for (;;) {
        if (at >= m.size()) return false;
        const std::uint8_t len = m[at];
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= m.size()) return false;
            const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | m[at + 1]);
            if (target >= limit) return false;
            // Only the first pointer sets the caller's position, since the name ends there in the
            // message wherever the walk goes on.
            if (!jumped) pos = at + 2;
            jumped = true;
            limit = target;
            at = target;
            continue;
        }
        if ((len & 0xC0) != 0) return false;
        // Counts the length byte too, which keeps the writes below inside the 255-byte buffer.
        if (out.size + 1u + len > k_max_name) return false;
        if (at + 1u + len > m.size()) return false;
        out.bytes[out.size++] = len;
        for (std::size_t i = 0; i < len; ++i) out.bytes[out.size++] = lower(m[at + 1 + i]);
        at += 1u + len;
        if (len == 0) {
            if (!jumped) pos = at;
            return true;
        }
    }
}

}  // namespace

bool answers_query(ByteView answer, ByteView query, std::uint16_t id) {
    if (answer.size() < k_header || query.size() < k_header) return false;
    if (message_id(answer) != id || (answer[2] & 0x80) == 0) return false;
    // QDCOUNT.
    if (answer[4] != query[4] || answer[5] != query[5]) return false;
    const unsigned count = static_cast<unsigned>(query[4] << 8 | query[5]);
    std::size_t a = k_header;
    std::size_t q = k_header;
    for (unsigned i = 0; i < count; ++i) {
        Name an;
        Name qn;
        if (!read_name(answer, a, an) || !read_name(query, q, qn) || !(an == qn)) return false;
        // The four bytes are the type and the class; both messages must hold them before they are
        // compared.
        if (a + 4 > answer.size() || q + 4 > query.size()) return false;
        if (!std::equal(answer.begin() + static_cast<std::ptrdiff_t>(a),
                        answer.begin() + static_cast<std::ptrdiff_t>(a + 4),
                        query.begin() + static_cast<std::ptrdiff_t>(q))) {
            return false;
        }
        a += 4;
        q += 4;
    }
    return true;
}

}  // namespace zelvane::dns_client
