/*
 * quor.h -- the QUOR frame codec.
 *
 * A QUOR frame carries data compressed by one of several engines (LZ4 for the fastest levels,
 * raw deflate for the balanced ones, LZMA2 for the strongest) behind a small header that names
 * the method, the block size (and for LZMA2 the dictionary size) a decoder must provide, the
 * content size when it was pledged and the dictionary that was used, followed by blocks and a
 * content checksum (low 32
 * bits of XXH3-64). Every frame begins with the magic number 0xFD2FB528, stored little-endian
 * (bytes 28 B5 2F FD). The layout is documented in docs/frame-format.md.
 *
 * Results. Functions that return size_t return either a size or an error code; tell them apart
 * with QUOR_isError() and describe an error with QUOR_getErrorDescription() (or QUOR_getErrorCode()).
 *
 * Memory. Every allocation of a stream object goes through the QUOR_customMem given when it
 * was created; an all-zero record selects malloc/free. The one-shot functions use malloc/free.
 *
 * Threads. Stream objects are independent: use each from one thread at a time; different
 * streams may run on different threads. The library keeps no other state except one
 * process-wide allocator hook that it installs in libdeflate on first use (libdeflate offers
 * no per-object allocator); the hook sends each allocation to the allocator of the stream
 * that runs on the calling thread, and to malloc/free otherwise. liblzma takes an allocator
 * per stream, so its memory goes through the stream's QUOR_customMem directly.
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
#define QUOR_FORMAT_VERSION 0                /* the frame format version this library writes */
#define QUOR_CONTENTSIZE_UNKNOWN (0ULL - 1)  /* pledged size "not declared" / not in the header */
#define QUOR_CONTENTSIZE_ERROR (0ULL - 2)    /* not a valid frame header */
#define QUOR_FRAMEHEADERSIZE_MIN 7           /* the smallest frame header */
#define QUOR_FRAMEHEADERSIZE_MAX 22          /* the largest frame header */

/* Coding methods, as recorded in the frame header. */
#define QUOR_METHOD_STORED 0  /* blocks hold the content as it is */
#define QUOR_METHOD_LZ4 1     /* LZ4 blocks, each may refer to the 64 KiB of content before it */
#define QUOR_METHOD_DEFLATE 2 /* raw deflate blocks, each may refer to the 32 KiB before it */
#define QUOR_METHOD_LZMA2 3   /* one LZMA2 stream over the frame's blocks, cut at each block's end */

/* ---- errors ------------------------------------------------------------------------------- */
/* Every error this library returns: its code name and its description. QUOR_getErrorDescription()
 * returns the description. New codes are added at the end; values never change. */
#define QUOR_ERROR_LIST(X)                                                                          \
    X(none, "No error detected")                                                                    \
    X(generic, "Unspecified error")                                                                 \
    X(not_a_frame, "Input does not begin with a QUOR frame")                                        \
    X(format_version, "Frame uses a newer format version")                                          \
    X(unsupported_frame, "Frame header sets reserved bits or names an unknown method")              \
    X(header_checksum, "Frame header is corrupt (header checksum mismatch)")                        \
    X(memory_limit, "Frame needs more memory than the decoder's limit allows")                      \
    X(corrupt_block, "Compressed block is corrupt")                                                 \
    X(content_checksum, "Decoded content does not match the frame's checksum")                      \
    X(content_size, "Decoded size differs from the frame's recorded content size")                  \
    X(dictionary_missing, "Frame was compressed with a dictionary, and none was given")             \
    X(dictionary_wrong, "Frame was compressed with a different dictionary")                         \
    X(truncated, "Input ends inside a frame")                                                       \
    X(trailing_data, "Data after the last frame is not a QUOR frame")                               \
    X(pledged_exceeded, "More data than the pledged size was given")                                \
    X(pledged_short, "The frame ended before the pledged size was reached")                         \
    X(parameter_invalid, "Invalid parameter")                                                       \
    X(stage_wrong, "Call not valid at this stage of the stream (missing init or after an error)")   \
    X(memory_allocation, "Memory allocation failed")                                                \
    X(dst_too_small, "Destination buffer is too small")                                             \
    X(engine_failure, "Compression engine failed")                                                  \
    X(output_moved, "Output window changed while decoded data was bound for it")

#define QUOR_ERROR_ENUM_ENTRY(name, text) QUOR_error_##name,
typedef enum { QUOR_ERROR_LIST(QUOR_ERROR_ENUM_ENTRY) QUOR_error_maxCode } QUOR_ErrorCode;
#undef QUOR_ERROR_ENUM_ENTRY

/* Tells whether a size_t result is an error code. */
QUOR_API unsigned QUOR_isError(size_t result) QUOR_NOEXCEPT;
/* A readable description of the error (or "No error detected" for a size). Never null. */
QUOR_API const char* QUOR_getErrorDescription(size_t result) QUOR_NOEXCEPT;
/* The same as QUOR_getErrorDescription, under its earlier name: it returns the description, not
 * the code's name. */
