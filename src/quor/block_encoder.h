// Compression of one block by the engine the parameters name (LZ4, ISA-L, libdeflate or liblzma).
#pragma once
#include <quor.h>

#include <cstddef>
#include <cstdint>

struct isal_zstream;
struct libdeflate_compressor;
union LZ4_stream_u;

namespace quor {

struct Lzma2Coder;
struct SmallDeflateWork;

// Engine state, allocated through `mem`. Blocks are coded in content order; each block's
// history (the content before it, at most 64 KiB for LZ4 and 32 KiB for deflate) lies in
// memory right before the block (LZMA2 keeps it in liblzma's dictionary instead).
struct BlockEncoder {
    QUOR_customMem mem{};
    LZ4_stream_u* lz4 = nullptr;
    isal_zstream* isal = nullptr;
    uint8_t* isalLevelBuf = nullptr;
    size_t isalLevelBufSize = 0;
    size_t isalLevelBufInUse = 0;  // the part of it the current level and block size use
    libdeflate_compressor* libdeflate = nullptr;
    int libdeflateLevel = 0;
    SmallDeflateWork* smallDeflate = nullptr;  // small blocks at the libdeflate levels it serves
    Lzma2Coder* lzma2 = nullptr;
    // ISA-L levels code the blocks of a frame as one deflate stream, cut at byte boundaries
    // (sync flushes) and ended by the last block; a block stored raw breaks it, and the next
    // block begins a new stream with the history as preset dictionary.
    bool isalStreamOpen = false;
    bool lastContinuesStream = false;  // the block just coded goes on with the previous one's stream
};

// The ISA-L level that codes blocks needing history at libdeflate levels (libdeflate takes no
// dictionary): after a flush, and the first block of a frame with a dictionary.
constexpr int kIsalLevelForHistory = 3;

// Frames at libdeflate levels mark their fresh starts with or without workers: libdeflate codes
// every block on its own, so each block that needs no history is one, and a decoder can then
// decode such a block in one call (libdeflate's decoder, the fastest) or in parallel.
inline bool marksFreshStartsWithoutWorkers(const QUOR_parameters& params) {
    return params.engine == QUOR_ENGINE_LIBDEFLATE;
}

// Allocates what `params` needs for blocks of up to blockSize bytes (keeping what is already
// there; at libdeflate levels also the ISA-L state for blocks that need history, and for small
// blocks the small-block coder instead of libdeflate); false when memory runs out.
bool prepareEncoder(BlockEncoder& encoder, const QUOR_parameters& params, size_t blockSize);
void releaseEncoder(BlockEncoder& encoder);
// Frees the LZMA2 state alone (the largest), for an encoder kept between frames.
void releaseLzma2State(BlockEncoder& encoder);

// Begins a frame whose first block is preceded by historySize bytes of dictionary (for LZMA2
// anywhere in memory: it becomes the preset dictionary). False when memory runs out.
bool beginEncoderFrame(BlockEncoder& encoder, const QUOR_parameters& params, const uint8_t* historyEnd,
                       size_t historySize);

// Output room that lets the engine code a block of `size` bytes at full speed: LZ4 runs
// faster when it need not check for the end of its output. (Callers still store a block that
// does not shrink enough, except at LZMA2 levels, whose blocks must all go into the stream: the
// room then holds every block.)
size_t encodeCapacity(const QUOR_parameters& params, size_t size);
// Output room to code a block whose payload is worth writing up to `limit` bytes: the whole
// encodeCapacity() for LZ4 (whose longer results the caller stores), the limit for the others,
// which then give up as soon as the block does not shrink enough.
size_t encodeRoom(const QUOR_parameters& params, size_t size, size_t limit);

// Compresses src[0..size), which follows historySize bytes of history in memory, into dst.
// Returns the compressed size (at most capacity), or 0 when it does not fit (store the block).
// needHistory asks a libdeflate level to use the history anyway (ISA-L then codes the block);
// `last` ends the frame. Afterwards encoder.lastContinuesStream tells whether the block
// continues the previous block's deflate stream (its header records that).
size_t encodeBlock(BlockEncoder& encoder, const QUOR_parameters& params, const uint8_t* src, size_t size,
                   size_t historySize, bool needHistory, bool last, uint8_t* dst, size_t capacity);
// The block just coded is stored raw after all: a stream it began or continued is broken.
inline void dropEncodedBlock(BlockEncoder& encoder) { encoder.isalStreamOpen = false; }

// A stream and its copy go on from here alike: an LZ4 stream begins again from the history
// (historySize bytes before historyEnd) and an ISA-L deflate stream is ended, so that the next
// block begins one with the history as preset dictionary. (libdeflate keeps nothing between
// blocks; LZMA2 is begun again by the compression stream.)
void restartEncoderStream(BlockEncoder& encoder, const QUOR_parameters& params, const uint8_t* historyEnd,
                          size_t historySize);

// Moves the history (the last `size` bytes of content before `contentEnd`) to end at `to`,
// keeping the LZ4 stream's view of it; regions may overlap. Returns the history kept: less
// than `size` when the LZ4 stream holds less (it ignores dictionaries under 8 bytes), so that
// the bytes before `to` that the caller counts as history are always the content's.
size_t relocateHistory(BlockEncoder& encoder, const QUOR_parameters& params, const uint8_t* contentEnd, uint8_t* to,
                     size_t size);

}  // namespace quor
