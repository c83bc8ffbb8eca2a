// Writing a gzip-file handle: gathering caller data, compressing it through the library's own
// deflate (QUOR frames or gzip members, as the compression switch decides when the stream is
// set up) or passing it through unchanged in transparent mode, forward seeks as zeros,
// formatted output, flushing, parameters and closing.
#include "gz/gz_workers.h"

#include <gzguts.h>


#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A descriptor that keeps accepting nothing is given up on after this many tries in a row.
constexpr int kMaxIdleWrites = 16;

// Writes len bytes at `from` to the descriptor, at most GZ_MAX_IO per call, continuing short
// writes. `from` advances past every byte written, so after a failure it points at the first
// byte that did not reach the file. 0, or -1 after recording the error.
int gz_write_all(gz_state* state, unsigned char*& from, size_t len) {
    int idle = 0;
    while (len > 0) {
        const ssize_t wrote = write(state->fd, from, len < GZ_MAX_IO ? len : GZ_MAX_IO);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            gz_set_error(state, Z_ERRNO, std::strerror(errno));
            return -1;
        }
        if (wrote == 0) {
            if (++idle < kMaxIdleWrites) continue;
            gz_set_error(state, Z_ERRNO, "write made no progress");
            return -1;
        }
        idle = 0;
        from += wrote;
        len -= size_t(wrote);
    }
    return 0;
}

// Initialises the deflate stream at the handle's level and strategy, on the side the switch
// chooses now; the stream keeps that side (the stream functions follow the state it holds). 0, or -1 (nothing recorded).
int gz_start_stream(gz_state* state) {
    z_stream& strm = state->strm;
    strm.zalloc = nullptr;
    strm.zfree = nullptr;
    strm.opaque = nullptr;
    const int ret = deflateInit2_(&strm, state->level, Z_DEFLATED, GZ_WINDOW_BITS, 8, state->strategy,
                                  KLEX_ZLIB_INTERFACE_VERSION, KLEX_ZLIB_STREAM_SIZE);
    strm.next_in = nullptr;
    strm.avail_in = 0;
    if (ret != Z_OK) {
        strm.state = nullptr;
        return -1;
    }
    state->frames = KLEX_isQUORcompressionStream(&strm);
    if (state->frames && KLEX_setNbWorkers(&strm, state->workers) != Z_OK) {
        (void)deflateEnd(&state->strm);
        return -1;
    }
    return 0;
}

// Allocates the buffers and initialises the deflate stream, once per handle. 0, or -1 with
// Z_MEM_ERROR recorded and `size` left 0, so that a later call tries again.
int gz_init(gz_state* state) {
    z_stream& strm = state->strm;
    // zlib repeats its flush marker when a flush ends with the output full, so an output
    // buffer smaller than a marker would make every sync flush run forever: keep it larger.
    constexpr unsigned kMinWriteBuffer = 16;
    const unsigned size = state->want < kMinWriteBuffer ? kMinWriteBuffer : state->want;
    // Twice the size: room for one formatted text behind a full gathering area.
    state->in = static_cast<unsigned char*>(std::malloc(size_t(size) * 2));
    bool ready = state->in != nullptr;
    if (ready && !state->direct) {
        state->out = static_cast<unsigned char*>(std::malloc(size));
        ready = state->out != nullptr && gz_start_stream(state) == 0;
    }
    if (!ready) {
        std::free(state->out);
        std::free(state->in);
        state->out = nullptr;
        state->in = nullptr;
        gz_set_error(state, Z_MEM_ERROR, GZ_OUT_OF_MEMORY);
        return -1;
    }
    state->size = size;
    if (!state->direct) {
        strm.avail_out = state->size;
        strm.next_out = state->out;
        state->x.next = state->out;
    }
    return 0;
}

// Writes the compressed bytes not yet written: those from x.next up to strm.next_out.
int gz_write_out(gz_state* state) {
    return gz_write_all(state, state->x.next, size_t(state->strm.next_out - state->x.next));
}

