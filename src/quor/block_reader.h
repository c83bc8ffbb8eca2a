// The one reader of a frame's blocks: every decoder (the stream, the one-shot decoder, the
// piece decoder and the parallel stream decoder's scheduler through the stream) learns each
// block from it, so that each block gets the same checks in the same order whoever reads it:
// the header's fields and reserved bits, fresh starts, sizes against the block size, and the
// content against the size the frame records.
#pragma once
#include <quor.h>

#include "frame_format.h"

#include <cstddef>
#include <cstdint>

namespace quor {

class BlockReader {
public:
    // Begins the blocks of `frame` (kept by the caller while they are read), `contentBefore`
    // bytes into its content (a reader that takes over a frame part-way). A stored single-block
    // frame's one block has no header: it is read without bytes.
    void begin(const FrameHeader& frame, unsigned long long contentBefore = 0);

    // The same reader, for a copy of the frame header it was begun with (a stream's copy).
    void rebase(const FrameHeader& frame) { frame_ = &frame; }
    // Bytes of the next block's header taken so far.
    size_t headerBytesTaken() const { return fill_; }

    // Takes the next block's header from input, which may be split at any byte: 0 once it is
    // whole and checked (block(), headerBytes()), else a hint of the bytes still wanted, or an
    // error.
    size_t take(QUOR_inBuffer& input);
    // Reads the next block's header at src[0..size), which holds the rest of the frame: the
    // header's size, or an error (QUOR_error_truncated when the header or its payload is cut).
    size_t readAt(const uint8_t* src, size_t size);
    // After the last block: 0, or QUOR_error_content_size when the blocks do not come to the
    // content size the frame records.
    size_t finish() const;

    const BlockHeader& block() const { return block_; }
    // The header take() gathered, as it was in the frame (a piece's slot copies it).
    const uint8_t* headerBytes() const { return field_; }
    size_t headerSize() const { return headerSize_; }
    // Content of the blocks read so far, the last one included.
    unsigned long long contentRead() const { return contentRead_; }

private:
    // Parses a header at src[0..size) (0: more wanted, *needed how many).
    size_t parse(const uint8_t* src, size_t size, size_t* needed);
    // The checks of a whole header against the frame so far; the header's size, or an error.
    size_t accept(size_t headerSize);

    const FrameHeader* frame_ = nullptr;
    BlockHeader block_;
    unsigned long long contentRead_ = 0;
    uint8_t field_[kMaxVarintSize];  // a block header, or the compressed size of a single block
    size_t fill_ = 0;
    size_t headerSize_ = 0;
};

}  // namespace quor
