// A deflate coder for small blocks (a message of a few KiB): hash chains over a table sized to
// the input, lazy matching, and one final block with Huffman codes built for it (or the fixed
// codes when those come out shorter). For inputs this small, a general-purpose coder spends most
// of its time clearing match tables sized for large inputs and building codes; this one clears
// at most kSmallDeflateHashSize entries and builds each code once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

// The largest block it codes: the same positions fit 16-bit chain links, and up to here it
// codes faster than the libdeflate levels it stands in for, at the same size or smaller.
inline constexpr size_t kSmallDeflateMaxInput = 4096;

// Its work area: chain heads and links, and the block's matches and literals.
struct SmallDeflateWork {
    static constexpr unsigned kHashBits = 12;
    uint16_t head[size_t{1} << kHashBits];
    uint16_t prev[kSmallDeflateMaxInput];
    uint32_t tokens[kSmallDeflateMaxInput];
};

// Codes src[0..size) (size from 1 to kSmallDeflateMaxInput) as one complete raw deflate stream
// into dst[0..capacity), looking at up to `searchDepth` earlier positions for each match.
// Returns its size, or 0 when it does not fit.
size_t smallDeflate(SmallDeflateWork& work, const uint8_t* src, size_t size, unsigned searchDepth, uint8_t* dst,
                    size_t capacity);

}  // namespace quor
