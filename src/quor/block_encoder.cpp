// Block compression through liblz4, ISA-L, libdeflate and liblzma.
#include "block_encoder.h"

#include "frame_format.h"
#include "lzma2_coder.h"
#include "memory.h"
#include "small_deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>

namespace quor {
namespace {

size_t isalLevelBufSize(int level, size_t blockSize) {
    bool small = blockSize <= 16 * 1024;
    switch (level) {
    case 1:
        return small ? ISAL_DEF_LVL1_SMALL : ISAL_DEF_LVL1_DEFAULT;
    case 2:
        return small ? ISAL_DEF_LVL2_SMALL : ISAL_DEF_LVL2_DEFAULT;
    case 3:
        return small ? ISAL_DEF_LVL3_SMALL : ISAL_DEF_LVL3_DEFAULT;
    default:
        return 0;
    }
}

size_t finishIsalBlock(BlockEncoder& e, bool end) {
    isal_zstream* s = e.isal;
    uint32_t before = s->total_out;
    if (isal_deflate(s) != COMP_OK || s->avail_in != 0) return 0;
    // All output is out when room is left (or, at the end, when the stream is complete).
    if (end ? s->internal_state.state != ZSTATE_END : s->avail_out == 0) return 0;
    e.isalStreamOpen = !end;
    return s->total_out - before;
}

bool prepareIsal(BlockEncoder& e, int level, size_t blockSize) {
    if (e.isal == nullptr) {
        e.isal = static_cast<isal_zstream*>(allocate(e.mem, sizeof(isal_zstream)));
        if (e.isal == nullptr) return false;
        isal_deflate_init(e.isal);
    }
    const size_t need = isalLevelBufSize(level, blockSize);
    if (!ensureCapacity(e.mem, e.isalLevelBuf, e.isalLevelBufSize, need)) return false;
    e.isalLevelBufInUse = need;
    return true;
}

// One block of an ISA-L deflate stream: a new stream unless `continues`; ends the stream when
// `end`, else stops at a byte boundary (sync flush) with the history kept for the next block.
size_t isalCompress(BlockEncoder& e, int level, const uint8_t* src, size_t size, size_t historySize, bool continues,
                    bool end, uint8_t* dst, size_t capacity) {
    isal_zstream* s = e.isal;
    e.isalStreamOpen = false;
    if (continues) {
        s->next_in = const_cast<uint8_t*>(src);
        s->avail_in = static_cast<uint32_t>(size);
        s->next_out = dst;
        s->avail_out = static_cast<uint32_t>(capacity);
        s->flush = end ? NO_FLUSH : SYNC_FLUSH;
        s->end_of_stream = end ? 1 : 0;
        return finishIsalBlock(e, end);
    }
    isal_deflate_init(s);  // (not a reset: a reused encoder then starts exactly as a fresh one)
    s->level = static_cast<uint32_t>(level);
    // The level's buffer at the size this level and block size call for, whatever a larger
    // earlier use left it holding, and cleared: ISA-L's match finders read hash entries before
    // writing them, so a stream's bytes would otherwise depend on what the encoder coded before
    // (an earlier frame's, another worker's blocks).
    s->level_buf = level > 0 ? e.isalLevelBuf : nullptr;
    s->level_buf_size = level > 0 ? static_cast<uint32_t>(e.isalLevelBufInUse) : 0;
    if (level > 0) std::memset(e.isalLevelBuf, 0, e.isalLevelBufInUse);
    s->gzip_flag = IGZIP_DEFLATE;
    s->hist_bits = 0;
    s->flush = end ? NO_FLUSH : SYNC_FLUSH;
    s->end_of_stream = end ? 1 : 0;
    if (historySize > 0) {
        size_t use = historySize < kDeflateHistory ? historySize : kDeflateHistory;
        if (isal_deflate_set_dict(s, const_cast<uint8_t*>(src - use), static_cast<uint32_t>(use)) != COMP_OK) return 0;
    }
    s->next_in = const_cast<uint8_t*>(src);
    s->avail_in = static_cast<uint32_t>(size);
    s->next_out = dst;
    s->avail_out = static_cast<uint32_t>(capacity);
    return finishIsalBlock(e, end);
}

// At the libdeflate levels up to this engine level, a block that needs no history and fits
// the small-block coder is coded by it: on such a block libdeflate spends most of its time
// clearing tables sized for large blocks, and this coder's output is about as small
// (small_deflate.h). The stronger levels keep libdeflate, whose output they were chosen for.
constexpr int kSmallDeflateMaxEngineLevel = 6;

bool servesSmallBlocks(const QUOR_parameters& params) {
    return params.engine == QUOR_ENGINE_LIBDEFLATE && params.engineLevel <= kSmallDeflateMaxEngineLevel;
}

// Positions the small-block coder searches for each match: more at the stronger levels.
unsigned smallDeflateDepth(int engineLevel) { return engineLevel <= 2 ? 8u : engineLevel <= 4 ? 16u : 32u; }

// The small-block coder at the levels it serves (for any block size: whichever block is small
// goes to it, whatever the encoder coded before), and libdeflate for blocks too large for it.
bool prepareLibdeflate(BlockEncoder& e, int level, size_t blockSize) {
    if (level <= kSmallDeflateMaxEngineLevel && e.smallDeflate == nullptr) {
        e.smallDeflate = static_cast<SmallDeflateWork*>(allocate(e.mem, sizeof(SmallDeflateWork)));
        if (e.smallDeflate == nullptr) return false;
    }
    if (level <= kSmallDeflateMaxEngineLevel && blockSize <= kSmallDeflateMaxInput) return true;
    if (e.libdeflate == nullptr || e.libdeflateLevel != level) {
        freeLibdeflateCompressor(e.libdeflate, e.mem);
        e.libdeflate = allocLibdeflateCompressor(level, e.mem);
        e.libdeflateLevel = level;
        if (e.libdeflate == nullptr) return false;
    }
    return true;
}

size_t lz4Compress(BlockEncoder& e, int acceleration, const uint8_t* src, size_t size, size_t historySize, uint8_t* dst,
                   size_t capacity) {
    int written = LZ4_compress_fast_continue(e.lz4, reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                             static_cast<int>(size), static_cast<int>(capacity), acceleration);
    if (written > 0) return static_cast<size_t>(written);
    // A failed call leaves the stream undefined: restart it on the history this block leaves.
    size_t keep = historySize + size < kLz4History ? historySize + size : kLz4History;
    LZ4_loadDict(e.lz4, reinterpret_cast<const char*>(src + size - keep), static_cast<int>(keep));
    return 0;
}

}  // namespace

size_t encodeCapacity(const QUOR_parameters& params, size_t size) {
    if (params.engine == QUOR_ENGINE_LZ4) return static_cast<size_t>(LZ4_compressBound(static_cast<int>(size)));
    if (params.engine == QUOR_ENGINE_LZMA) return lzma2PayloadBound(size);
    return size;
}

size_t encodeRoom(const QUOR_parameters& params, size_t size, size_t limit) {
    const size_t capacity = encodeCapacity(params, size);
    return params.engine == QUOR_ENGINE_LZ4 || capacity < limit ? capacity : limit;
}

bool prepareEncoder(BlockEncoder& e, const QUOR_parameters& params, size_t blockSize) {
    switch (params.engine) {
    case QUOR_ENGINE_LZ4:
        if (e.lz4 == nullptr) {
            void* memory = allocate(e.mem, sizeof(LZ4_stream_t));
            if (memory == nullptr) return false;
            e.lz4 = LZ4_initStream(memory, sizeof(LZ4_stream_t));
        }
        return true;
    case QUOR_ENGINE_ISAL:
        return prepareIsal(e, params.engineLevel, blockSize);
    case QUOR_ENGINE_LIBDEFLATE:
        return prepareLibdeflate(e, params.engineLevel, blockSize) && prepareIsal(e, kIsalLevelForHistory, blockSize);
    case QUOR_ENGINE_LZMA:
        if (e.lzma2 == nullptr) e.lzma2 = createLzma2Coder(e.mem);
        return e.lzma2 != nullptr;
    default:
        return true;
    }
}

void releaseEncoder(BlockEncoder& e) {
    release(e.mem, e.lz4);
    e.lz4 = nullptr;
    release(e.mem, e.isal);
    e.isal = nullptr;
    releaseBuffer(e.mem, e.isalLevelBuf, e.isalLevelBufSize);
    freeLibdeflateCompressor(e.libdeflate, e.mem);
    e.libdeflate = nullptr;
    release(e.mem, e.smallDeflate);
    e.smallDeflate = nullptr;
    releaseLzma2State(e);
}

void releaseLzma2State(BlockEncoder& e) {
    freeLzma2Coder(e.lzma2);
    e.lzma2 = nullptr;
}

bool beginEncoderFrame(BlockEncoder& e, const QUOR_parameters& params, const uint8_t* historyEnd, size_t historySize) {
    e.isalStreamOpen = false;
    e.lastContinuesStream = false;
    if (params.engine == QUOR_ENGINE_LZMA) {
        return beginLzma2Encoding(e.lzma2, params.engineLevel, params.dictLog, historyEnd, historySize);
    }
    if (params.engine != QUOR_ENGINE_LZ4) return true;
    if (historySize > 0) {
        LZ4_loadDict(e.lz4, reinterpret_cast<const char*>(historyEnd - historySize), static_cast<int>(historySize));
    } else {
        LZ4_resetStream_fast(e.lz4);
    }
    return true;
}

size_t encodeBlock(BlockEncoder& e, const QUOR_parameters& params, const uint8_t* src, size_t size,
                   size_t historySize, bool needHistory, bool last, uint8_t* dst, size_t capacity) {
    e.lastContinuesStream = false;
    if (size == 0) return 0;  // (capacity 0 still lets LZ4 see the block for its history)
    switch (params.engine) {
    case QUOR_ENGINE_LZ4:
        return lz4Compress(e, params.engineLevel, src, size, historySize, dst, capacity);
    case QUOR_ENGINE_ISAL: {
        bool continues = e.isalStreamOpen;
        size_t written = isalCompress(e, params.engineLevel, src, size, historySize, continues, last, dst, capacity);
        e.lastContinuesStream = continues && written > 0;
        return written;
    }
    case QUOR_ENGINE_LIBDEFLATE:
        // Complete streams only: libdeflate writes nothing else.
        if (needHistory && historySize > 0) {
            return isalCompress(e, kIsalLevelForHistory, src, size, historySize, false, true, dst, capacity);
        }
        if (size <= kSmallDeflateMaxInput && servesSmallBlocks(params)) {
            return smallDeflate(*e.smallDeflate, src, size, smallDeflateDepth(params.engineLevel), dst, capacity);
        }
        return libdeflate_deflate_compress(e.libdeflate, src, size, dst, capacity);
    case QUOR_ENGINE_LZMA:
        return lzma2EncodeBlock(e.lzma2, src, size, dst, capacity);
    default:
        return 0;
    }
}

void restartEncoderStream(BlockEncoder& e, const QUOR_parameters& params, const uint8_t* historyEnd,
                          size_t historySize) {
    e.isalStreamOpen = false;
    if (params.engine != QUOR_ENGINE_LZ4 || e.lz4 == nullptr) return;
    if (historySize > kLz4History) historySize = kLz4History;
    LZ4_loadDict(e.lz4, reinterpret_cast<const char*>(historyEnd - historySize), static_cast<int>(historySize));
}

size_t relocateHistory(BlockEncoder& e, const QUOR_parameters& params, const uint8_t* contentEnd, uint8_t* to,
                       size_t size) {
    if (size == 0) return 0;
    if (params.engine == QUOR_ENGINE_LZ4) {
        // LZ4_saveDict copies the stream's own last bytes (at most what it holds) to the start
        // of the buffer given and points the stream at the copy. If it held fewer, move them
        // again so that they end at `to`, right before the next block.
        int wanted = static_cast<int>(size);
        int saved = LZ4_saveDict(e.lz4, reinterpret_cast<char*>(to - size), wanted);
        if (saved < wanted) saved = LZ4_saveDict(e.lz4, reinterpret_cast<char*>(to - saved), saved);
        return static_cast<size_t>(saved);
    }
    std::memmove(to - size, contentEnd - size, size);
    return size;
}

}  // namespace quor
