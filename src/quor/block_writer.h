// One block of content written as its frame needs: coded by the engine and kept compressed when
// that is worth it, else stored raw, with its block header; and the rule of fresh starts. The
// stream uses it on the caller's thread, the workers on theirs; one-shot calls run on the stream.
#pragma once
#include <quor.h>

#include "block_encoder.h"
#include "frame_format.h"

#include <cstddef>
#include <cstdint>

namespace quor {

// Content a run of blocks covers before the next block begins afresh (codes with no history):
// where a decoder can split the frame. At libdeflate levels every block that needs no history
// begins afresh anyway.
constexpr size_t kFreshStartInterval = size_t{1} << 20;

// The fresh starts of a frame, counted on the thread that gives out its blocks in order, so that
// which blocks begin afresh depends only on the content and the flushes, never on the workers.
struct FreshStarts {
    bool marked = false;  // the frame marks its fresh starts (workers, libdeflate levels)
    size_t since = 0;     // content (and dictionary) since the last fresh start

    // Whether the next block, of `size` bytes after historySize bytes of history, begins afresh
    // (in a frame that marks them: once kFreshStartInterval bytes have passed since the last
    // one, and at libdeflate levels whenever the block need not refer to its history); counts it.
    bool next(const QUOR_parameters& params, size_t historySize, bool needHistory, size_t size) {
        const bool fresh = marked && (historySize == 0 || since >= kFreshStartInterval ||
                                      (params.engine == QUOR_ENGINE_LIBDEFLATE && !needHistory));
        since = (fresh ? 0 : since) + size;
        return fresh;
    }
};

// A block of a frame of several blocks, as its frame gives it out.
struct BlockInput {
    const uint8_t* src = nullptr;  // the content; its history lies in memory right before it
    size_t size = 0;
    size_t historySize = 0;    // content before it that it may refer to (0 at a fresh start)
    bool needHistory = false;  // refer to it even at levels that usually do without
    bool last = false;
    bool freshStart = false;  // its header marks a fresh start
    bool endsStream = false;  // ends its deflate stream even if not last (a block workers code)
};

// The block as the frame holds it: its header, and its payload (in the room given to
// writeBlock(), or the content itself for a raw block).
struct WrittenBlock {
    uint8_t header[kBlockHeaderSize + kDecodedSizeFieldSize];
    size_t headerSize = 0;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    bool compressed = false;
};

// Codes `block` into room[0..roomSize) through the encoder (which has coded the frame's blocks
// before it, or begun where this one's history begins) and writes it: compressed when the payload
// is worth writing (blockPayloadLimit()), else raw, a stream it began or continued then broken.
// False when an LZMA2 block does not fit the room (every LZMA2 block goes into the LZMA2 stream:
// the frame cannot go on).
bool writeBlock(BlockEncoder& encoder, const QUOR_parameters& params, const BlockInput& block, uint8_t* room,
                size_t roomSize, WrittenBlock& written);

// The payload of a single-block frame whose header with its compressing method is `compressed`:
// the content (after historySize bytes of history) coded into room[0..roomSize), its size when
// that makes the frame smaller than the stored frame, else 0 (store it). Only for content that
// may be worth it: a method other than stored, and limit = singleBlockPayloadLimit(compressed) > 0.
size_t writeSingleBlockPayload(BlockEncoder& encoder, const QUOR_parameters& params, const FrameHeader& compressed,
                               size_t limit, const uint8_t* src, size_t size, size_t historySize, bool needHistory,
                               uint8_t* room, size_t roomSize);

}  // namespace quor
