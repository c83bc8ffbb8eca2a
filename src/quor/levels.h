// The level table: which method, engine, engine setting and block size each level uses.
// Chosen with bench/quor_bench.cpp against the system zlib at the same level, measured side by
// side (docs/frame-format.md lists the table with its reasons): from level 1 to 9 each level is
// at least 0.99 of zlib's ratio at that level and faster both ways, level 9 never larger than
// zlib -9; LZ4 has the negative levels, LZMA2 levels 10 to 19.
#pragma once
#include <quor.h>

#include <cstddef>

namespace quor {

struct LevelSetting {
    unsigned method;
    unsigned engine;
    int engineLevel;
    unsigned blockLog;  // when the size is not known in advance
};

inline constexpr int kMinLevel = -10;
inline constexpr int kMaxLevel = 19;
inline constexpr int kDefaultLevel = 6;

// LZ4 acceleration of levels -1 .. kMinLevel: -1 is LZ4's own default, 1.
inline constexpr int kLz4Acceleration[] = {1, 3, 5, 8, 12, 16, 24, 32, 64, 96};
static_assert(sizeof(kLz4Acceleration) / sizeof(kLz4Acceleration[0]) == -kMinLevel);
inline constexpr unsigned kLz4BlockLog = 18;

// Levels 0 .. kMaxLevel. ISA-L codes a frame as one deflate stream (its blocks go on with it),
// so its block size costs nothing in ratio; libdeflate codes each block on its own, so larger
// blocks compress better, at the price of the decoder's buffers.
inline constexpr LevelSetting kLevels[kMaxLevel + 1] = {
    {QUOR_METHOD_STORED, QUOR_ENGINE_NONE, 0, 17},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_ISAL, 1, 17},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_ISAL, 3, 17},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 2, 18},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 4, 18},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 5, 19},
    // The default: 256 KiB blocks hold both streams to at most half the memory of 1 MiB blocks (a
    // compression stream under 2 MiB) for 1% of output; 128 KiB blocks would cost 1% more.
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 6, 18},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 6, 20},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 7, 20},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 8, 20},
    // LZMA2 keeps its history in its own dictionary; 1 MiB blocks keep the sync flushes that end
    // them rare.
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 0, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 1, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 2, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 3, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 4, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 5, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 6, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 7, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 8, 20},
    {QUOR_METHOD_LZMA2, QUOR_ENGINE_LZMA, 9, 20},
};

// A level out of range means its nearest level.
constexpr int clampLevel(int level) { return level < kMinLevel ? kMinLevel : level > kMaxLevel ? kMaxLevel : level; }

// The setting of a level (clamped).
constexpr LevelSetting levelSetting(int level) {
    level = clampLevel(level);
    if (level < 0) return {QUOR_METHOD_LZ4, QUOR_ENGINE_LZ4, kLz4Acceleration[-level - 1], kLz4BlockLog};
    return kLevels[level];
}

// Stream buffer sizes (QUOR_CStreamInSize() and the others): one block of the default level.
inline constexpr size_t kDefaultBlockSize = size_t{1} << levelSetting(kDefaultLevel).blockLog;

// True when the parameters are ones QUOR_getParams() could produce (any level, any size).
bool validParameters(const QUOR_parameters& params);

}  // namespace quor
