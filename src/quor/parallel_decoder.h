// Decoding of a stream's frame on worker threads. A frame that marks fresh starts is cut there
// into pieces, each of which refers to nothing before it: the stream's thread gathers the
// compressed bytes of each piece into a job slot, workers decode the slots' pieces at once
// (each in a buffer of its own, then streamed into its slot, or straight into the caller's
// output window when the caller keeps it) and add them to the checksum in content order, and
// the stream's thread delivers their content in order, making every check of the in-order
// decoder, so that the first error in content order is the one reported and only whole decoded
// pieces are delivered. A piece longer than a slot holds is decoded by a worker with the
// stream's own decoder, and the frame goes on in order after it.
#pragma once
#include <quor.h>

#include <cstddef>

namespace quor {

struct ParallelDecoder;

// True when the frame whose header the stream has just read is one for its workers: a frame
// of several LZ4 or deflate blocks that marks fresh starts, with no dictionary, on a stream
// with two workers or more.
bool decodesInParallel(const QUOR_DStream* zds);
// Sets the pool and its slots up for that frame, whose in-order decoding takes inOrderMemory
// bytes (counted too: a long piece goes on in order). Returns 0 with the stream in its parallel
// stage, or 0 with the frame left to the in-order decoder when the memory limit leaves no room
// for two slots, or an error (memory).
size_t beginParallelFrame(QUOR_DStream* zds, size_t inOrderMemory);
// One call's work in the parallel stage (firstPos: the input position the call began at).
// Returns 0 with the stage `done` or, after a long piece, an in-order stage; else a hint of
// input wanted, or an error.
size_t decodeInParallel(QUOR_DStream* zds, QUOR_outBuffer& output, QUOR_inBuffer& input, size_t firstPos);
// For a frame decoded in order: stops the workers if the stream now asks for another count, else
// frees the slots' buffers (the memory limit counts the in-order decoder's buffers alone).
void settlePoolForInOrderFrame(QUOR_DStream* zds);
// Drops the frame under way: waits for the pieces being decoded, discards the others.
void abandonParallelFrame(QUOR_DStream* zds);
// Stops the workers and frees everything (null accepted).
void destroyParallelDecoder(ParallelDecoder* pool);

}  // namespace quor
