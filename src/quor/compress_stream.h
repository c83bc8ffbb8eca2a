// What the library's one-shot calls use of the compression stream beyond quor.h.
#pragma once
#include <quor.h>

namespace quor {

// The input stays where it is until the frame ends: for the frames begun by later inits and
// resets (those without a dictionary, which are gathered as usual), the caller gives the content
// as consecutive parts of one buffer, each input beginning where the last one ended, and keeps it
// unchanged until QUOR_endStream() returns 0 or the frame is abandoned. The stream then codes
// each block where it lies, with the content before it as its history, and straight into the
// output, so that it allocates no block buffer (nor, with workers, the slots' blocks and
// history). A compressed block that does not fit the room the output has left (less the
// checksum) is stored raw, and an LZMA2 block fails then (QUOR_error_dst_too_small): made for
// output with room for the whole frame (QUOR_compressBound()), as a one-shot call gives it. An
// input that does not continue the content fails (QUOR_error_parameter_invalid). False: inputs
// are copied (the default).
void keepInputInPlace(QUOR_CStream* zcs, bool inPlace);

// Frees the engine state of the LZMA2 levels (the largest) of a stream kept between frames.
void releaseLargeEngineState(QUOR_CStream* zcs);

}  // namespace quor
