// One-shot compression: blocks are coded straight from src into dst (each block's history is
// the source right before it), with no intermediate buffer.
#include "block_encoder.h"
#include "checksum.h"
#include "errors.h"
#include "frame_format.h"
#include "memory.h"
#include "whole_input.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace quor;

// The header of the frame of `size` bytes, as a frame of several blocks (singleBlockFrame() makes
// it a single block).
FrameHeader frameHeaderFor(const QUOR_parameters& params, size_t size) {
    FrameHeader h;
    h.method = params.method;
    h.dictLog = params.dictLog;
    h.blockLog = params.blockLog;
    h.hasContentSize = true;
    h.contentSize = size;
    h.hasChecksum = params.checksumFlag != 0;
    h.marksFreshStarts = marksFreshStartsWithoutWorkers(params);
    return h;
}

size_t compressSingleBlock(BlockEncoder& encoder, const QUOR_parameters& params, uint8_t* dst, size_t capacity,
                           const uint8_t* src, size_t size) {
    FrameHeader h = singleBlockFrame(frameHeaderFor(params, size), size);
    const size_t checksumSize = h.hasChecksum ? kChecksumSize : 0;
    // The payload goes after room for the largest compressed-size field, moved back if smaller.
    const size_t payloadAt = singleBlockPrefixSize(h, size);
    const size_t limit = singleBlockPayloadLimit(h);
    size_t compressed = 0;
    if (params.method != QUOR_METHOD_STORED && limit > 0 && capacity > payloadAt + checksumSize) {
        const size_t room = std::min(capacity - payloadAt - checksumSize, encodeRoom(params, size, limit));
        compressed = encodeBlock(encoder, params, src, size, 0, false, true, dst + payloadAt, room);
        if (!singleBlockPayloadWorthIt(h, compressed)) compressed = 0;
    }
    size_t payloadSize = compressed;
    if (compressed > 0) {
        const size_t at = singleBlockPrefixSize(h, compressed);
        if (at != payloadAt) std::memmove(dst + at, dst + payloadAt, compressed);
    } else {
        h = storedFrameFor(h);
        payloadSize = size;
        const size_t at = singleBlockPrefixSize(h, 0);
        if (capacity < at + size + checksumSize) return errorResult(QUOR_error_dst_too_small);
        if (size > 0) std::memcpy(dst + at, src, size);
    }
    size_t pos = writeSingleBlockPrefix(dst, h, compressed) + payloadSize;
    if (h.hasChecksum) {
        writeLE32(dst + pos, checksumOf(src, size));
        pos += kChecksumSize;
    }
    return pos;
}

size_t compressBlocks(BlockEncoder& encoder, const QUOR_parameters& params, uint8_t* dst, size_t capacity,
                      const uint8_t* src, size_t size) {
    const FrameHeader h = frameHeaderFor(params, size);
    const size_t checksumSize = h.hasChecksum ? kChecksumSize : 0;
    uint8_t header[QUOR_FRAMEHEADERSIZE_MAX];
    size_t pos = writeFrameHeader(header, h);
    if (capacity < pos) return errorResult(QUOR_error_dst_too_small);
    std::memcpy(dst, header, pos);
    const size_t blockSize = size_t{1} << params.blockLog;
    const size_t history = historyOf(params.method);
    XXH3_state_t checksum;  // updated block by block, while each block is in cache
    checksumReset(checksum);
    for (size_t done = 0; done < size;) {
        size_t n = size - done < blockSize ? size - done : blockSize;
        bool last = done + n == size;
        // (Where the frame marks fresh starts, every block is one: nothing here needs history.)
        size_t historySize = h.marksFreshStarts ? 0 : std::min(done, history);
        const size_t fields = kBlockHeaderSize + kDecodedSizeFieldSize;
        const size_t room = capacity - pos > fields + checksumSize ? capacity - pos - fields - checksumSize : 0;
        size_t compressed =
            encodeFrameBlock(encoder, params, src + done, n, historySize, false, last, dst + pos + fields, room);
        if (compressed == 0 && params.method == QUOR_METHOD_LZMA2) return errorResult(QUOR_error_dst_too_small);
        checksumUpdate(checksum, src + done, n);
        if (compressed > 0) {
            pos += writeBlockHeader(dst + pos, last, kCompressedBlock, compressed, n, encoder.lastContinuesStream,
                                    h.marksFreshStarts) +
                   compressed;
        } else {
            if (capacity - pos < kBlockHeaderSize + n + checksumSize) return errorResult(QUOR_error_dst_too_small);
            pos += writeBlockHeader(dst + pos, last, kRawBlock, n, n);
            std::memcpy(dst + pos, src + done, n);
            pos += n;
        }
        done += n;
    }
    if (h.hasChecksum) {
        writeLE32(dst + pos, checksumDigest(checksum));
        pos += kChecksumSize;
    }
    return pos;
}