// Records the failure that a deflate result means, if any. Z_BUF_ERROR (no progress possible)
// is not one: the run judges progress itself. True when compression must stop.
bool gz_deflate_failed(gz_state* state, int ret) {
    if (ret == Z_OK || ret == Z_STREAM_END || ret == Z_BUF_ERROR) return false;
    if (ret == Z_MEM_ERROR) gz_set_error(state, Z_MEM_ERROR, GZ_OUT_OF_MEMORY);
    else gz_set_error(state, Z_STREAM_ERROR, "internal error: deflate stream corrupt");
    return true;
}

// Whether the member or frame in progress holds anything: data taken or pending, or bytes
// already delivered. The counters restart with every reset.
bool gz_frame_begun(const gz_state* state) {
    const z_stream& strm = state->strm;
    return strm.avail_in > 0 || strm.total_in > 0 || strm.total_out > 0;
}

// A QUOR frame cannot be cut for a fresh start inside itself: a full flush ends it instead,
// which gives the reader the same place to start afresh, and the next data begins a new frame.
int gz_stream_flush(const gz_state* state, int flush) {
    return state->frames && flush == Z_FULL_FLUSH ? Z_FINISH : flush;
}

// Compresses the pending input with a zlib flush value and writes what is due: a full `out`
// at a time, everything when a flush asks for it. A finishing run goes on until the member or
// frame is complete. 0, or -1 after recording the error.
int gz_comp(gz_state* state, int flush) {
    z_stream& strm = state->strm;
    if (state->size == 0 && gz_init(state) == -1) return -1;

    if (state->direct) {
        unsigned char* from = strm.next_in;
        const int ret = gz_write_all(state, from, strm.avail_in);
        strm.avail_in -= unsigned(from - strm.next_in);
        strm.next_in = from;
        return ret;
    }

    if (state->frames && flush == Z_FULL_FLUSH && !gz_frame_begun(state)) return 0;  // no empty frames
    flush = gz_stream_flush(state, flush);
    for (;;) {
        if (strm.avail_out == 0) {
            if (gz_write_out(state) == -1) return -1;
            strm.avail_out = state->size;
            strm.next_out = state->out;
            state->x.next = state->out;
        }
        const unsigned in_before = strm.avail_in, out_before = strm.avail_out;
        const int ret = deflate(&state->strm, flush);
        if (gz_deflate_failed(state, ret)) return -1;
        if (flush != Z_FINISH) {
            if (strm.avail_out == out_before) break;  // stop after the first call that produced nothing
        } else if (ret == Z_STREAM_END) {
            break;
        } else if (strm.avail_in == in_before && strm.avail_out == out_before) {
            // Room on offer and the member or frame unfinished, yet nothing moved.
            gz_set_error(state, Z_STREAM_ERROR, "internal error: deflate stream corrupt");
            return -1;
        }
    }

    // A flush promises the file everything so far, whatever the last call returned.
    if (flush != Z_NO_FLUSH && gz_write_out(state) == -1) return -1;
    if (flush == Z_FINISH) (void)deflateReset(&state->strm);  // the next data begins a new member or frame
    return 0;
}

// Adds len zero bytes of uncompressed data (a forward seek). 0, or -1.
int gz_zero(gz_state* state, z_off64_t len) {
    z_stream& strm = state->strm;
    if (state->size == 0 && gz_init(state) == -1) return -1;
    if (strm.avail_in > 0 && gz_comp(state, Z_NO_FLUSH) == -1) return -1;
    // Compression leaves `in` as it is, so the zeros set once serve every later piece.
    std::memset(state->in, 0, len < state->size ? size_t(len) : state->size);
    while (len > 0) {
        const unsigned n = len < state->size ? unsigned(len) : state->size;
        strm.avail_in = n;
        strm.next_in = state->in;
        state->x.pos += n;
        if (gz_comp(state, Z_NO_FLUSH) == -1) return -1;
        len -= n;
    }
    return 0;
}

// Carries out a pending forward seek. The flag is cleared first, so that a failure does not
// leave the seek pending. 0, or -1.
int gz_pending_zeros(gz_state* state) {
    if (!state->seek) return 0;
    state->seek = 0;
    return gz_zero(state, state->skip);
}

