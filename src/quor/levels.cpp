// Level parameters (the table is in levels.h), validity of parameters, and the stream buffer
// sizes.
#include "levels.h"

#include "frame_format.h"
#include "lzma2_coder.h"

namespace {

constexpr int kMaxAcceleration = 65537;  // liblz4's own limit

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

int QUOR_minCLevel(void) noexcept { return quor::kMinLevel; }
int QUOR_maxCLevel(void) noexcept { return quor::kMaxLevel; }
int QUOR_defaultCLevel(void) noexcept { return quor::kDefaultLevel; }

QUOR_parameters QUOR_getParams(int compressionLevel, unsigned long long estimatedSrcSize, size_t dictSize) noexcept {
    // A dictionary only seeds the history: it does not change the block size, but an LZMA2
    // dictionary should hold it (the part a frame uses) as well as the input.
    const int level = quor::clampLevel(compressionLevel);
    const quor::LevelSetting setting = quor::levelSetting(level);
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
    if (sizeKnown && estimatedSrcSize < (1ULL << setting.blockLog)) params.blockLog = quor::blockLogFor(estimatedSrcSize);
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
