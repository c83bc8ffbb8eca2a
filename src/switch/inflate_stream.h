// The decompression context of a stream that libklex manages: one that has not yet shown
// whether it holds a QUOR frame, or one found to hold QUOR frames. A stream found to hold
// anything else is handed to the system zlib and loses its context.
#pragma once

#include "switch/contexts.h"

#include <cstddef>
#include <cstdint>

struct KLEX_DCtx {
    QUOR_DStream* zbd;             // created on the first QUOR frame, reused by later ones
    unsigned char headerBuf[16];   // the stream's first bytes when they arrive in pieces
    int errorCount;                // 1 while a frame waits for the dictionary it asked for
    std::uint64_t totalInBytes;    // input taken since initialisation or the last reset
    KLEX_state_t decompState;      // how the next frame begins, or that this one has ended
    QUOR_inBuffer inBuffer;        // cursors of the last decoding step
    QUOR_outBuffer outBuffer;
    int stream_size;               // the caller's z_stream size, for zlib at the hand-over
    char* version;                 // own copy of the caller's version text, for zlib
    int windowBits;                // for zlib at the hand-over; 0: none given
    QUOR_customMem customMem;      // routes libquor's allocations to the caller's allocator
    z_stream allocFunc;            // the caller's allocator as it was at creation
    // A dictionary given before the stream showed its kind: applied to the first QUOR frame, or
    // given to zlib at the hand-over. Null when none waits.
    Bytef* pendingDictionary;
    uInt pendingDictionarySize;
    unsigned nbWorkers;            // libquor workers for the frames begun from now on
    unsigned frameNbWorkers;       // the workers the frame under way began with
    bool stableOutput;             // the caller keeps each output window until it is filled
};

// Allocates a zero-filled context through the caller's allocator (calloc when it has none).
KLEX_DCtx* KLEX_createDCtx(z_streamp strm) noexcept;
// Clears the dictionary request and the output cursor.
void KLEX_initDCtx(KLEX_DCtx* zwd) noexcept;
// Releases the QUOR stream object, the version and dictionary copies and the context; null is
// accepted.
// Always returns 0.
std::size_t KLEX_freeDCtx(KLEX_DCtx* zwd) noexcept;
// Ends a stream on error: releases zwd (null accepted), clears strm->state and returns `error`,
// or Z_STREAM_ERROR when `error` is 0. The marker in strm->reserved keeps its value.
int KLEXD_finishWithError(KLEX_DCtx* zwd, z_streamp strm, int error) noexcept;
// The error ending of the refusals: stores `message` in strm->msg, frees the context (if any),
// clears strm->state and returns Z_STREAM_ERROR.
int KLEXD_finishWithErrorMsg(z_streamp strm, const char* message) noexcept;
// Decompression calls are wrapper-managed when the decompression type and the stream's marker
// are both nonzero (and the stream does not hold zlib's own state); every other one passes to
// zlib.
bool KLEX_isWrapperManaged(z_const z_stream* strm) noexcept;
// KLEX_setNbWorkers for a decompression stream that libklex manages: the QUOR frames begun
// from now on decode on that many libquor workers. Z_OK; Z_STREAM_ERROR for a stream that
// zlib holds, an ended one, or nbWorkers above KLEX_WORKERS_MAX.
int KLEX_setInflateNbWorkers(z_streamp strm, unsigned nbWorkers) noexcept;
// For a caller that keeps each output window (next_out, avail_out) to itself until inflate has
// filled it, and passes what is left of it to every call until then (the gzip-file reader):
// the QUOR frames begun from now on let workers write pieces straight into the window. The window's
// promise also ends at Z_STREAM_END, an error, a reset and inflateEnd. Z_OK; Z_STREAM_ERROR for
// a stream that zlib holds or an ended one.
int KLEX_setInflateStableOutput(z_streamp strm, bool stable) noexcept;