// Accepts len bytes: short writes gather in `in`, long ones are compressed straight from the
// caller's memory. len, or 0 on failure (when part of the data may have been taken).
z_size_t gz_write(gz_state* state, voidpc buf, z_size_t len) {
    z_stream& strm = state->strm;
    if (len == 0) return 0;
    if (state->size == 0 && gz_init(state) == -1) return 0;
    if (gz_pending_zeros(state) == -1) return 0;

    const auto* from = static_cast<const unsigned char*>(buf);
    z_size_t left = len;
    if (len < state->size) {
        for (;;) {
            if (strm.avail_in == 0) strm.next_in = state->in;
            const unsigned have = unsigned(strm.next_in + strm.avail_in - state->in);
            const unsigned copy = state->size - have < left ? state->size - have : unsigned(left);
            std::memcpy(state->in + have, from, copy);
            strm.avail_in += copy;
            state->x.pos += copy;
            from += copy;
            left -= copy;
            if (left == 0) break;
            if (gz_comp(state, Z_NO_FLUSH) == -1) return 0;  // the gathering area is full
        }
        return len;
    }

    if (strm.avail_in > 0 && gz_comp(state, Z_NO_FLUSH) == -1) return 0;
    strm.next_in = const_cast<unsigned char*>(from);
    while (left > 0) {
        const unsigned n = left < UINT_MAX ? unsigned(left) : UINT_MAX;
        strm.avail_in = n;
        state->x.pos += n;
        if (gz_comp(state, Z_NO_FLUSH) == -1) {
            // Never keep pointing into the caller's memory: what was not taken is not counted.
            state->x.pos -= strm.avail_in;
            strm.avail_in = 0;
            return 0;
        }
        left -= n;
    }
    return len;
}

// The record of a write handle without an error, else null.
gz_state* gz_writer(gzFile file) {
    gz_state* state = gz_handle(file, GZ_MODE_WRITE);
    return state != nullptr && state->err == Z_OK ? state : nullptr;
}

}  // namespace

extern "C" {

int gzwrite(gzFile file, voidpc buf, unsigned len) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return 0;
    if (len > unsigned(INT_MAX)) {
        gz_set_error(state, Z_DATA_ERROR, "requested length does not fit in int");
        return 0;
    }
    return int(gz_write(state, buf, len));
}

z_size_t z_gzfwrite(voidpc buf, z_size_t size, z_size_t nitems, gzFile file) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return 0;
    z_size_t len;
    if (!gz_item_bytes(state, size, nitems, &len)) return 0;
    return len == 0 ? 0 : gz_write(state, buf, len) / size;
}

z_size_t gzfwrite_unprefixed(voidpc buf, z_size_t size, z_size_t nitems, gzFile file)
    __attribute__((alias("z_gzfwrite")));

int gzputc(gzFile file, int c) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return -1;
    if (gz_pending_zeros(state) == -1) return -1;
    z_stream& strm = state->strm;
    if (state->size != 0) {
        // Room in the gathering area: store the byte, compress nothing.
        if (strm.avail_in == 0) strm.next_in = state->in;
        const unsigned have = unsigned(strm.next_in + strm.avail_in - state->in);
        if (have < state->size) {
            state->in[have] = static_cast<unsigned char>(c);
            strm.avail_in++;
            state->x.pos++;
            return c & 0xff;
        }
    }
    const unsigned char byte = static_cast<unsigned char>(c);
    return gz_write(state, &byte, 1) == 1 ? c & 0xff : -1;
}

int gzputs(gzFile file, const char* s) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return -1;
    const size_t len = std::strlen(s);
    if (len > size_t(INT_MAX)) {  // the count written would not fit the result
        gz_set_error(state, Z_STREAM_ERROR, "string length does not fit in int");
        return -1;
    }
    const int ret = int(gz_write(state, s, len));
    return ret == 0 && len != 0 ? -1 : ret;
}

int gzvprintf(gzFile file, const char* format, va_list va) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return Z_STREAM_ERROR;
    if (state->size == 0 && gz_init(state) == -1) return state->err;
    if (gz_pending_zeros(state) == -1) return state->err;

    // The text is built in place right behind the pending input; `in` has `size` bytes of room
    // there. A text that does not fit, with its terminating zero, is dropped.
    z_stream& strm = state->strm;
    if (strm.avail_in == 0) strm.next_in = state->in;
    char* next = reinterpret_cast<char*>(strm.next_in + strm.avail_in);
    next[state->size - 1] = 0;
    const int len = std::vsnprintf(next, state->size, format, va);
    if (len == 0 || unsigned(len) >= state->size || next[state->size - 1] != 0) return 0;

    strm.avail_in += unsigned(len);
    state->x.pos += len;
    if (strm.avail_in >= state->size) {
        // Compress one full gathering area and move the rest of the text to the front.
        const unsigned left = strm.avail_in - state->size;
        strm.avail_in = state->size;
        if (gz_comp(state, Z_NO_FLUSH) == -1) return state->err;
        std::memcpy(state->in, state->in + state->size, left);
        strm.next_in = state->in;
        strm.avail_in = left;
    }
    return len;
}

