// The pieces' scheduler of a decompression stream with workers. A frame that marks fresh starts
// is cut there into pieces, each of which refers to nothing before it. The stream stays the only
// reader of the frame's bytes: it hands the scheduler each block it has read and checked
// (accept), and takes the content back in order (deliver). The scheduler owns the job slots,
// the worker threads and the caller's kept output window: workers decode the slots' pieces at
// once (each in a buffer of its own, then streamed into its slot, or straight into the caller's
// window when the caller keeps it) and add them to the checksum in content order. Only whole
// decoded pieces are delivered, and an error is reported once every piece before it is out, so
// that the first error in content order is the one reported. A piece longer than a slot holds
// is decoded with the stream's own decoder, and the frame goes on in order after it.
#pragma once
#include <quor.h>

#include "block_decoder.h"
#include "block_reader.h"
#include "checksum.h"
#include "frame_format.h"

#include <cstddef>
#include <cstdint>

namespace quor {

struct ParallelDecoder;

// True when a frame of this header is one for the workers: several LZ4 or deflate blocks that
// mark fresh starts, no dictionary, two workers or more.
bool decodesInParallel(const FrameHeader& frame, unsigned workers);

// What the scheduler of one frame is given by the stream.
struct PieceFrame {
    const FrameHeader* frame;
    unsigned workers;
    QUOR_customMem mem;
    size_t memoryLimit;
    size_t inOrderMemory;        // the stream's own buffers for the frame (counted too)
    bool stableOutput;           // the caller keeps each output window until it is full
    BlockDecoder* streamDecoder; // decodes a piece too long for a slot, and the frame after it
    XXH3_state_t* checksum;      // the frame's content checksum, which the workers update
    // Where a piece too long for a slot leaves the last historyCap bytes of its content (ending
    // at historyEnd), and their count, for the stream to go on in order.
    uint8_t* historyEnd;
    size_t historyCap;
    size_t* historySize;
};

// Sets the pool (created or kept in *pool) and its slots up for the frame. Returns 0 with
// *scheduled telling whether the frame's blocks go to the scheduler (false: the memory limit
// leaves no room for two slots, or no thread could start: the frame is decoded in order), or
// an error (memory).
size_t beginPieces(ParallelDecoder*& pool, const PieceFrame& setup, bool* scheduled);

// ---- accept ----
enum class Accepted { taken, noSlot, tooLong };
// Takes the block the reader has just read into the piece it belongs to (a fresh start begins
// a new piece). noSlot: every slot is taken, deliver first; tooLong: the piece does not fit a
// slot, so it ends before this block, which the stream decodes in order once every piece is
// delivered.
Accepted acceptBlock(ParallelDecoder* p, const BlockReader& blocks);
// Takes the next payload bytes of the block last taken.
void acceptPayload(ParallelDecoder* p, const uint8_t* src, size_t size);
// The frame's blocks end here; `error` (0 or an error result) is what stopped them, reported
// once everything before it is delivered.
void acceptEnd(ParallelDecoder* p, size_t error);

// ---- deliver ----
// Delivers decoded content in order while the output has room. With `wait`, waits for the
// oldest piece when it is not decoded yet (the caller's thread decodes pieces meanwhile).
// Returns 0, or the first error in content order (a piece's, or the one given to acceptEnd once
// everything before it is out, or QUOR_error_output_moved for a kept window left for another).
size_t deliver(ParallelDecoder* p, QUOR_outBuffer& output, bool wait);

// ---- pending ----
// True while content taken is not delivered yet (or an error not reported): the stream then
// never reports all of its input taken.
bool pending(const ParallelDecoder* p);

// For a frame decoded in order: stops the workers if the stream now asks for another count
// (workers), else frees the slots' buffers (the memory limit counts the in-order decoder's
// buffers alone).
void settlePoolForInOrderFrame(ParallelDecoder*& pool, unsigned workers);
// Drops the frame under way (null accepted): waits for the pieces being decoded, discards the
// others.
void abandonPieces(ParallelDecoder* p);
// Stops the workers and frees everything (null accepted).
void destroyParallelDecoder(ParallelDecoder* p);

}  // namespace quor