QUOR_API const char* QUOR_getErrorName(size_t result) QUOR_NOEXCEPT;
/* The error code of a result (QUOR_error_none for a size). */
QUOR_API QUOR_ErrorCode QUOR_getErrorCode(size_t result) QUOR_NOEXCEPT;
/* The description of an error code; "Unknown error code" for a value out of the list. */
QUOR_API const char* QUOR_getErrorString(QUOR_ErrorCode code) QUOR_NOEXCEPT;

/* ---- error results ------------------------------------------------------------------------ */
/* The result a libquor function returns to report `code`, for a caller that answers through the
 * same channel (a layer over libquor that finds a failure itself and hands it on as libquor's).
 * QUOR_isError() is true of it and QUOR_getErrorCode() gives the code back, for every code of
 * the list but QUOR_error_none, which gives 0 (a size, no error); a value out of the list gives
 * QUOR_error_generic's result. How a result encodes its code is the library's own: make results
 * with this call and read them with QUOR_isError() and QUOR_getErrorCode(). */
QUOR_API size_t QUOR_errorResult(QUOR_ErrorCode code) QUOR_NOEXCEPT;

/* ---- levels ------------------------------------------------------------------------------- */
/* Compression levels, from the fastest to the strongest:
 *   QUOR_minCLevel() .. -1   LZ4, -1 at LZ4's default acceleration, lower levels accelerated more
 *   0                        stored: framed and checksummed, not compressed
 *   1 .. 9                   raw deflate, from ISA-L's fast settings to libdeflate's strong ones:
 *                            each faster than zlib at the same level, its output at most 1%
 *                            larger (at 9, no larger)
 *   10 .. QUOR_maxCLevel()   LZMA2 through liblzma, presets 0 .. 9 (19 is the strongest)
 * A level out of range is clamped. The strong levels take much more memory to compress than to
 * decompress (liblzma's match finder: about 11 times the dictionary at the strongest level);
 * a size known in advance shrinks the dictionary, and with it the memory of both sides. */
QUOR_API int QUOR_minCLevel(void) QUOR_NOEXCEPT;
QUOR_API int QUOR_maxCLevel(void) QUOR_NOEXCEPT;
QUOR_API int QUOR_defaultCLevel(void) QUOR_NOEXCEPT; /* 6 */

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
/* Largest frame QUOR_compress() writes for srcSize bytes, and largest frame a compression stream
 * writes when it is given all srcSize bytes with no flush in between (each QUOR_flushStream()
 * that emits a block adds up to 6 bytes, at the LZMA2 levels also up to 6 for every 32 KiB of
 * the block or part of it, the first one up to 5 more when the frame would otherwise have been
 * a single block, and ending right after a flush a 3-byte end mark). It is never above zlib's
 * compressBound(srcSize), so
 * buffers sized for zlib always hold a frame: srcSize + srcSize/4096 + srcSize/16384 +
 * srcSize/2^25 + 13. The bound holds for frames written with parameters from QUOR_getParams()
 * for a size estimate no smaller than the data (or unknown). */
QUOR_API size_t QUOR_compressBound(size_t srcSize) QUOR_NOEXCEPT;
/* Compresses src into one frame at a level (clamped), recording the content size and a
 * checksum. Returns the frame size, or an error (QUOR_error_dst_too_small when dstCapacity is
 * below what this data needs; QUOR_compressBound(srcSize) always suffices). */
QUOR_API size_t QUOR_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                              int compressionLevel) QUOR_NOEXCEPT;
/* Decodes every frame in src (frames back to back are concatenated into dst); returns the total
 * content size or an error. Fails when src is empty, when the last frame is truncated, when
 * bytes after a frame are not another frame, when a frame needs a dictionary, and when it needs
 * more memory than QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT (QUOR_error_memory_limit). */
QUOR_API size_t QUOR_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) QUOR_NOEXCEPT;
/* Nonzero when src begins with a QUOR frame (the magic number; needs 4 bytes). */
QUOR_API unsigned QUOR_isFrame(const void* src, size_t srcSize) QUOR_NOEXCEPT;
/* Content size recorded in the frame header at src, QUOR_CONTENTSIZE_UNKNOWN when the header
 * does not record it, QUOR_CONTENTSIZE_ERROR when src does not begin with a complete, valid
 * header (QUOR_FRAMEHEADERSIZE_MAX bytes always suffice). */
QUOR_API unsigned long long QUOR_getFrameContentSize(const void* src, size_t srcSize) QUOR_NOEXCEPT;
/* Identity of the dictionary the frame at src was compressed with; 0 when it records none or
 * src does not begin with a valid header. */
QUOR_API unsigned QUOR_getDictIDFromFrame(const void* src, size_t srcSize) QUOR_NOEXCEPT;
/* Identity a frame records for this dictionary (derived from all of its bytes; never 0). */
QUOR_API unsigned QUOR_getDictIDFromDict(const void* dict, size_t dictSize) QUOR_NOEXCEPT;

