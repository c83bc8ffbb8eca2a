// The last bytes of a stream's content, in a ring whose bytes the owner provides: what the
// streams report as their recent content (their GetDictionary), and an LZMA2 copy's preset.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quor {

struct RecentRing {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;  // 0: nothing is kept
    size_t size = 0;
    size_t end = 0;  // where the next byte goes

    void clear() { size = end = 0; }

    void keep(const uint8_t* data, size_t n) {
        if (n == 0 || capacity == 0) return;
        if (n >= capacity) {
            std::memcpy(bytes, data + n - capacity, capacity);
            end = 0;
            size = capacity;
            return;
        }
        const size_t first = std::min(n, capacity - end);
        std::memcpy(bytes + end, data, first);
        std::memcpy(bytes, data + first, n - first);
        end = (end + n) % capacity;
        size = std::min(size + n, capacity);
    }

    // Copies the last n bytes (at most size) to dst.
    void read(uint8_t* dst, size_t n) const {
        if (n == 0) return;
        const size_t start = (end + capacity - n) % capacity;
        const size_t first = std::min(n, capacity - start);
        std::memcpy(dst, bytes + start, first);
        std::memcpy(dst + first, bytes, n - first);
    }

    // Moves the content to bytes[0..size), in order.
    void straighten() {
        if (capacity == 0) return;
        std::rotate(bytes, bytes + (end + capacity - size) % capacity, bytes + capacity);
        end = size % capacity;
    }

    // The same ring over other bytes, which hold a copy of these.
    RecentRing over(uint8_t* copy) const {
        RecentRing ring = *this;
        ring.bytes = copy;
        return ring;
    }
};

}  // namespace quor
