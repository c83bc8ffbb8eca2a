// Blocks written as their frames hold them: a coded payload when it is worth it, else the
// content as it is.
#include "block_writer.h"

#include <algorithm>

namespace quor {
namespace {

// Codes a block of a frame of several blocks into dst[0..room), keeping it only when it is worth
// writing compressed (blockPayloadLimit()). Returns its payload size, or 0: store the block raw.
// An LZMA2 block is kept whatever its size (every block goes into the LZMA2 stream): 0 then means
// it did not fit.
size_t encodeFrameBlock(BlockEncoder& e, const QUOR_parameters& params, const uint8_t* src, size_t size,
                        size_t historySize, bool needHistory, bool last, uint8_t* dst, size_t room) {
    if (params.method == QUOR_METHOD_STORED) return 0;
    if (params.method == QUOR_METHOD_LZMA2) {
        return encodeBlock(e, params, src, size, historySize, needHistory, last, dst,
                           std::min(room, encodeCapacity(params, size)));
    }
    const size_t limit = blockPayloadLimit(size);
    size_t compressed = encodeBlock(e, params, src, size, historySize, needHistory, last, dst,
                                    std::min(room, encodeRoom(params, size, limit)));
    if (compressed > limit) compressed = 0;
    if (compressed == 0) dropEncodedBlock(e);
    return compressed;
}

}  // namespace

bool writeBlock(BlockEncoder& e, const QUOR_parameters& params, const BlockInput& b, uint8_t* room, size_t roomSize,
                WrittenBlock& w) {
    const size_t compressed = encodeFrameBlock(e, params, b.src, b.size, b.historySize, b.needHistory,
                                               b.last || b.endsStream, room, roomSize);
    if (compressed == 0 && params.method == QUOR_METHOD_LZMA2) return false;
    w.compressed = compressed > 0;
    if (w.compressed) {
        w.headerSize = writeBlockHeader(w.header, b.last, kCompressedBlock, compressed, b.size, e.lastContinuesStream,
                                        b.freshStart);
        w.payload = room;
        w.payloadSize = compressed;
    } else {
        w.headerSize = writeBlockHeader(w.header, b.last, kRawBlock, b.size, b.size);
        w.payload = b.src;
        w.payloadSize = b.size;
    }
    return true;
}

size_t writeSingleBlockPayload(BlockEncoder& e, const QUOR_parameters& params, const FrameHeader& compressed,
                               size_t limit, const uint8_t* src, size_t size, size_t historySize, bool needHistory,
                               uint8_t* room, size_t roomSize) {
    const size_t capacity = std::min(roomSize, encodeRoom(params, size, limit));
    const size_t payload = encodeBlock(e, params, src, size, historySize, needHistory, true, room, capacity);
    return singleBlockPayloadWorthIt(compressed, payload) ? payload : 0;
}

}  // namespace quor