/* ---- frame walk --------------------------------------------------------------------------- */
/* Where a frame ends and what it holds, from its frame and block headers alone: no block is
 * decoded and the content checksum is not read, so a frame the walk passes can still fail to
 * decode (damaged payloads, a wrong checksum, a deflate block that goes on with a stream its
 * predecessor ended). Every header is checked as a decoder checks it, and so is the sum of the
 * blocks' content sizes against the one the header records. */
typedef struct {
    unsigned long long compressedSize;      /* bytes of the frame passed: once complete, the
                                               whole frame's, header to checksum */
    unsigned long long contentSize;         /* content of the blocks passed: once complete, the
                                               frame's */
    unsigned long long recordedContentSize; /* what the header records; QUOR_CONTENTSIZE_UNKNOWN
                                               when it records none */
    unsigned long long blockCount;          /* blocks passed; a single-block frame has 1, and the
                                               empty block that ends a frame after a full block or
                                               a flush counts */
    unsigned long long freshStartCount;     /* blocks passed that are marked as fresh starts */
    unsigned headerSize;                    /* bytes of the frame header; 0 until it is read */
    unsigned method;                        /* QUOR_METHOD_* */
    unsigned singleBlock;                   /* 1: one block and no block headers */
    unsigned checksumFlag;                  /* 1: the frame ends with a content checksum */
    unsigned marksFreshStarts;              /* 1: the header lets blocks mark fresh starts */
    unsigned blockSize;                     /* the most content one block holds: the header's
                                               block size, or a single block's content size */
    unsigned lzma2DictSize;                 /* LZMA2 frames: the dictionary size the decoder
                                               needs, bytes; 0 for other methods */
    unsigned dictID;                        /* the dictionary the frame records; 0 for none */
    unsigned complete;                      /* 1 once the whole frame has been passed */
} QUOR_frameInfo;

/* The frame at the start of src[0..srcSize), which must hold all of it (bytes after it are left
 * alone): fills *info (which may be null) and returns the frame's compressed size, or an error:
 * QUOR_error_not_a_frame, _format_version, _unsupported_frame or _header_checksum for its
 * header, QUOR_error_corrupt_block for a block header (or a single block's compressed size),
 * QUOR_error_content_size when the blocks hold another content size than the header records,
 * QUOR_error_truncated when src ends inside the frame, QUOR_error_parameter_invalid for a null
 * src with a size. Nothing outside src is read. */
QUOR_API size_t QUOR_getFrameInfo(const void* src, size_t srcSize, QUOR_frameInfo* info) QUOR_NOEXCEPT;

/* The same walk one header at a time, for a caller that reads a frame in pieces and passes over
 * its payloads unread. Begin with *info all zero, and leave it alone between calls. Each call is
 * given the bytes at info->compressedSize from the frame's start: QUOR_FRAMEHEADERSIZE_MAX of
 * them, or all that are left of the input when fewer. It reads the next header there (the frame
 * header, then each block's), adds what it finds to *info, and returns how many bytes the caller
 * moves on by: the header read and the payload after it, which need not be in src, and after
 * the last block the content checksum. Once info->complete is 1, *info is what
 * QUOR_getFrameInfo() gives, and later calls return 0. Errors are QUOR_getFrameInfo()'s, found
 * at the header that has them (the content size at the block that goes past the recorded size,
 * or at the last block); QUOR_error_truncated when src holds too few bytes for the next header.
 * After an error *info tells how far the walk came. */
QUOR_API size_t QUOR_walkFrame(QUOR_frameInfo* info, const void* src, size_t srcSize) QUOR_NOEXCEPT;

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
/* Engines that code blocks (QUOR_parameters.engine). */
#define QUOR_ENGINE_NONE 0       /* stored frames */
#define QUOR_ENGINE_LZ4 1        /* engineLevel: LZ4 acceleration, 1 or more */
#define QUOR_ENGINE_ISAL 2       /* engineLevel: ISA-L deflate level 0..3 */
#define QUOR_ENGINE_LIBDEFLATE 3 /* engineLevel: libdeflate level 1..12 */
#define QUOR_ENGINE_LZMA 4       /* engineLevel: liblzma preset 0..9 */

/* What QUOR_getParams() chose for a level, a size estimate and a dictionary size. Pass it to
 * QUOR_initCStream_advanced() as it is; its fields may change between versions of the library. */
typedef struct {
    int compressionLevel;  /* after clamping */
    unsigned method;       /* QUOR_METHOD_*: the coding method the frame records */
    unsigned engine;       /* QUOR_ENGINE_*: the library that codes the blocks */
    int engineLevel;       /* the engine's own setting for this level */
    unsigned blockLog;     /* log2 of the block size (what a decoder must buffer): 10..20 */
    unsigned checksumFlag; /* 1: the frame ends with a content checksum (the default) */
    unsigned dictLog;      /* LZMA2: log2 of its dictionary size, 12..26; 0 for other methods */
} QUOR_parameters;

