// The level table: which method, engine, engine setting and block size each level uses.
// Chosen with bench/quor_bench.cpp so that on the corpus each level is at least as small as
// the one below it and no faster (docs/frame-format.md lists the table).
#include "levels.h"

#include "frame_format.h"
#include "lzma2_coder.h"

namespace {

struct LevelSetting {
    unsigned method;
    unsigned engine;
    int engineLevel;
    unsigned blockLog;
};

constexpr int kMinLevel = -10;
constexpr int kMaxLevel = 19;
constexpr int kDefaultLevel = 3;
constexpr int kMaxAcceleration = 65537;  // liblz4's own limit

// LZ4 acceleration of levels -1 .. kMinLevel.
constexpr int kAcceleration[] = {3, 5, 8, 12, 16, 24, 32, 48, 64, 96};
static_assert(sizeof(kAcceleration) / sizeof(kAcceleration[0]) == -kMinLevel);

constexpr LevelSetting kLevels[kMaxLevel + 1] = {
    {QUOR_METHOD_STORED, QUOR_ENGINE_NONE, 0, 17},
    {QUOR_METHOD_LZ4, QUOR_ENGINE_LZ4, 1, 18},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_ISAL, 1, 18},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_ISAL, 3, 17},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 2, 18},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 4, 19},
    {QUOR_METHOD_DEFLATE, QUOR_ENGINE_LIBDEFLATE, 5, 20},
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

unsigned ceilLog2(unsigned long long value) {
    unsigned log = 0;
    while ((1ULL << log) < value) ++log;
    return log;
}

}  // namespace

namespace quor {

bool validParameters(const QUOR_parameters& p) {
    if (p.blockLog < kMinBlockLog || p.blockLog > kMaxBlockLog || p.checksumFlag > 1) return false;
    if (p.method == QUOR_METHOD_LZMA2) {
        return p.engine == QUOR_ENGINE_LZMA && p.engineLevel >= 0 && p.engineLevel <= kMaxLzma2Preset &&
               p.dictLog >= kMinLzma2DictLog && p.dictLog <= kMaxLzma2DictLog;
    }
    if (p.dictLog != 0) return false;
    switch (p.method) {
    case QUOR_METHOD_STORED:
        return p.engine == QUOR_ENGINE_NONE;
    case QUOR_METHOD_LZ4:
        return p.engine == QUOR_ENGINE_LZ4 && p.engineLevel >= 1 && p.engineLevel <= kMaxAcceleration;
    case QUOR_METHOD_DEFLATE:
        if (p.engine == QUOR_ENGINE_ISAL) return p.engineLevel >= 0 && p.engineLevel <= 3;
        return p.engine == QUOR_ENGINE_LIBDEFLATE && p.engineLevel >= 1 && p.engineLevel <= 12;
    default:
        return false;
    }
}

}  // namespace quor

extern "C" {

int QUOR_minCLevel(void) noexcept { return kMinLevel; }
int QUOR_maxCLevel(void) noexcept { return kMaxLevel; }
int QUOR_defaultCLevel(void) noexcept { return kDefaultLevel; }

QUOR_parameters QUOR_getParams(int compressionLevel, unsigned long long estimatedSrcSize, size_t dictSize) noexcept {
    // A dictionary only seeds the history: it does not change the block size, but an LZMA2
    // dictionary should hold it (the part a frame uses) as well as the input.
    int level = compressionLevel < kMinLevel ? kMinLevel : compressionLevel > kMaxLevel ? kMaxLevel : compressionLevel;
    LevelSetting setting = level < 0 ? LevelSetting{QUOR_METHOD_LZ4, QUOR_ENGINE_LZ4, kAcceleration[-level - 1], 18}
                                     : kLevels[level];
    QUOR_parameters params{};
    params.compressionLevel = level;
    params.method = setting.method;
    params.engine = setting.engine;
    params.engineLevel = setting.engineLevel;
    params.blockLog = setting.blockLog;
    params.checksumFlag = 1;
    const bool sizeKnown = estimatedSrcSize != 0 && estimatedSrcSize != QUOR_CONTENTSIZE_UNKNOWN;
    if (setting.method == QUOR_METHOD_LZMA2) {
        const size_t dictUsed = dictSize < quor::kLz4History ? dictSize : quor::kLz4History;
        const bool reachKnown = sizeKnown && estimatedSrcSize < (1ULL << 62);  // (no overflow)
        params.dictLog = quor::lzma2DictLogFor(setting.engineLevel, reachKnown ? estimatedSrcSize + dictUsed : 0);
    }
    // A small input fits one block sized for it: small buffers on both sides.
    if (sizeKnown && estimatedSrcSize < (1ULL << setting.blockLog)) {
        unsigned log = ceilLog2(estimatedSrcSize);
        params.blockLog = log < quor::kMinBlockLog ? quor::kMinBlockLog : log;
    }
    return params;
}

size_t QUOR_compressBound(size_t srcSize) noexcept {
    // zlib's compressBound(); frames fit in it (docs/frame-format.md, "Size bound").
    return srcSize + (srcSize >> 12) + (srcSize >> 14) + (srcSize >> 25) + 13;
}

size_t QUOR_CStreamInSize(void) noexcept { return quor::kDefaultBlockSize; }
size_t QUOR_CStreamOutSize(void) noexcept {
    return quor::kDefaultBlockSize + QUOR_FRAMEHEADERSIZE_MAX + quor::kBlockHeaderSize + quor::kDecodedSizeFieldSize;
}
size_t QUOR_DStreamInSize(void) noexcept {
    return quor::kDefaultBlockSize + quor::kBlockHeaderSize + quor::kDecodedSizeFieldSize;
}
size_t QUOR_DStreamOutSize(void) noexcept { return quor::kDefaultBlockSize; }

}  // extern "C"
