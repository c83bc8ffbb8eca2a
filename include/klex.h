/*
 * klex.h -- zlib's programming interface with QUOR frames behind it.
 *
 * Include this header in place of <zlib.h>. It maps every zlib name to its z_ form
 * (deflate -> z_deflate, gzopen -> z_gzopen, ...), so a zlib program compiled against it calls
 * libklex. Compression writes QUOR frames while the compression switch is on (the default) and
 * zlib, gzip or raw deflate data exactly as zlib would while it is off. Decompression reads QUOR
 * frames, zlib streams, gzip members and raw deflate through the same calls: a stream whose first
 * four bytes are the QUOR magic (28 B5 2F FD) is decoded by libquor, any other stream is handed
 * to the system zlib. docs/differences.md (installed as share/doc/klex/differences.md) lists
 * what behaves differently from zlib, among it the levels beyond zlib's (-10 to -1 and 10 to 19),
 * what deflateParams does on a QUOR stream, and the operations QUOR streams refuse.
 *
 * The switches are process-wide plain integers: set them before opening streams of the kind
 * concerned and leave them alone while such streams are open.
 */
#ifndef KLEX_H
#define KLEX_H

#ifndef Z_PREFIX
#  define Z_PREFIX
#endif

#if defined(KLEX_BUILDING) && defined(__GNUC__)
/* Everything declared below, zlib's z_ functions included, is exported by libklex. */
#  pragma GCC visibility push(default)
#  define KLEX_API __attribute__((visibility("default")))
#else
#  define KLEX_API
#endif

#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#  define KLEX_NOEXCEPT noexcept
#else
#  define KLEX_NOEXCEPT
#endif

/* The zlib interface libklex's streams are built for: the version text and z_stream size that
 * its gzip-file layer passes to the stream initialisers, and that a decompression stream forced
 * to zlib passes to the system zlib. */
#define KLEX_ZLIB_INTERFACE_VERSION "1.2.8"
#define KLEX_ZLIB_STREAM_SIZE 112

/* Stream-kind marker kept in z_stream.reserved of decompression streams. */
#define KLEX_ZLIB_STREAM 0    /* the system zlib handles the stream */
#define KLEX_QUOR_STREAM 1    /* the input is a QUOR frame, decoded by libquor */
#define KLEX_UNKNOWN_STREAM 2 /* not enough input seen yet to decide */

typedef enum {
    KLEX_FORCE_ZLIB = 0, /* decompression streams initialised now are the system zlib's */
    KLEX_AUTO = 1,       /* look at the first four input bytes and choose (the default) */
    /* Not a setting: gives the type the range of int, so that any value a program stores
     * (every nonzero one acts as KLEX_AUTO) is a valid value of the type. */
    KLEX_DECOMPRESS_TYPE_INT_MAX_ = 0x7FFFFFFF
} KLEX_decompress_type;

/* Turns QUOR compression on (nonzero, the default) or off (0: compression passes to zlib).
 * The value is stored as given. */
void KLEX_useQUORcompression(int turn_on) KLEX_NOEXCEPT;
/* The value last stored by KLEX_useQUORcompression (initially 1). */
int KLEX_isUsingQUORcompression(void) KLEX_NOEXCEPT;
/* Chooses how decompression streams decide between QUOR and zlib; any nonzero value acts as
 * KLEX_AUTO. */
void KLEX_setDecompressionType(KLEX_decompress_type type) KLEX_NOEXCEPT;
KLEX_decompress_type KLEX_getDecompressionType(void) KLEX_NOEXCEPT;
/* 1 when strm is a decompression stream found to hold a QUOR frame, else 0. */
int KLEX_isUsingQUORdecompression(z_streamp strm) KLEX_NOEXCEPT;
/* 1 when strm is an open compression stream that writes QUOR frames (it was initialised while
 * the switch was on, for a request that writes them), else 0. */
int KLEX_isQUORcompressionStream(z_streamp strm) KLEX_NOEXCEPT;
/* A fixed release text of libklex's QUOR side, "1.3.4", for programs that ask for it; libquor is
 * not asked. The frame format version is libquor's QUOR_FORMAT_VERSION. */
const char* quorVersion(void) KLEX_NOEXCEPT;

/* Compression streams on the QUOR side: declares the total input size of a frame, which is
 * recorded in its header: the frame in progress if it has taken no input yet, else the next one.
 * The pledge serves that one frame (it is cleared when the frame ends), a frame of another size
 * fails, and a dictionary already loaded is kept. Z_STREAM_ERROR for a stream that zlib handles.
 *
 * Programs run with libklex preloaded cannot call these functions; the environment sets the
 * switches as the library is loaded: KLEX_COMPRESSION=quor (the default), zlib-streams (QUOR
 * frames only for zlib-stream requests: deflateInit, deflateInit2 with windowBits 8..15, compress,
 * compress2; gzip and raw deflate stay zlib's) or zlib (the switch off); KLEX_DECOMPRESSION=zlib
 * forces zlib decoding. */
int KLEX_setPledgedSrcSize(z_streamp strm, unsigned long long pledgedSrcSize) KLEX_NOEXCEPT;
/* The most workers a stream or a gzip-file handle takes. */
#define KLEX_WORKERS_MAX 256