/* Parameters for a level; estimatedSrcSize (QUOR_CONTENTSIZE_UNKNOWN or 0 when not known)
 * shrinks the block size and the LZMA2 dictionary (to hold the input and the dictionary given),
 * and with them the memory of both sides, for small inputs. */
QUOR_API QUOR_parameters QUOR_getParams(int compressionLevel, unsigned long long estimatedSrcSize,
                                        size_t dictSize) QUOR_NOEXCEPT;

/* ---- streaming compression ----------------------------------------------------------------- */
/* A compression stream writes one frame at a time: begin it with an init or a reset, give it
 * input with QUOR_compressStream(), and end it with QUOR_endStream() until that returns 0.
 * The stream object, its buffers and its engine state are allocated through its QUOR_customMem
 * (buffers at init, sized by the parameters and the pledged size, and kept for later frames
 * when large enough). Any error ends the frame: every later call but init, reset and free
 * returns QUOR_error_stage_wrong. */
typedef struct QUOR_CStream_s QUOR_CStream;

/* A stream using malloc/free; null when memory runs out. */
QUOR_API QUOR_CStream* QUOR_createCStream(void) QUOR_NOEXCEPT;
/* A stream whose every allocation goes through customMem (all zero: malloc/free); null on
 * failure (nothing is left allocated). */
QUOR_API QUOR_CStream* QUOR_createCStream_advanced(QUOR_customMem customMem) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_freeCStream(QUOR_CStream* zcs) QUOR_NOEXCEPT; /* null accepted; returns 0 */

/* Begins a frame at a level, no dictionary, size not declared. Returns 0 or an error. */
QUOR_API size_t QUOR_initCStream(QUOR_CStream* zcs, int compressionLevel) QUOR_NOEXCEPT;
/* Begins a frame with these parameters and dictionary (null, 0: none). The dictionary is
 * copied (its last 64 KiB serve as history, as the preset dictionary at LZMA2 levels; its
 * identity, from all its bytes, goes into the header). pledgedSrcSize is recorded in the header unless it is QUOR_CONTENTSIZE_UNKNOWN; data
 * of another size then fails (QUOR_error_pledged_exceeded at QUOR_compressStream(),
 * QUOR_error_pledged_short at QUOR_endStream()) rather than write a false header. Returns 0 or
 * an error (QUOR_error_parameter_invalid for parameters QUOR_getParams() does not produce). */
QUOR_API size_t QUOR_initCStream_advanced(QUOR_CStream* zcs, const void* dict, size_t dictSize,
                                          QUOR_parameters params,
                                          unsigned long long pledgedSrcSize) QUOR_NOEXCEPT;
/* Begins a new frame with the parameters and dictionary of the last initialisation;
 * pledgedSrcSize 0 also means not declared. Returns 0 or an error. */
QUOR_API size_t QUOR_resetCStream(QUOR_CStream* zcs, unsigned long long pledgedSrcSize) QUOR_NOEXCEPT;
/* Takes input and writes output. Input is gathered into blocks; a full block is compressed
 * when more input arrives, and its output is written as room allows. A call that leaves output
 * room and produces nothing has taken all its input. Returns a hint for the next input size
 * (the room left in the current block), or an error. */
QUOR_API size_t QUOR_compressStream(QUOR_CStream* zcs, QUOR_outBuffer* output, QUOR_inBuffer* input) QUOR_NOEXCEPT;
/* Makes every byte given so far decodable: the buffered input becomes a block. History is
 * kept, so data after a flush still refers to data before it. Returns the bytes still waiting
 * to be written (0: all flushed; call again with more room otherwise), or an error. */
QUOR_API size_t QUOR_flushStream(QUOR_CStream* zcs, QUOR_outBuffer* output) QUOR_NOEXCEPT;
/* QUOR_flushStream(), and then a fresh start: the blocks after this point refer to nothing
 * before it (neither content nor dictionary), so a decoder may begin there; a frame that marks
 * fresh starts marks it. LZMA2 frames, one LZMA2 stream each, only flush. Returns as
 * QUOR_flushStream() does; call it again until it returns 0, which is when the fresh start is
 * set (more input before then continues the flush as QUOR_flushStream's). */
QUOR_API size_t QUOR_fullFlushStream(QUOR_CStream* zcs, QUOR_outBuffer* output) QUOR_NOEXCEPT;
/* Bytes of coded output the stream holds ready to be written (those a call ran out of room
 * for); content given and not yet coded is not counted. 0 for null. */
QUOR_API size_t QUOR_getCStreamPending(const QUOR_CStream* zcs) QUOR_NOEXCEPT;
/* The recent content of the frame under way (or just finished): the last min(maxSize, 32 KiB)
 * bytes it has taken, buffered input included, after its dictionary, and none from before
 * the last QUOR_fullFlushStream(). Copied to dst unless dst is null; returns their count
 * (0 for null or a stream that failed). */
