// The process-wide switches that decide where compression and decompression go: plain integers,
// set by the KLEX_ setters (or, for preloaded programs, by the environment at load).
#pragma once

#include <klex.h>

extern int g_KLEX_useQUORcompression;                   // initially 1
extern KLEX_decompress_type g_KLEXdecompressionType;    // initially KLEX_AUTO

// Which compression requests write QUOR frames while the compression switch is on: all of them,
// or only those for zlib streams (deflateInit, deflateInit2 with windowBits 8..15, compress and
// compress2), gzip and raw deflate requests then being zlib's. Set at load from the environment.
enum KLEX_quorScope { KLEX_QUOR_FOR_ALL = 0, KLEX_QUOR_FOR_ZLIB_STREAMS = 1 };
extern KLEX_quorScope g_KLEXquorScope;

// Whether a compression stream initialised now with `windowBits` writes QUOR frames.
bool KLEX_writesQuorFrames(int windowBits) noexcept;
