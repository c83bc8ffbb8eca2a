/*
 * quor.h -- the QUOR frame codec.
 *
 * A QUOR frame carries data compressed by one of several engines (LZ4 for the fastest levels,
 * raw deflate for the balanced ones, LZMA2 for the strongest) behind a small header that names
 * the method, the window a decoder must provide, the content size when it was pledged and the
 * dictionary that was used, followed by blocks and a content checksum (xxHash). Every frame
 * begins with the magic number 0xFD2FB528, stored little-endian (bytes 28 B5 2F FD). The layout
 * is documented in docs/frame-format.md.
 *
 * Results. Functions that return size_t return either a size or an error code; tell them apart
 * with QUOR_isError() and describe an error with QUOR_getErrorName().
 *
 * Memory. Every allocation of a stream object goes through the QUOR_customMem given when it
 * was created; an all-zero record selects malloc/free.
 */
#ifndef QUOR_H
#define QUOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUOR_BUILDING) && defined(__GNUC__)
#  define QUOR_API __attribute__((visibility("default")))
#else
#  define QUOR_API
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#  define QUOR_NOEXCEPT noexcept
#else
#  define QUOR_NOEXCEPT
#endif

/* ---- version ------------------------------------------------------------------------------ */
#define QUOR_VERSION_MAJOR 1
#define QUOR_VERSION_MINOR 0
#define QUOR_VERSION_RELEASE 0
#define QUOR_VERSION_NUMBER (QUOR_VERSION_MAJOR * 10000 + QUOR_VERSION_MINOR * 100 + QUOR_VERSION_RELEASE)
#define QUOR_VERSION_STRING "1.0.0"

QUOR_API unsigned QUOR_versionNumber(void) QUOR_NOEXCEPT;     /* QUOR_VERSION_NUMBER of the library */
QUOR_API const char* QUOR_versionString(void) QUOR_NOEXCEPT;  /* QUOR_VERSION_STRING of the library */

/* ---- frame constants ---------------------------------------------------------------------- */
#define QUOR_MAGICNUMBER 0xFD2FB528U
#define QUOR_CONTENTSIZE_UNKNOWN (0ULL - 1)  /* pledged size "not declared" / not in the header */
#define QUOR_CONTENTSIZE_ERROR (0ULL - 2)    /* not a valid frame header */

/* ---- errors ------------------------------------------------------------------------------- */
/* Tells whether a size_t result is an error code. */
QUOR_API unsigned QUOR_isError(size_t result) QUOR_NOEXCEPT;
/* A readable name of the error (or "No error detected" for a size). Never null. */
QUOR_API const char* QUOR_getErrorName(size_t result) QUOR_NOEXCEPT;

/* ---- levels ------------------------------------------------------------------------------- */
/* Levels below 1 down to QUOR_minCLevel() are faster than level 1; level 0 stores the data
 * (framed and checksummed, not compressed); a level out of range is clamped. */
QUOR_API int QUOR_minCLevel(void) QUOR_NOEXCEPT;
QUOR_API int QUOR_maxCLevel(void) QUOR_NOEXCEPT;
QUOR_API int QUOR_defaultCLevel(void) QUOR_NOEXCEPT;

/* ---- memory ------------------------------------------------------------------------------- */
typedef void* (*QUOR_allocFunction)(void* opaque, size_t size);
typedef void (*QUOR_freeFunction)(void* opaque, void* address);
typedef struct {
    QUOR_allocFunction customAlloc;
    QUOR_freeFunction customFree;
    void* opaque;
} QUOR_customMem;

/* Allocates through the record (malloc when it is all zero); null on failure. */
QUOR_API void* QUOR_malloc(size_t size, QUOR_customMem customMem) QUOR_NOEXCEPT;
/* Releases through the record (free when it is all zero); a null address is ignored. */
QUOR_API void QUOR_free(void* address, QUOR_customMem customMem) QUOR_NOEXCEPT;

/* ---- one-shot ----------------------------------------------------------------------------- */
/* Largest frame QUOR_compress() or a stream may write for srcSize bytes (never above zlib's
 * compressBound(srcSize)). */
QUOR_API size_t QUOR_compressBound(size_t srcSize) QUOR_NOEXCEPT;
/* Compresses src into one frame; returns the frame size or an error. */
QUOR_API size_t QUOR_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                              int compressionLevel) QUOR_NOEXCEPT;
/* Decodes every frame in src (frames back to back are concatenated); returns the content size
 * or an error. A frame that needs a dictionary fails here. */
QUOR_API size_t QUOR_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) QUOR_NOEXCEPT;
/* Nonzero when src begins with a QUOR frame (the magic number). */
QUOR_API unsigned QUOR_isFrame(const void* src, size_t srcSize) QUOR_NOEXCEPT;
/* Content size recorded in the frame header at src, QUOR_CONTENTSIZE_UNKNOWN when the header
 * does not record it, QUOR_CONTENTSIZE_ERROR when src does not begin with a valid header. */
QUOR_API unsigned long long QUOR_getFrameContentSize(const void* src, size_t srcSize) QUOR_NOEXCEPT;

/* ---- streaming buffers -------------------------------------------------------------------- */
typedef struct {
    const void* src; /* start of the input */
    size_t size;     /* its size */
    size_t pos;      /* bytes taken so far; a call advances it, never past size */
} QUOR_inBuffer;