QUOR_API size_t QUOR_getCStreamHistory(const QUOR_CStream* zcs, void* dst, size_t maxSize) QUOR_NOEXCEPT;
/* Makes `copy`, a stream just created (QUOR_createCStream_advanced(), with the allocator it is
 * to use; never initialised), a copy of zcs as it is: from here on, given the same calls, the
 * two write the same bytes. Both change how they go on, alike: engine state cannot be copied,
 * so each begins its engine again from the history it holds (an LZ4 stream reloads it, an ISA-L
 * deflate stream ends and the next block begins one with the history as preset dictionary, an
 * LZMA2 frame begins a new encoder at its next block with the last 256 KiB of content as preset
 * dictionary, which the frame's one LZMA2 stream allows). With workers, the blocks they hold are
 * waited for and kept as coded output to write, and the copy gets workers of its own. Returns 0,
 * QUOR_error_memory_allocation (free `copy`; zcs goes on as it would have),
 * QUOR_error_stage_wrong for a stream whose frame failed or whose input stays in place, or
 * QUOR_error_parameter_invalid for a `copy` that is not a fresh stream. */
QUOR_API size_t QUOR_copyCStream(QUOR_CStream* copy, QUOR_CStream* zcs) QUOR_NOEXCEPT;
/* Ends the frame: the last block, then the checksum. Returns 0 exactly when the frame is
 * completely written, else the bytes still to write (call again with more room; any room,
 * one byte included, makes progress), or an error. */
QUOR_API size_t QUOR_endStream(QUOR_CStream* zcs, QUOR_outBuffer* output) QUOR_NOEXCEPT;

/* Recommended buffer sizes for streaming compression at the default level: input of one block,
 * and output that holds a compressed block with its headers. */
QUOR_API size_t QUOR_CStreamInSize(void) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_CStreamOutSize(void) QUOR_NOEXCEPT;

/* ---- workers ------------------------------------------------------------------------------ */
/* Compression can code the blocks of a frame on worker threads that the library starts (POSIX
 * threads: their state is allocated through the stream's QUOR_customMem, on the caller's
 * thread; their stacks come from the system). With nbWorkers >= 1 a frame's bytes depend on
 * the content, the parameters and the flushes, never on the number of workers or on timing:
 * each block is coded from the content before it alone (a deflate block is a whole deflate
 * stream), and the frame marks the blocks where a decoder may begin afresh, about every MiB of
 * content, so that a decoder can split it (docs/frame-format.md, "Fresh starts"). At the LZ4
 * and ISA-L levels (QUOR_getParams(): engine 1 or 2) that frame differs from the one written
 * with none. At the libdeflate levels (engine 3) every block that needs no history begins
 * afresh, and frames mark that with no workers too: they are the same for every count, 0
 * included. Decoders before this version reject marked frames at their header
 * (QUOR_error_unsupported_frame).
 * Workers code the LZ4 and deflate levels (QUOR_getParams(): method 1 or 2) of frames of more
 * than one block; the other levels, and content that fits one block, are coded on the caller's
 * thread as with none. A stream with workers is still used from one thread at a time; its
 * calls wait for the workers when a flush, the end of a frame or a full set of blocks needs
 * them. Workers block every signal. A child process made by fork() has none of its parent's
 * workers: it must leave alone (not even free) a stream that had them at the fork. */
#define QUOR_WORKERS_MAX 256

/* Changes the level of a stream. Before the frame under way has taken input, the frame begins
 * again at this level (dictionary and pledge kept); once a frame is finished, later resets take
 * this level. In between, call it only between blocks (after QUOR_flushStream() returned 0, with
 * no input given since): the frame's blocks from here on are coded at this level as far as the
 * frame's method allows (a level of another method means the nearest level of the frame's
 * method; LZMA2 frames keep their level), and later resets keep that. Returns 0, or
 * QUOR_error_stage_wrong when a block is buffered or pending (nothing changes then). */
QUOR_API size_t QUOR_setCStreamLevel(QUOR_CStream* zcs, int compressionLevel) QUOR_NOEXCEPT;

/* Workers for the frames begun by later inits and resets (the frame under way keeps what it
 * began with); 0, the default, codes every block on the caller's thread. The threads start at
 * the next init or reset and last until the stream is freed, a frame begins with another count,
 * or an error ends a frame. Memory: each worker's engine state, and 2 * nbWorkers + 2 slots of
 * a block, its history and a compressed block (with 8 workers at 1 MiB blocks, about 37 MiB).
 * Returns 0, or QUOR_error_parameter_invalid above QUOR_WORKERS_MAX. */
QUOR_API size_t QUOR_setNbWorkers(QUOR_CStream* zcs, unsigned nbWorkers) QUOR_NOEXCEPT;
/* QUOR_compress() with workers, allocating through customMem (all zero: malloc/free). With
 * nbWorkers 0 the frame is QUOR_compress()'s; with more it is the frame a stream with workers
 * writes for the same level, the size pledged and the whole input given at once. The workers
 * start for the call and are joined before it returns; they read the blocks where they lie in
 * src (no copy), and the memory is that of a stream without the slots' blocks and history. */
