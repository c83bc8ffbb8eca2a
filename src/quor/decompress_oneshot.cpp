// One-shot decompression of frames back to back: every block is decoded straight into dst,
// where its history (the frame's content before it) already lies.
#include "block_decoder.h"
#include "checksum.h"
#include "errors.h"
#include "frame_format.h"

#include <cstring>

namespace {

using namespace quor;

// Decodes the frame at src[0..size) into dst[0..capacity); returns the bytes of src it took
// and sets *produced, or returns an error.
size_t decodeFrame(BlockDecoder& decoder, uint8_t* dst, size_t capacity, const uint8_t* src, size_t size,
                   size_t* produced) {
    FrameHeader f;
    size_t needed = 0;
    size_t pos = parseFrameHeader(src, size, f, &needed);
    if (QUOR_isError(pos)) return pos;
    if (pos == 0) return errorResult(QUOR_error_truncated);
    if (f.hasDictId) return errorResult(QUOR_error_dictionary_missing);
    if (decoderStateMemory(f) > QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT) return errorResult(QUOR_error_memory_limit);
    if (!prepareDecoder(decoder, f, nullptr, 0)) return errorResult(QUOR_error_memory_allocation);
    breakDecoderStream(decoder);
    const size_t history = historyOf(f.method);
    XXH3_state_t checksum;  // updated block by block, while each block is in cache
    checksumReset(checksum);
    size_t out = 0;
    for (bool last = false; !last;) {
        BlockHeader b;
        if (f.singleBlock && f.method == QUOR_METHOD_STORED) {
            b = storedSingleBlock(f);
        } else {
            size_t r = f.singleBlock ? parseSingleBlockPrefix(src + pos, size - pos, f, b, &needed)
                                     : parseBlockHeader(src + pos, size - pos, f, b, &needed);
            if (QUOR_isError(r)) return r;
            if (r == 0) return errorResult(QUOR_error_truncated);
            pos += r;
        }
        if (f.hasContentSize && b.decodedSize > f.contentSize - out) return errorResult(QUOR_error_content_size);
        if (b.payloadSize > size - pos) return errorResult(QUOR_error_truncated);
        if (b.decodedSize > capacity - out) return errorResult(QUOR_error_dst_too_small);
        if (b.type == kRawBlock) {
            if (b.payloadSize > 0) std::memcpy(dst + out, src + pos, b.payloadSize);
            breakDecoderStream(decoder);
        } else {
            size_t r = decodeBlock(decoder, f.method, src + pos, b.payloadSize, dst + out, b.decodedSize, dst + out,
                                   out < history ? out : history, b.continuesStream);
            if (QUOR_isError(r)) return r;
        }
        checksumUpdate(checksum, dst + out, b.decodedSize);
        pos += b.payloadSize;
        out += b.decodedSize;
        last = b.last;
    }
    if (f.hasContentSize && out != f.contentSize) return errorResult(QUOR_error_content_size);
    if (f.hasChecksum) {
        if (size - pos < kChecksumSize) return errorResult(QUOR_error_truncated);
        if (readLE32(src + pos) != checksumDigest(checksum)) return errorResult(QUOR_error_content_checksum);
        pos += kChecksumSize;
    }
    *produced = out;
    return pos;
}

}  // namespace

extern "C" {

size_t QUOR_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) noexcept {
    if ((dst == nullptr && dstCapacity > 0) || (src == nullptr && srcSize > 0)) {
        return errorResult(QUOR_error_parameter_invalid);
    }
    if (srcSize == 0) return errorResult(QUOR_error_truncated);
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    BlockDecoder decoder;
    size_t pos = 0;
    size_t total = 0;
    size_t result = 0;
    while (pos < srcSize) {
        size_t produced = 0;
        size_t r = decodeFrame(decoder, out + total, dstCapacity - total, in + pos, srcSize - pos, &produced);
        if (QUOR_isError(r)) {
            bool stranger = QUOR_getErrorCode(r) == QUOR_error_not_a_frame ||
                            (QUOR_getErrorCode(r) == QUOR_error_truncated && srcSize - pos < 4);
            result = pos > 0 && stranger ? errorResult(QUOR_error_trailing_data) : r;
            break;
        }
        pos += r;
        total += produced;
        result = total;
    }
    releaseDecoder(decoder);
    return result;
}

}  // extern "C"
