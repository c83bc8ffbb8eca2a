// Decoding of one compressed block: LZ4 through liblz4, deflate through ISA-L's inflate (one
// decoder for every deflate frame, whichever engine wrote it) or, for a block that refers to no
// earlier content, a whole-buffer decoder (small_inflate.h up to 4 KiB of output, libdeflate's
// above), LZMA2 through liblzma.
#pragma once
#include <quor.h>

#include "frame_format.h"

#include <cstddef>
#include <cstdint>

struct inflate_state;
struct libdeflate_decompressor;

namespace quor {

struct Lzma2Coder;

struct BlockDecoder {
    QUOR_customMem mem{};
    inflate_state* inflate = nullptr;
    libdeflate_decompressor* wholeBlock = nullptr;  // deflate blocks that need no history
    Lzma2Coder* lzma2 = nullptr;
    bool streamOpen = false;  // the last block left its deflate stream open for the next one
};

// Memory the decoder state for a frame takes (for the decoder's memory limit).
size_t decoderStateMemory(const FrameHeader& frame);
// Allocates the state the frame's method needs and begins the frame; an LZMA2 frame's stream
// begins with the last dictSize bytes before dictEnd as preset dictionary (none: 0). False when
// memory runs out.
bool prepareDecoder(BlockDecoder& decoder, const FrameHeader& frame, const uint8_t* dictEnd, size_t dictSize);
void releaseDecoder(BlockDecoder& decoder);
// Sets up ISA-L's inflate state now rather than when a block first needs it (decodeBlock()), so
// that a decoder used on another thread never allocates there; false when memory runs out.
bool prepareInflateState(BlockDecoder& decoder);
// Gives `copy` (prepared for the same frame) the state between blocks of `decoder`: ISA-L's
// inflate state, which holds the history of a deflate stream that goes on. (LZ4 and whole-stream
// blocks keep none; liblzma's cannot be copied.) False when memory runs out.
bool copyDecoderState(BlockDecoder& copy, const BlockDecoder& decoder);
// Frees the LZMA2 state alone (its dictionary), for a decoder kept between frames.
void releaseLzma2State(BlockDecoder& decoder);

// Decodes src[0..size) into exactly dst[0..decodedSize). The block may refer to historySize
// bytes of earlier content ending at historyEnd (which may be dst itself); a deflate block that
// continues the previous block's stream refers to what that stream decoded instead, and an
// LZMA2 block to liblzma's dictionary. A block that marks a fresh start refers to none. Returns 0,
// QUOR_error_corrupt_block when the data is invalid or decodes to another size, or
// QUOR_error_memory_allocation when the decoder's state cannot be set up.
size_t decodeBlock(BlockDecoder& decoder, unsigned method, const uint8_t* src, size_t size, uint8_t* dst,
                   size_t decodedSize, const uint8_t* historyEnd, size_t historySize, bool continuesStream);
// A frame begins, or a raw block came: no deflate stream goes on from here.
inline void breakDecoderStream(BlockDecoder& decoder) { decoder.streamOpen = false; }

}  // namespace quor