QUOR_API size_t QUOR_compress_advanced(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                       int compressionLevel, unsigned nbWorkers,
                                       QUOR_customMem customMem) QUOR_NOEXCEPT;
/* QUOR_decompress() with workers, allocating through customMem (all zero: malloc/free): a frame
 * that marks fresh starts is cut there, and the caller's thread and up to nbWorkers threads
 * besides it (as many as the pieces need, started for the call and joined before it returns)
 * decode its pieces at once, up to 16384 pieces at a time (704 KiB of records beside each
 * thread's decoder state, whatever the frame holds; a frame of more pieces is decoded in
 * batches). Other frames, and nbWorkers 0 or 1, decode on the caller's thread, as in a
 * decompression stream (QUOR_setDStreamNbWorkers). The answers are QUOR_decompress()'s,
 * whatever nbWorkers: every decoder reads a frame that marks fresh starts with its history
 * beginning at the last mark, so a damaged frame whose blocks refer to content before a mark
 * fails with QUOR_error_corrupt_block, split or not. */
QUOR_API size_t QUOR_decompress_advanced(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                         unsigned nbWorkers, QUOR_customMem customMem) QUOR_NOEXCEPT;

/* ---- streaming decompression --------------------------------------------------------------- */
/* A decompression stream reads one frame at a time: begin it with an init or a reset, then
 * call QUOR_decompressStream() until it returns 0. Input and output may come in windows of any
 * size, one byte included. Buffers are allocated when a frame header has been read, through the
 * stream's QUOR_customMem, and never beyond the memory limit. */
typedef struct QUOR_DStream_s QUOR_DStream;

/* Default limit on the memory one frame may ask the decoder for: 72 MiB. Every frame this
 * version writes needs at most about 66.1 MiB (level 19: LZMA2's 64 MiB dictionary, 1 MiB
 * blocks); frames of levels up to 9 need at most about 2.2 MiB. */
#define QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT ((size_t)72 << 20)

QUOR_API QUOR_DStream* QUOR_createDStream(void) QUOR_NOEXCEPT;
QUOR_API QUOR_DStream* QUOR_createDStream_advanced(QUOR_customMem customMem) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_freeDStream(QUOR_DStream* zds) QUOR_NOEXCEPT; /* null accepted; returns 0 */

/* Begins a new frame with no dictionary (a dictionary loaded before is dropped). Returns 0. */
QUOR_API size_t QUOR_initDStream(QUOR_DStream* zds) QUOR_NOEXCEPT;
/* Begins a new frame with this dictionary (copied; its last 64 KiB serve as history, or as the
 * LZMA2 preset dictionary, its identity comes from all its bytes); later resets keep it. Decoding fails before any output
 * when the dictionary does not match: a frame that records a dictionary while none is loaded
 * stops with QUOR_error_dictionary_missing at the first attempt to take its seventh byte (the
 * first six are always taken, so a caller can begin the frame again with a dictionary and feed
 * those six again, or go on with it through QUOR_resumeDStream_usingDict()); a frame that
 * records another dictionary stops with QUOR_error_dictionary_wrong once its header has been
 * read. A frame that records none decodes with or without one. A frame
 * compressed with a dictionary records none when it does not depend on it: a frame stored whole
 * in one block (small incompressible input), and every level-0 frame. Returns 0 or an error. */
QUOR_API size_t QUOR_initDStream_usingDict(QUOR_DStream* zds, const void* dict, size_t dictSize) QUOR_NOEXCEPT;
/* The dictionary of a frame that stopped for want of it: a frame that records a dictionary the
 * stream does not hold (QUOR_error_dictionary_missing, or QUOR_error_dictionary_wrong for
 * another one) is not ended but waits, and QUOR_decompressStream() repeats that error, taking
 * nothing. Given its dictionary (copied; kept for later resets, as QUOR_initDStream_usingDict()
 * keeps it), the frame goes on where it stopped: the bytes the calls reported taken are not fed
 * again, and the next call takes the bytes after them. When the frame's dictionary id is known
 * (its header was read, or was whole in the input of the call that stopped), a dictionary with
 * another id, or none (dictSize 0), is refused with QUOR_error_dictionary_wrong and the frame
 * waits still; otherwise a wrong one shows once the header is read, and the frame waits again.
 * An init or a reset drops the waiting frame instead (the way to feed it again from its first
 * byte). Returns 0, QUOR_error_stage_wrong when no frame waits for a dictionary, or an error. */
