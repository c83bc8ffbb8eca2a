// A deflate coder for small blocks (a message of a few KiB): hash chains over a table sized to
// the input, lazy matching, and one final block with Huffman codes built for it (or the fixed
// codes when those come out shorter). For inputs this small, a general-purpose coder spends most
// of its time clearing match tables sized for large inputs; this one clears a table sized to
// the input (at most 2^SmallDeflateWork::kHashBits entries).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

// The largest block it codes. Up to here it codes faster than the libdeflate levels it stands
// in for (about 1.6 times at 4 KiB, 2 at 1 KiB, 2.5 to 3 at 100 bytes); its output is about as
// large: on text and binaries within half a percent either way, on small records with many
// numbers 1% smaller at 1 KiB but 1.5% larger at 2 KiB and 3.5% at 4 KiB.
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