// The thread's encoder for QUOR_compress() with malloc on messages up to kCachedMessageLimit
// (larger inputs amortise a fresh encoder, whose memory goes back when the call returns): kept
// between calls so that a small message does not pay for allocating and clearing engine state
// each time. It holds one engine state per engine at most (LZMA2's, the large one, goes after
// each call) and is freed when the thread ends. `busy` keeps a nested call off the one in use.
struct CachedEncoder {
    BlockEncoder encoder;
    bool busy = false;
    ~CachedEncoder() { releaseEncoder(encoder); }
};
thread_local CachedEncoder t_encoder;

constexpr size_t kCachedMessageLimit = 64 << 10;

bool usesDefaultAllocator(const QUOR_customMem& mem) { return mem.customAlloc == nullptr; }

size_t compressWith(BlockEncoder& encoder, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                    int compressionLevel) {
    QUOR_parameters params = QUOR_getParams(compressionLevel, srcSize, 0);
    const size_t blockSize = size_t{1} << params.blockLog;
    if (!prepareEncoder(encoder, params, srcSize < blockSize ? srcSize : blockSize) ||
        !beginEncoderFrame(encoder, params, nullptr, 0)) {
        return errorResult(QUOR_error_memory_allocation);
    }
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    return srcSize <= blockSize ? compressSingleBlock(encoder, params, out, dstCapacity, in, srcSize)
                                : compressBlocks(encoder, params, out, dstCapacity, in, srcSize);
}

size_t compressOneShot(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel,
                       QUOR_customMem mem) {
    if (usesDefaultAllocator(mem) && srcSize <= kCachedMessageLimit && !t_encoder.busy) {
        BlockEncoder& encoder = t_encoder.encoder;
        t_encoder.busy = true;
        const size_t result = compressWith(encoder, dst, dstCapacity, src, srcSize, compressionLevel);
        // After a failure nothing is kept: the next call starts from fresh state.
        if (isError(result)) {
            releaseEncoder(encoder);
        } else {
            releaseLzma2State(encoder);
        }
        t_encoder.busy = false;
        return result;
    }
    BlockEncoder encoder;
    encoder.mem = mem;
    const size_t result = compressWith(encoder, dst, dstCapacity, src, srcSize, compressionLevel);
    releaseEncoder(encoder);
    return result;
}

}  // namespace

extern "C" {

size_t QUOR_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel) noexcept {
    return QUOR_compress_advanced(dst, dstCapacity, src, srcSize, compressionLevel, 0, QUOR_customMem{});
}

size_t QUOR_compress_advanced(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel,
                              unsigned nbWorkers, QUOR_customMem customMem) noexcept {
    if ((dst == nullptr && dstCapacity > 0) || (src == nullptr && srcSize > 0) || !isValidCustomMem(customMem) ||
        nbWorkers > QUOR_WORKERS_MAX) {
        return errorResult(QUOR_error_parameter_invalid);
    }
    if (nbWorkers > 0) return compressWholeInput(dst, dstCapacity, src, srcSize, compressionLevel, nbWorkers, customMem);
    return compressOneShot(dst, dstCapacity, src, srcSize, compressionLevel, customMem);
}

}  // extern "C"