QUOR_API size_t QUOR_resumeDStream_usingDict(QUOR_DStream* zds, const void* dict, size_t dictSize) QUOR_NOEXCEPT;
/* Begins a new frame with the dictionary last loaded (if any). Returns 0 or an error. */
QUOR_API size_t QUOR_resetDStream(QUOR_DStream* zds) QUOR_NOEXCEPT;
/* Decodes. Returns 0 exactly when the frame is decoded, checked and every byte delivered; it
 * stops at the frame's last byte, so bytes after it stay untaken (and later calls return 0 and
 * take nothing until the next init or reset). Given only a frame's first six bytes, even with
 * no output room, it takes all six. While decoded bytes wait to be delivered, or content it has
 * taken is still being decoded by workers (QUOR_setDStreamNbWorkers), it never reports all of
 * its input taken: it leaves at least one byte untaken (in order, the frame's last bytes, its
 * end mark and checksum, are not even read before then; otherwise it holds back the last byte
 * it took, and takes it without reading it again once the output is out, or, with workers, once
 * the caller brings more input after it). So a caller that stops once its input is used up has
 * every byte; it must pass the untaken bytes again. Otherwise returns a hint of input still
 * wanted (nonzero), or an error; an error ends the frame, but for a dictionary's, after which
 * the frame waits for its dictionary (QUOR_resumeDStream_usingDict()). */
QUOR_API size_t QUOR_decompressStream(QUOR_DStream* zds, QUOR_outBuffer* output, QUOR_inBuffer* input) QUOR_NOEXCEPT;
/* Where decoding may begin again in data that is damaged or joined in the middle of a frame:
 * the offset of the first frame start in src[0..srcSize), the magic number followed by a frame
 * header valid as far as src holds it (its header checksum once whole), or of the magic's first
 * bytes when src ends in them; srcSize when there is none. (Fresh starts inside frames are
 * not found this way: a block header carries no mark that tells it from payload bytes.) */
QUOR_API size_t QUOR_findFrameStart(const void* src, size_t srcSize) QUOR_NOEXCEPT;

/* Stops at block boundaries, for callers that index a stream by its blocks. With
 * QUOR_BLOCKSTOPS_ENDS, QUOR_decompressStream() returns (a nonzero hint) when it reaches the
 * point between blocks: after the frame header, and after each block but the last once all its
 * content is delivered; with QUOR_BLOCKSTOPS_HEADERS also right after each block's header (a
 * single-block frame's, its compressed size, included), before any of its content. A call that
 * begins at such a point goes on from it. A frame whose blocks workers decode
 * (QUOR_setDStreamNbWorkers()) does not stop. Applies to the calls from now on; 0, the
 * default, stops nowhere. Returns 0, or QUOR_error_parameter_invalid. */
#define QUOR_BLOCKSTOPS_ENDS 1
#define QUOR_BLOCKSTOPS_HEADERS 2
QUOR_API size_t QUOR_setDStreamBlockStops(QUOR_DStream* zds, unsigned stops) QUOR_NOEXCEPT;
/* Where the last QUOR_decompressStream() call left the stream: QUOR_BLOCKSTATE_LAST while the
 * block being decoded (or the one just ended) is the frame's last; QUOR_BLOCKSTATE_BOUNDARY
 * when it stopped between blocks, QUOR_BLOCKSTATE_HEADER when it stopped after a block's header.
 * 0 for null. */
#define QUOR_BLOCKSTATE_LAST 1u
#define QUOR_BLOCKSTATE_BOUNDARY 2u
#define QUOR_BLOCKSTATE_HEADER 4u
QUOR_API unsigned QUOR_getDStreamBlockState(const QUOR_DStream* zds) QUOR_NOEXCEPT;

/* The recent content of the frame under way (or just decoded): the last min(maxSize, 32 KiB)
 * bytes delivered, after the frame's dictionary; bytes decoded and not yet delivered are not
 * counted, nor (as in zlib's window) those of the call that ended the frame. Copied to dst unless dst is null; returns their count (0 for null). */
QUOR_API size_t QUOR_getDStreamHistory(const QUOR_DStream* zds, void* dst, size_t maxSize) QUOR_NOEXCEPT;
/* Makes `copy`, a stream just created (QUOR_createDStream_advanced(), with the allocator it is
 * to use; never initialised), a copy of zds: both then decode the same input alike (the frame
 * under way, its buffered input, history, undelivered output, checksum and engine state; later
 * frames with the same dictionary and settings). Returns 0, QUOR_error_memory_allocation (free
 * `copy`), QUOR_error_parameter_invalid for a `copy` that is not a fresh stream, or
 * QUOR_error_stage_wrong where no copy can be made, zds left as it is: an LZMA2 frame whose
 * first block has begun to decode (liblzma's decoder state cannot be copied), a frame whose
 * blocks workers are decoding, a stream whose frame failed. */
QUOR_API size_t QUOR_copyDStream(QUOR_DStream* copy, const QUOR_DStream* zds) QUOR_NOEXCEPT;
/* Limits the memory a frame may ask the decoder for (buffers and engine state, bytes); a frame
 * asking for more fails with QUOR_error_memory_limit before anything is allocated. 0 restores
 * the default, QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT. Returns 0. */
