// Decoding of a piece of a frame: the blocks from a fresh start (or the frame's first block)
// up to the next fresh start, which refer to nothing before them. The one-shot decoder and the
// parallel stream decoder hand pieces to threads.
#pragma once
#include "block_decoder.h"
#include "frame_format.h"

#include <cstddef>
#include <cstdint>

namespace quor {

// Decodes the blocks (headers and payloads, already checked as the in-order decoder checks
// them before decoding) at src[0..size) into dst, from an empty history; each block refers to
// the content before it in dst. Returns 0 or the first block's error.
size_t decodePiece(BlockDecoder& decoder, const FrameHeader& frame, const uint8_t* src, size_t size, uint8_t* dst);

}  // namespace quor