int gzprintf(gzFile file, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int ret = gzvprintf(file, format, va);
    va_end(va);
    return ret;
}

int gzflush(gzFile file, int flush) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return Z_STREAM_ERROR;
    if (flush < 0 || flush > Z_FINISH) return Z_STREAM_ERROR;
    if (gz_pending_zeros(state) == -1) return state->err;
    (void)gz_comp(state, flush);  // a failure is in err
    return state->err;
}

// QUOR side: a frame is compressed at one level throughout, so new parameters end the frame
// that holds data and set the stream up anew for the next one. 0, or -1 after recording the
// error (the handle's parameters are then left as they were).
int gz_new_frame_parameters(gz_state* state, int level, int strategy) {
    if (gz_frame_begun(state) && gz_comp(state, Z_FINISH) == -1) return -1;
    (void)deflateEnd(&state->strm);
    const int old_level = state->level, old_strategy = state->strategy;
    state->level = level;
    state->strategy = strategy;
    if (gz_start_stream(state) == -1) {
        state->level = old_level;
        state->strategy = old_strategy;
        gz_set_error(state, Z_MEM_ERROR, GZ_OUT_OF_MEMORY);
        return -1;
    }
    return 0;
}

int gzsetparams(gzFile file, int level, int strategy) {
    gz_state* state = gz_writer(file);
    if (state == nullptr) return Z_STREAM_ERROR;
    if (level == state->level && strategy == state->strategy) return Z_OK;
    if (gz_pending_zeros(state) == -1) return state->err;
    if (state->size != 0) {
        if (state->frames) {
            if (gz_new_frame_parameters(state, level, strategy) == -1) return state->err;
        } else {
            // What is pending was given under the old parameters.
            if (state->strm.avail_in > 0 && gz_comp(state, Z_BLOCK) == -1) return state->err;
            if (!state->direct) (void)deflateParams(&state->strm, level, strategy);
        }
    }
    state->level = level;
    state->strategy = strategy;
    return Z_OK;
}

int KLEX_gzSetNbWorkers(gzFile file, unsigned nbWorkers) noexcept {
    if (nbWorkers > KLEX_WORKERS_MAX) return Z_STREAM_ERROR;
    if (gz_state* reader = gz_handle(file, GZ_MODE_READ); reader != nullptr)
        return gz_blocked(reader) ? Z_STREAM_ERROR : gz_set_read_workers(reader, nbWorkers);
    gz_state* state = gz_writer(file);
    if (state == nullptr) return Z_STREAM_ERROR;
    state->workers = nbWorkers;
    // A stream not set up yet takes the count in gz_start_stream; a zlib-side one has no use for it.
    if (state->size != 0 && state->frames) return KLEX_setNbWorkers(&state->strm, nbWorkers);
    return Z_OK;
}

int gzclose_w(gzFile file) {
    gz_state* state = gz_handle(file, GZ_MODE_WRITE);
    if (state == nullptr) return Z_STREAM_ERROR;
    // Finish whatever happened before: an earlier error does not stop the close. A failed
    // write not cleared since means the file lacks data, whatever the finishing steps do.
    int ret = state->err == Z_ERRNO ? Z_ERRNO : Z_OK;
    if (gz_pending_zeros(state) == -1) ret = state->err;
    if (gz_comp(state, Z_FINISH) == -1) ret = state->err;
    if (state->size != 0) {
        if (!state->direct) {
            (void)deflateEnd(&state->strm);
            std::free(state->out);
        }
        std::free(state->in);
    }
    gz_set_error(state, Z_OK, nullptr);
    std::free(state->path);
    if (close(state->fd) == -1) ret = Z_ERRNO;
    std::free(state);
    return ret;
}

}  // extern "C"