QUOR_API size_t QUOR_setDStreamMemoryLimit(QUOR_DStream* zds, size_t maxBytes) QUOR_NOEXCEPT;

/* Workers for the frames begun by later inits and resets (the frame under way keeps how it
 * began): threads besides the caller's; 0 or 1, the default 0, decodes every frame on the
 * caller's thread. With nbWorkers >= 2
 * a frame that marks fresh starts (docs/frame-format.md), of several LZ4 or deflate blocks and
 * recording no dictionary, is cut at its marks into pieces: the calls gather each piece's
 * compressed bytes into a slot, nbWorkers threads decode the pieces at once, and the calls
 * deliver their content in order, in output windows of any size. The answers are those of
 * decoding in order: the first error in content order is the one reported, and nothing of a
 * piece is delivered before the whole piece has arrived (up to the next fresh start's block
 * header) and decoded, so a damaged or truncated frame may deliver less than in order, never
 * more. While pieces it took are not all delivered, a call that has taken all its input holds
 * its last byte back. In the middle of a frame such a call returns at once, with room left if
 * nothing more is decoded yet: the caller brings that byte again with the rest of the frame
 * meanwhile (a call that would take and give nothing waits for a piece first). A call that
 * brings no input but the byte held back (the caller has no more for now) delivers what is
 * decoded, waiting for a piece when nothing is; one given no input at all, or that has taken
 * the frame's last byte, waits for the workers while the output has room. So a caller that
 * stops once its input is used up has every byte a frame delivers, and is told of damage in the
 * whole pieces before a cut. A piece longer than a slot holds (which no writer of this version makes)
 * is decoded whole, and the rest of its frame in order. Other frames decode in order, as with
 * no workers.
 * The threads start with the first frame that uses them and last until the stream is freed or
 * a frame begins with another count; a thread with nothing to do polls for 0.2 ms before it
 * sleeps (waking a sleeping thread costs more than that wait); they block every signal, and a
 * child made by fork() must leave alone (not even free) a stream that had them at the fork.
 * Memory, all allocated through the stream's QUOR_customMem on the caller's thread (workers
 * never call the allocator), counted against the stream's memory limit (a frame whose slots do
 * not fit it, or none of whose threads start, decodes in order): each worker's decoder state and
 * a buffer of a piece's content, and 2 * nbWorkers + 2 slots of a piece's compressed bytes and
 * content, each of up to 1 MiB + two blocks, or of the content size when the frame records a
 * smaller one (64 KiB at least). They are allocated whole, as one block, when such a frame
 * begins, with as many slots as the limit leaves room for, and kept for the stream's next frames
 * of the same sizes: with the default limit and 8 workers about 70 MiB for a level-6 frame of
 * unknown size, or any header of 1 MiB blocks (a hostile one too), and about 14 MiB for a
 * 300 KB level-6 frame that records its size. Only the bytes the pieces reach are ever written,
 * so with an allocator that maps large blocks (malloc does) the rest is never committed: a
 * level-6 file costs about 10 MiB of resident memory with 8 workers, a 1 KB hostile frame under
 * 1 MiB. Returns 0, or
 * QUOR_error_parameter_invalid above QUOR_WORKERS_MAX. */
QUOR_API size_t QUOR_setDStreamNbWorkers(QUOR_DStream* zds, unsigned nbWorkers) QUOR_NOEXCEPT;

/* Kept output windows (0 or 1, the default 0): with 1 the caller promises to leave each output
 * window alone until the stream has filled it. Every later call brings the rest of the same window
 * (its dst + pos and dst + size where the last call left them, whether the caller keeps dst and
 * pos or advances dst), and nothing reads or writes dst[pos, size) meanwhile. The promise for a
 * window ends once it is full, once a call returns 0 or an error, after a call given no input
 * (which delivers every piece bound for the window first, or fills it) or one that leaves none
 * of its input untaken (no piece is bound for the window then), and at a reset, an init or
 * QUOR_freeDStream(). Workers then write each piece that falls wholly inside the window straight
 * into its place, ahead of delivery, where otherwise they write it into the stream's slots and the
 * caller's thread copies the content out. A call that brings another window while pieces are bound
 * for the last one fails with QUOR_error_output_moved; it has waited for them first. Bytes of the
 * window past the ones delivered may be written. Takes effect at the next call. Returns 0, or
 * QUOR_error_parameter_invalid for other values. */
QUOR_API size_t QUOR_setDStreamStableOutput(QUOR_DStream* zds, unsigned stable) QUOR_NOEXCEPT;

/* Recommended buffer sizes for streaming decompression of default-level frames: input of a
 * block with its header, output of one block (then blocks are decoded straight into it). */
QUOR_API size_t QUOR_DStreamInSize(void) QUOR_NOEXCEPT;
QUOR_API size_t QUOR_DStreamOutSize(void) QUOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUOR_H */
