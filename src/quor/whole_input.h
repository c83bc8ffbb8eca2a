// One frame of a whole input that stays in place for the call (the one-shot entry with workers).
#pragma once
#include <quor.h>

namespace quor {

// The frame a stream with nbWorkers workers (0: none) writes for src, given at once with its size
// pledged, allocating through `mem`. With workers the blocks of content larger than one block are
// coded where they lie, with no copy. Returns the frame size or an error
// (QUOR_error_dst_too_small when dstCapacity is too small).
size_t compressWholeInput(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel,
                          unsigned nbWorkers, const QUOR_customMem& mem);

}  // namespace quor
