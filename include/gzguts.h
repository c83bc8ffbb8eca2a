/*
 * gzguts.h -- the gzip-file handle of libklex and what its units share.
 *
 * A z_gzFile points at a gz_state. The record begins with zlib.h's struct gzFile_s (have,
 * next, pos), so the gzgetc macro of programs compiled against zlib.h takes bytes straight
 * from the read buffer. Everything declared here except z_gz_error is internal to libklex.
 */
#ifndef GZGUTS_H
#define GZGUTS_H

#include <gzcompatibility.h>
#include <klex.h>

#include <sys/types.h>

/* gz_state.mode: the direction of the handle. The odd values make a stray pointer unlikely to
 * pass for a handle. */
#define GZ_MODE_NONE 0
#define GZ_MODE_APPEND 1 /* only while opening; becomes GZ_MODE_WRITE */
#define GZ_MODE_READ 7247
#define GZ_MODE_WRITE 31153

/* gz_state.how: the reader's next step. */
#define GZ_HOW_LOOK 0       /* look for a member header */
#define GZ_HOW_COPY 1       /* plain file: copy it unchanged */
#define GZ_HOW_DECOMPRESS 2 /* a member is being decompressed */

/* gz_state.member: what wraps the compressed data being decoded. */
#define GZ_MEMBER_FRAME 0 /* a bare QUOR frame, which checks its own content */
#define GZ_MEMBER_GZIP 1  /* a gzip member: its trailer's crc32 and length are checked here */

/* Buffer size of a new handle; z_gzbuffer changes it before the first transfer. */
#define GZ_DEFAULT_BUFFER 8192u

/* The reader's buffers are never smaller: a QUOR frame is told by its whole 4-byte magic, which
 * must fit in the input buffer. */
#define GZ_MIN_READ_BUFFER 4u

/* Window bits asking for gzip wrapping: 15 plus 16 (the writer's stream). */
#define GZ_WINDOW_BITS 31
/* Window bits of raw deflate: the reader takes gzip headers and trailers itself and gives the
 * decoder only the member's body, a raw deflate stream or a QUOR frame. */
#define GZ_RAW_WINDOW_BITS (-15)

/* The text of every Z_MEM_ERROR; z_gzerror supplies it, no copy is stored on the handle. */
#define GZ_OUT_OF_MEMORY "out of memory"

/* The most one read or write call of the descriptor is asked to move. */
#define GZ_MAX_IO (1u << 30)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gz_state {
    struct gzFile_s x;    /* public head: have, next, pos (read by zlib.h's gzgetc macro) */
    int mode;             /* GZ_MODE_* */
    int fd;               /* the file, closed with the handle */
    char* path;           /* heap copy of the path, or "<fd:N>": the prefix of messages */
    unsigned size;        /* buffer size in use; 0 while the buffers and strm do not exist */
    unsigned want;        /* buffer size asked for */
    unsigned char* in;    /* read: size bytes of file data; write: 2 * size of caller data */
    unsigned char* out;   /* read: 2 * size of uncompressed data; write: size of compressed;
                             both released with free (the reader's are 64-byte aligned) */
    int direct;           /* read: plain file (or nothing seen yet); write: mode held T */
    int how;              /* read: GZ_HOW_* */
    off_t start;          /* read: descriptor offset at open, where z_gzrewind returns */
    int eof;              /* read: the descriptor gave no more bytes, or trailing data seen */
    int past;             /* read: a request asked for more than the data held */
    int level;            /* write: compression level */
    int strategy;         /* write: compression strategy */
    off_t skip;           /* length of a pending forward seek */
    int seek;             /* a forward seek of skip bytes is pending */
    int err;              /* last error, a zlib status code */
    char* msg;            /* "path: text" of the last error, or null */
    z_stream strm;        /* inflate stream (read) or deflate stream (write) */
    int frames;           /* write: the stream writes QUOR frames (it was set up on that side) */
    int member;           /* read: GZ_MEMBER_* of the member being decoded */
    uLong check;          /* read: crc32 of the gzip member's data decoded so far */
    uLong length;         /* read: the count of those bytes, modulo 2^32 */
    int trailing;         /* read: data that is not a member was found after the last member
                             and ignored (KLEX_gzTrailingData) */
    unsigned workers;     /* libquor workers of a QUOR-side stream, both ways (KLEX_gzSetNbWorkers) */
} gz_state;

typedef union {
    gz_state* state;
    gzFile file;
} gz_statep;

/* Records err on the handle with the message "path: msg" (no message when msg is null or err
 * is Z_MEM_ERROR). Any err but Z_OK and Z_BUF_ERROR drops the buffered uncompressed data. */
KLEX_API void z_gz_error(gz_statep state, int err, const char* msg);

#ifdef __cplusplus
}

/* The record behind a handle, or null for a bad handle (null, or neither direction). */
inline gz_state* gz_handle(gzFile file) noexcept {
    gz_statep state;
    state.file = file;
    if (state.state == nullptr) return nullptr;
    if (state.state->mode != GZ_MODE_READ && state.state->mode != GZ_MODE_WRITE) return nullptr;
    return state.state;
}

/* The record behind a handle opened in the given direction, or null. */
inline gz_state* gz_handle(gzFile file, int mode) noexcept {
    gz_state* state = gz_handle(file);
    return state != nullptr && state->mode == mode ? state : nullptr;
}

/* Any error but Z_OK and Z_BUF_ERROR stops reading, seeking and rewinding until cleared. */
inline bool gz_blocked(const gz_state* state) noexcept {
    return state->err != Z_OK && state->err != Z_BUF_ERROR;
}

/* z_gz_error for callers that hold the record. */
inline void gz_set_error(gz_state* state, int err, const char* msg) noexcept {
    gz_statep handle;
    handle.state = state;
    z_gz_error(handle, err, msg);
}

/* Stores in *len the bytes of nitems items of size bytes. When the product does not fit in a
 * z_size_t, records Z_STREAM_ERROR and returns false. */
inline bool gz_item_bytes(gz_state* state, z_size_t size, z_size_t nitems, z_size_t* len) noexcept {
    *len = size * nitems;
    if (size != 0 && *len / size != nitems) {
        gz_set_error(state, Z_STREAM_ERROR, "request does not fit in a size_t");
        return false;
    }
    return true;
}

#endif /* __cplusplus */

#endif /* GZGUTS_H */
