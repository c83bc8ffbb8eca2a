/*
 * Walks a piece header by header, copying or decoding each payload straight into dst, where it
 * then serves as history for later blocks; the first error ends the walk.
 */
#include "piece_decoder.h"

#include "block_reader.h"
#include "errors.h"

#include <algorithm>
#include <cstring>

namespace quor {

size_t decodePiece(BlockDecoder& decoder, const FrameHeader& f, const uint8_t* src, size_t size, uint8_t* dst) {
    // A stream left open by earlier use of this decoder must not run on into the piece.
    breakDecoderStream(decoder);
    const size_t history = historyOf(f.method);
    BlockReader reader;
    reader.begin(f);
    for (size_t pos = 0, out = 0; pos < size;) {
        const size_t r = reader.readAt(src + pos, size - pos);
        if (isError(r)) return r;
        pos += r;
        const BlockHeader& b = reader.block();
        if (b.type == kRawBlock) {
            if (b.payloadSize > 0) std::memcpy(dst + out, src + pos, b.payloadSize);
            // The copied bytes bypassed the decoder, so its stream state no longer matches the
            // content.
            breakDecoderStream(decoder);
        } else {
            // The history is what dst already holds, capped at the method's reach: 0 bytes for the
            // first block, so nothing before dst is referred to.
            size_t e = decodeBlock(decoder, f.method, src + pos, b.payloadSize, dst + out, b.decodedSize, dst + out,
                                   std::min(out, history), b.continuesStream);
            if (isError(e)) return e;
        }
        pos += b.payloadSize;
        out += b.decodedSize;
    }
    return 0;
}

}  // namespace quor
