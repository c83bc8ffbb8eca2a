/*
 * Walks the piece with one cursor in the input and one in the output, so each block's history lies
 * directly before its own output.
 */
#include "piece_decoder.h"

#include "errors.h"

#include <algorithm>
#include <cstring>

namespace quor {

size_t decodePiece(BlockDecoder& decoder, const FrameHeader& f, const uint8_t* src, size_t size, uint8_t* dst) {
    breakDecoderStream(decoder);
    const size_t history = historyOf(f.method);
    for (size_t pos = 0, out = 0; pos < size;) {
        BlockHeader b;
        size_t needed = 0;
        pos += parseBlockHeader(src + pos, size - pos, f, b, &needed);
        if (b.type == kRawBlock) {
            if (b.payloadSize > 0) std::memcpy(dst + out, src + pos, b.payloadSize);
            // The raw bytes went past the decoder, so a stream it held no longer ends where the
            // next block begins.
            breakDecoderStream(decoder);
        } else {
            // The history grows with the output up to the method's limit: none for the first
            // block, 100 bytes once 100 are out.
            size_t r = decodeBlock(decoder, f.method, src + pos, b.payloadSize, dst + out, b.decodedSize, dst + out,
                                   std::min(out, history), b.continuesStream);
            if (isError(r)) return r;
        }
        pos += b.payloadSize;
        out += b.decodedSize;
    }
    return 0;
}

}  // namespace quor