typedef struct {
    void* dst;   /* start of the output */
    size_t size; /* its size */
    size_t pos;  /* bytes written so far; a call advances it, never past size */
} QUOR_outBuffer;

/* ---- compression parameters ---------------------------------------------------------------- */
/* What QUOR_getParams() chose for a level, a pledged size and a dictionary size. Callers pass it
 * back to QUOR_initCStream_advanced() unchanged. */
typedef struct {
    int compressionLevel; /* after clamping */
    unsigned method;      /* coding method, see docs/frame-format.md */
    unsigned blockLog;    /* log2 of the block size (the window a decoder must provide) */
    int engineLevel;      /* the engine's own setting for this level */
    unsigned checksumFlag;
} QUOR_parameters;

QUOR_API QUOR_parameters QUOR_getParams(int compressionLevel, unsigned long long estimatedSrcSize,
                                        size_t dictSize) QUOR_NOEXCEPT;

/* ---- streaming compression ----------------------------------------------------------------- */
typedef struct QUOR_CStream_s QUOR_CStream;

QUOR_API QUOR_CStream* QUOR_createCStream(void) QUOR_NOEXCEPT;
QUOR_API QUOR_CStream* QUOR_createCStream_advanced(QUOR_customMem customMem) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_freeCStream(QUOR_CStream* zcs) QUOR_NOEXCEPT; /* null accepted */

/* Begins a frame at a level, no dictionary, size not declared. */
QUOR_API size_t QUOR_initCStream(QUOR_CStream* zcs, int compressionLevel) QUOR_NOEXCEPT;
/* Begins a frame with these parameters and dictionary (null, 0: none). pledgedSrcSize is
 * recorded in the header unless it is QUOR_CONTENTSIZE_UNKNOWN; data of another size then
 * fails. */
QUOR_API size_t QUOR_initCStream_advanced(QUOR_CStream* zcs, const void* dict, size_t dictSize,
                                          QUOR_parameters params,
                                          unsigned long long pledgedSrcSize) QUOR_NOEXCEPT;
/* Begins a new frame with the parameters and dictionary of the last initialisation;
 * pledgedSrcSize 0 also means not declared. */
QUOR_API size_t QUOR_resetCStream(QUOR_CStream* zcs, unsigned long long pledgedSrcSize) QUOR_NOEXCEPT;
/* Takes input and writes output. A call that leaves output room and produces nothing has taken
 * all its input. Returns a hint for the next input size, or an error. */
QUOR_API size_t QUOR_compressStream(QUOR_CStream* zcs, QUOR_outBuffer* output, QUOR_inBuffer* input) QUOR_NOEXCEPT;
/* Makes every byte given so far decodable; history is kept. Returns the bytes still waiting to
 * be written (0: all flushed), or an error. */
QUOR_API size_t QUOR_flushStream(QUOR_CStream* zcs, QUOR_outBuffer* output) QUOR_NOEXCEPT;
/* Ends the frame. Returns 0 when it is completely written, else the bytes still to write. */
QUOR_API size_t QUOR_endStream(QUOR_CStream* zcs, QUOR_outBuffer* output) QUOR_NOEXCEPT;

/* Recommended buffer sizes for streaming compression. */
QUOR_API size_t QUOR_CStreamInSize(void) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_CStreamOutSize(void) QUOR_NOEXCEPT;

/* ---- streaming decompression --------------------------------------------------------------- */
typedef struct QUOR_DStream_s QUOR_DStream;

QUOR_API QUOR_DStream* QUOR_createDStream(void) QUOR_NOEXCEPT;
QUOR_API QUOR_DStream* QUOR_createDStream_advanced(QUOR_customMem customMem) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_freeDStream(QUOR_DStream* zds) QUOR_NOEXCEPT; /* null accepted */

/* Begins a new frame with no dictionary. */
QUOR_API size_t QUOR_initDStream(QUOR_DStream* zds) QUOR_NOEXCEPT;
/* Begins a new frame with this dictionary; later resets keep it. */
QUOR_API size_t QUOR_initDStream_usingDict(QUOR_DStream* zds, const void* dict, size_t dictSize) QUOR_NOEXCEPT;
/* Begins a new frame with the dictionary last loaded (if any). */
QUOR_API size_t QUOR_resetDStream(QUOR_DStream* zds) QUOR_NOEXCEPT;
/* Decodes. Returns 0 exactly when the frame is decoded and every byte delivered; it stops at
 * the frame's last byte, so bytes after it stay untaken. Otherwise returns a hint of input still
 * wanted, or an error. */
QUOR_API size_t QUOR_decompressStream(QUOR_DStream* zds, QUOR_outBuffer* output, QUOR_inBuffer* input) QUOR_NOEXCEPT;
/* Limits the memory a frame may ask the decoder for; a frame asking for more fails. */
QUOR_API size_t QUOR_setDStreamMemoryLimit(QUOR_DStream* zds, size_t maxBytes) QUOR_NOEXCEPT;

/* Recommended buffer sizes for streaming decompression. */
QUOR_API size_t QUOR_DStreamInSize(void) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_DStreamOutSize(void) QUOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUOR_H */