/* Compression streams on the QUOR side: codes the blocks of later frames on nbWorkers threads
 * that libquor starts (0, the default: on the caller's thread). The count applies from the next
 * frame to begin: the frame in progress if it has taken no input and delivered nothing yet,
 * else the one after it (following Z_FINISH and a reset); later frames keep it. With
 * nbWorkers >= 1 the output does not depend on the count; at levels 1 and 2 it is not the
 * output of 0 workers, at levels 3 to 9 (the default among them) it is the same. Such frames
 * mark where a decoder may begin afresh, and decoders that predate these marks reject them.
 * quor.h ("workers") says which levels workers code and what memory they hold; it is
 * allocated through the stream's zalloc and zfree, on the caller's thread. The stream is still
 * used from one thread at a time, and a child made by fork() must leave alone (not even end) a
 * stream that had workers at the fork. Z_OK; Z_STREAM_ERROR for a stream that
 * zlib handles, an ended one, or nbWorkers above KLEX_WORKERS_MAX (the stream is then left as it
 * was).
 * Decompression streams that libklex manages (inflateInit* while decompression goes through
 * libklex, until the data shows it is not a QUOR frame): later QUOR frames that mark fresh starts
 * decode on nbWorkers threads (0 or 1, the default 0: on the caller's thread), from the next
 * frame to begin: the frame in progress if its first six bytes have not all arrived yet, else
 * the one after the next reset; inflateReset keeps the count. The output is the same bytes, and
 * the answers those of decoding on one thread, except that a damaged or truncated frame may
 * deliver less before its error: a piece of the frame (from one fresh start to the next) is
 * delivered once the whole piece has arrived and decoded. quor.h (QUOR_setDStreamNbWorkers) says
 * which frames workers decode and what memory they hold. Z_OK; Z_STREAM_ERROR for a stream that
 * zlib holds, an ended one, or nbWorkers above KLEX_WORKERS_MAX. */
int KLEX_setNbWorkers(z_streamp strm, unsigned nbWorkers) KLEX_NOEXCEPT;
/* Decompression streams that libklex manages: kept output windows (stable 1; 0, the default,
 * turns them off), from the next frame to begin, as for KLEX_setNbWorkers; inflateReset keeps
 * the setting. With 1 the caller promises, for each output window it gives inflate (next_out
 * and avail_out as a call finds them), to give every later inflate call the rest of that window
 * (next_out and avail_out as inflate left them) until the promise ends, and meanwhile neither
 * to read, write nor free the bytes of the window not yet delivered. The promise for a window
 * ends once the window is full, once inflate answers anything but Z_OK or Z_BUF_ERROR, after a
 * call that leaves no input (avail_in 0), and at inflateReset, inflateReset2,
 * KLEX_inflateReset_keepDict, an inflateSync that answers Z_OK and inflateEnd, which wait for
 * the workers that write there. In return, workers (a count of 2 or more) write each piece of
 * a frame that falls wholly inside the window straight into its place, on their own threads,
 * during and between calls, before inflate delivers it, rather than into the stream's own
 * buffers for inflate to copy out; bytes of the window past those delivered may be written.
 * A call that brings another window while pieces are bound for the last one waits for them,
 * then ends the stream with Z_STREAM_ERROR. Without workers, and for frames that workers do not
 * decode, the setting changes nothing. Z_OK; Z_STREAM_ERROR for a stream that zlib holds, an
 * ended one, a compression stream, or stable other than 0 or 1 (the stream is then left as it
 * was). */
int KLEX_setInflateStableOutput(z_streamp strm, int stable) KLEX_NOEXCEPT;
/* Like deflateReset, but the next frame keeps the dictionary and parameters already loaded. */
int KLEX_deflateReset_keepDict(z_streamp strm) KLEX_NOEXCEPT;
/* Like inflateReset, but the next QUOR frame keeps the dictionary already loaded. */
int KLEX_inflateReset_keepDict(z_streamp strm) KLEX_NOEXCEPT;

/* The gzip-file functions record every failure on the handle; gzerror's text is the handle's name,
 * ": " and what failed. A handle opened by gzopen is named by its path, one opened by gzdopen
 * "<fd:N>" after its descriptor, as zlib names them. */

/* gzip-file read handles: 1 once the handle has met data after its last member that begins no
 * member (a gzip member or a QUOR frame), which reading ignores as gzip ignores trailing garbage;
 * ask once gzread has returned 0. 0 while it has not (after gzrewind, until the data is met
 * again), for a write handle and for a bad handle. */
int KLEX_gzTrailingData(gzFile file) KLEX_NOEXCEPT;
/* gzip-file handles. Write handles: KLEX_setNbWorkers for the handle's stream when it writes QUOR
 * frames, now if the stream is set up, else when it is. The count applies to the frame in
 * progress if none of its data has been compressed yet (data still gathered in the handle's
 * buffer counts as not compressed), else from the next frame (after gzflush with Z_FINISH or
 * Z_FULL_FLUSH, or gzsetparams); it lasts for the handle's life. A handle that writes gzip
 * members (the compression switch was off when its stream was set up) or plain data (mode
 * "T") codes on the caller's thread: it ignores the count and answers Z_OK.
 * Read handles: KLEX_setNbWorkers for the handle's stream, now if it is set up, else when it
 * is, and for every stream the handle sets up later: QUOR frames (bare or in gzip members) that
 * mark fresh starts decode on nbWorkers threads; gzip members decode on the caller's thread.
 * Z_STREAM_ERROR for a bad handle, a handle with an error recorded (for a read handle: one that
 * blocks reading), or nbWorkers above KLEX_WORKERS_MAX; nothing is then recorded on the
 * handle. */
int KLEX_gzSetNbWorkers(gzFile file, unsigned nbWorkers) KLEX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#if defined(KLEX_BUILDING) && defined(__GNUC__)
#  pragma GCC visibility pop
#endif

#endif /* KLEX_H */
