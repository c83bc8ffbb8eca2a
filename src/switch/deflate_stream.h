// The compression context of a stream handled on the QUOR side, and the internal functions
// that create, start and end it. The exported z_deflate* functions are in deflate_stream.cpp.
#pragma once

#include "switch/contexts.h"

#include <cstddef>
#include <cstdint>

// One per QUOR-side compression stream, kept in z_stream.state.
struct KLEX_CCtx {
    static constexpr KLEX_contextKind kKind = KLEX_contextKind::compression;
    KLEX_contextKind kind;       // first, as in every record of libklex in z_stream.state
    QUOR_CStream* zbc;           // created on first need, then serves every frame of the stream
    int compressionLevel;        // given to QUOR_getParams at every full initialisation
    int streamEnd;               // nonzero once QUOR_endStream has written the whole frame
    std::uint64_t totalInBytes;  // input bytes taken into the current frame
    QUOR_customMem customMem;    // routes libquor's allocations to the caller's zalloc/zfree
    z_stream allocFunc;          // copy of the caller's stream: the bridge's zalloc/zfree/opaque
    QUOR_inBuffer inBuffer;      // cursors of the current call
    QUOR_outBuffer outBuffer;
    KLEX_state_t comprState;       // how the next frame begins: full initialisation or reset
    std::uint64_t pledgedSrcSize;  // stored by KLEX_setPledgedSrcSize for a frame yet to begin; 0: none
    // Output bytes of the current frame already delivered. A frame that has taken no input is
    // begun anew at the next call (so its pledged size can follow that call's input) only while
    // this is 0: once part of the frame reached the caller, beginning again would split it.
    std::uint64_t totalOutBytes;
    std::uint64_t framePledgedSize;  // the pledge the current frame was begun with; 0: none
    // The flush of the last call, as zlib keeps it: a call without input whose flush asks for no
    // more than the last one can do nothing, and answers Z_BUF_ERROR. -1 after a call that
    // filled the output (the next call carries on, whatever it asks), -2 before the first call.
    int lastFlush;
    unsigned nbWorkers;  // libquor workers for the frames begun from now on (KLEX_setNbWorkers)
    bool finishBegun;    // a Z_FINISH call went to work on the current frame
    bool rawDeflateAsked;  // initialised for raw deflate (negative windowBits)
};

// Zero-filled context through the caller's allocator (or calloc); null on failure.
KLEX_CCtx* KLEX_createCCtx(z_streamp strm) noexcept;
// Releases the stream object and the context through the allocator that made it. Always 0.
size_t KLEX_freeCCtx(KLEX_CCtx* zwc) noexcept;
// Begins a frame with a full initialisation at the context's level (KLEX_UNKNOWN_SIZE: size not
// declared). libquor's result: 0 or an error.
size_t KLEX_initializeCStream(KLEX_CCtx* zwc, const void* dict, size_t dictSize,
                              std::uint64_t pledgedSrcSize) noexcept;
// Ends the stream after an error: frees the context, clears strm->state and returns `error`
// (Z_STREAM_ERROR when `error` is 0).
int KLEXC_finishWithError(KLEX_CCtx* zwc, z_streamp strm, int error) noexcept;
// The error ending of the refusals: stores `message` in strm->msg, frees the context (if any),
// clears strm->state and returns Z_STREAM_ERROR. A stream that holds zlib's own state is not the
// library's to end: it gets Z_STREAM_ERROR and is left as it is.
int KLEXC_finishWithErrorMsg(z_streamp strm, const char* message) noexcept;
// True when strm holds a compression context of libklex, or is a QUOR-side stream that an error
// ended: the stream was initialised on the QUOR side. A stream keeps its side until it ends, whatever the switch says meanwhile.
bool KLEX_isQuorCompression(z_const z_stream* strm) noexcept;
// True when strm holds a decompression record of libklex, which no compression call may touch.
bool KLEX_holdsDecompressionRecord(z_const z_stream* strm) noexcept;
