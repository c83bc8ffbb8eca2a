// The decompression context of a stream that libklex manages: one that has not yet shown
// whether it holds a QUOR frame, or one found to hold QUOR frames. A stream found to hold
// anything else is handed to the system zlib and loses its context.
#pragma once

#include "switch/contexts.h"

#include <cstddef>
#include <cstdint>

struct KLEX_DCtx {
    static constexpr KLEX_contextKind kKind = KLEX_contextKind::decompression;
    KLEX_contextKind kind;         // first, as in every record of libklex in z_stream.state
    QUOR_DStream* zbd;             // created on the first QUOR frame, reused by later ones
    unsigned char headerBuf[16];   // the stream's first bytes when they arrive in pieces
    // A flag, despite its name and type (the record's layout keeps both): 1 from the Z_NEED_DICT
    // of a frame that asks for a dictionary until inflateSetDictionary gives it or the frame is
    // given up, else 0. Tested as != 0.
    int errorCount;
    std::uint64_t totalInBytes;    // input taken since initialisation or the last reset
    KLEX_state_t decompState;      // how the next frame begins, or that this one has ended
    QUOR_inBuffer inBuffer;        // cursors of the last decoding step
    QUOR_outBuffer outBuffer;
    int stream_size;               // the caller's z_stream size, for zlib at the hand-over
    char* version;                 // own copy of the caller's version text, for zlib
    int windowBits;                // for zlib at the hand-over, as inflateInit2 takes it
    QUOR_customMem customMem;      // routes libquor's allocations to the caller's allocator
    z_stream allocFunc;            // the caller's allocator as it was at creation
    // A dictionary given before the stream showed its kind: applied to the first QUOR frame, or
    // given to zlib at the hand-over. Null when none waits.
    Bytef* pendingDictionary;
    uInt pendingDictionarySize;
    unsigned nbWorkers;            // libquor workers for the frames begun from now on
    bool stableOutput;             // KLEX_setInflateStableOutput: the caller keeps its windows
    // Data that is not QUOR goes to zlib's own stream record here, which the context drives with
    // the caller's cursors (KLEX_throughZlib). zlibReady: zlib's state is set up in `zlib`;
    // handedOver: the stream is zlib's now. A reset keeps zlib's state, reset, for the next
    // hand-over, and looks at the next input afresh.
    bool zlibReady;
    bool handedOver;
    z_stream zlib;
    // Asked for before the stream showed its kind: the gzip header record, which a QUOR frame
    // marks as having none (done = -1), and bits primed, which make the data deflate's.
    gz_headerp gzipHeader;
    bool primed;
    // inflateSync on a QUOR stream: bytes of the magic that ended the last search's input.
    unsigned syncMatched;
};

// Runs `call` (a function of zlib's, given zwd->zlib) on a stream handed to zlib, with the
// caller's cursors and totals, and gives the caller what zlib changed.
template <class Call>
auto KLEX_throughZlib(z_streamp strm, KLEX_DCtx* zwd, Call call) noexcept {
    z_stream& z = zwd->zlib;
    z.next_in = strm->next_in;
    z.avail_in = strm->avail_in;
    z.total_in = strm->total_in;
    z.next_out = strm->next_out;
    z.avail_out = strm->avail_out;
    z.total_out = strm->total_out;
    const auto result = call(&z);
    strm->next_in = z.next_in;
    strm->avail_in = z.avail_in;
    strm->total_in = z.total_in;
    strm->next_out = z.next_out;
    strm->avail_out = z.avail_out;
    strm->total_out = z.total_out;
    strm->msg = z.msg;
    strm->data_type = z.data_type;
    strm->adler = z.adler;
    return result;
}

// True once a QUOR frame has begun in libquor's stream (its first bytes given to it): libquor's
// record then speaks for the stream, until a reset.
bool KLEX_frameBegun(const KLEX_DCtx* zwd) noexcept;

// Sets up zlib's own record in the context now, unless it is: for what a caller asks of a
// stream before it shows its kind, which zlib keeps for the hand-over. Z_OK or zlib's answer.
int KLEX_prepareZlib(z_streamp strm, KLEX_DCtx* zwd) noexcept;

// The decompression context in strm->state, or null when it holds none (no state, an ended
// stream, a compression record or zlib's own).
KLEX_DCtx* KLEX_decompressionContext(z_const z_stream* strm) noexcept;

// Allocates a zero-filled context through the caller's allocator (calloc when it has none).
KLEX_DCtx* KLEX_createDCtx(z_streamp strm) noexcept;
// Clears the dictionary request and the output cursor.
void KLEX_initDCtx(KLEX_DCtx* zwd) noexcept;
// Releases zlib's state, the QUOR stream object, the version and dictionary copies and the
// context; null is accepted. Always returns 0.
std::size_t KLEX_freeDCtx(KLEX_DCtx* zwd) noexcept;
// Ends a stream on error: releases zwd (null accepted), marks the stream ended and returns
// `error`, or Z_STREAM_ERROR when `error` is 0. The marker in strm->reserved keeps its value.
int KLEXD_finishWithError(KLEX_DCtx* zwd, z_streamp strm, int error) noexcept;
// The error ending of the refusals: stores `message` in strm->msg, frees the context (if any),
// marks the stream ended and returns Z_STREAM_ERROR.
int KLEXD_finishWithErrorMsg(z_streamp strm, const char* message) noexcept;
// Decompression calls are wrapper-managed when the stream holds a decompression record of
// libklex: a context (undecided, QUOR, or handed to zlib through it) or an ended stream. A
// stream keeps the side it was initialised on whatever the decompression type says meanwhile;
// every other call passes to zlib.
bool KLEX_isWrapperManaged(z_const z_stream* strm) noexcept;
// True when strm holds a compression record of libklex, which no decompression call may touch.
bool KLEX_holdsCompressionRecord(z_const z_stream* strm) noexcept;
// KLEX_setNbWorkers for a decompression stream that libklex manages: the QUOR frames begun
// from now on decode on that many libquor workers. Z_OK; Z_STREAM_ERROR for a stream that
// zlib holds, an ended one, or nbWorkers above KLEX_WORKERS_MAX.
int KLEX_setInflateNbWorkers(z_streamp strm, unsigned nbWorkers) noexcept;
