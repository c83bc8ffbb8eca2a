// Reads at any alignment, on any host: the frame test reads the magic with them, the one-call
// decoder a zlib stream's and a gzip member's trailers.
#pragma once

#include <cstdint>
#include <cstring>

inline bool MEM_isLittleEndian() noexcept {
    const unsigned one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}
inline std::uint32_t MEM_read32(const void* memPtr) noexcept {
    std::uint32_t v;
    std::memcpy(&v, memPtr, sizeof v);
    return v;
}
inline std::uint32_t MEM_swap32(std::uint32_t v) noexcept { return __builtin_bswap32(v); }
inline std::uint32_t MEM_readLE32(const void* memPtr) noexcept {
    return MEM_isLittleEndian() ? MEM_read32(memPtr) : MEM_swap32(MEM_read32(memPtr));
}
inline std::uint32_t MEM_readBE32(const void* memPtr) noexcept { return MEM_swap32(MEM_readLE32(memPtr)); }
