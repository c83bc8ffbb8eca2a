// The one rule of the one-shot calls' per-thread state for small messages (a compression stream
// in compress_oneshot.cpp, a decoder in decompress_oneshot.cpp): kept between calls, so that a
// small message does not pay for allocating and clearing engine state each time.
#pragma once
#include <quor.h>

namespace quor {

// Larger messages amortise fresh state, whose memory goes back when the call returns.
constexpr unsigned long long kCachedMessageLimit = 64 << 10;

// True when a call on content of this size keeps the thread's state: malloc's allocations only
// (a caller's allocator sees every block of its call come and go).
inline bool usesThreadCache(const QUOR_customMem& mem, unsigned long long contentSize) {
    return mem.customAlloc == nullptr && contentSize <= kCachedMessageLimit;
}

}  // namespace quor
