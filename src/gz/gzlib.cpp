// gzip-file handles: opening on a path or a descriptor, the buffer size, rewinding, seeking,
// position and offset, end-of-file and the error calls.
#include <gzguts.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Puts the handle back at the start of the data: used by opening and by z_gzrewind. The
// buffers, the stream and `direct` are kept.
void gz_reset(gz_state* state) {
    state->x.have = 0;
    if (state->mode == GZ_MODE_READ) {
        state->eof = 0;
        state->past = 0;
        state->how = GZ_HOW_LOOK;
        state->trailing = 0;
    }
    state->seek = 0;
    gz_set_error(state, Z_OK, nullptr);
    state->x.pos = 0;
    state->strm.avail_in = 0;
}

// What the mode string asks for.
struct gz_mode_request {
    int mode = GZ_MODE_NONE;
    int level = Z_DEFAULT_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
    int direct = 0;
    bool cloexec = false;
    bool exclusive = false;
    bool refused = false;  // a '+': reading and writing at once is not offered
};

// Reads the mode string; a later character overrides an earlier one that sets the same thing,
// and characters that mean nothing here (such as 'b') are ignored.
gz_mode_request gz_parse_mode(const char* mode) {
    gz_mode_request request;
    for (const char* c = mode; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            request.level = *c - '0';
            continue;
        }
        switch (*c) {
        case 'r': request.mode = GZ_MODE_READ; break;
        case 'w': request.mode = GZ_MODE_WRITE; break;
        case 'a': request.mode = GZ_MODE_APPEND; break;
        case 'f': request.strategy = Z_FILTERED; break;
        case 'h': request.strategy = Z_HUFFMAN_ONLY; break;
        case 'R': request.strategy = Z_RLE; break;
        case 'F': request.strategy = Z_FIXED; break;
        case 'T': request.direct = 1; break;
        case 'e': request.cloexec = true; break;
        case 'x': request.exclusive = true; break;
        case '+': request.refused = true; return request;
        default: break;
        }
    }
    return request;
}

int gz_open_flags(const gz_mode_request& request) {
    int flags = request.mode == GZ_MODE_READ ? O_RDONLY
              : O_WRONLY | O_CREAT | (request.mode == GZ_MODE_APPEND ? O_APPEND : O_TRUNC);
    if (request.exclusive && request.mode != GZ_MODE_READ) flags |= O_EXCL;
    if (request.cloexec) flags |= O_CLOEXEC;
    return flags;
}

// Opens a handle on `path`, or on `fd` when it is not negative (path then only names it in
// messages). Null for a bad mode, a failing open or lack of memory; nothing is leaked.
gzFile gz_open(const char* path, int fd, const char* mode) {
    if (path == nullptr) return nullptr;
    const gz_mode_request request = gz_parse_mode(mode);
    if (request.refused || request.mode == GZ_MODE_NONE) return nullptr;
    if (request.mode == GZ_MODE_READ && request.direct) return nullptr;

    auto* state = static_cast<gz_state*>(std::malloc(sizeof(gz_state)));
    if (state == nullptr) return nullptr;
    std::memset(state, 0, sizeof *state);
    state->want = GZ_DEFAULT_BUFFER;
    state->mode = request.mode;
    state->level = request.level;
    state->strategy = request.strategy;
    // A reader takes the file as plain until it recognises a member.
    state->direct = request.mode == GZ_MODE_READ ? 1 : request.direct;

    const size_t path_length = std::strlen(path);
    state->path = static_cast<char*>(std::malloc(path_length + 1));
    if (state->path == nullptr) {
        std::free(state);
        return nullptr;
    }
    std::memcpy(state->path, path, path_length + 1);

    state->fd = fd >= 0 ? fd : open(path, gz_open_flags(request), 0666);
    if (state->fd == -1) {
        std::free(state->path);
        std::free(state);
        return nullptr;
    }
    if (state->mode == GZ_MODE_APPEND) {
        lseek(state->fd, 0, SEEK_END);  // O_APPEND does the real work for a path we opened
        state->mode = GZ_MODE_WRITE;
    }
    if (state->mode == GZ_MODE_READ) {
        state->start = lseek(state->fd, 0, SEEK_CUR);
        if (state->start == -1) state->start = 0;
    }
    gz_reset(state);

    gz_statep handle;
    handle.state = state;
    return handle.file;
}

}  // namespace

extern "C" {

void z_gz_error(gz_statep handle, int err, const char* msg) {
    gz_state* state = handle.state;
    std::free(state->msg);  // null whenever the last error was Z_MEM_ERROR
    state->msg = nullptr;
    if (err != Z_OK && err != Z_BUF_ERROR) state->x.have = 0;
    state->err = err;
    if (msg == nullptr || err == Z_MEM_ERROR) return;

    const size_t length = std::strlen(state->path) + std::strlen(msg) + 3;
    state->msg = static_cast<char*>(std::malloc(length));
    if (state->msg == nullptr) {
        state->err = Z_MEM_ERROR;
        return;
    }
    std::snprintf(state->msg, length, "%s%s%s", state->path, ": ", msg);
}

gzFile gzopen(const char* path, const char* mode) { return gz_open(path, -1, mode); }

gzFile gzopen64(const char* path, const char* mode) { return gz_open(path, -1, mode); }

gzFile gzdopen(int fd, const char* mode) {
    // A negative descriptor would make gz_open open the composed name as a path.
    if (fd < 0) return nullptr;
    constexpr size_t name_size = 19;  // "<fd:-2147483648>" and its zero fit
    char* name = static_cast<char*>(std::malloc(name_size));
    if (name == nullptr) return nullptr;
    std::snprintf(name, name_size, "<fd:%d>", fd);
    gzFile file = gz_open(name, fd, mode);
    std::free(name);
    return file;
}

int gzbuffer(gzFile file, unsigned size) {
    gz_state* state = gz_handle(file);
    if (state == nullptr) return -1;
    if (state->size != 0) return -1;           // the buffers are set up already
    if (size > UINT_MAX / 2) return -1;        // doubling it must fit in 32 bits
    state->want = size < 2 ? 2 : size;         // the reader and writer set their own minimums
    return 0;
}

int gzrewind(gzFile file) {
    gz_state* state = gz_handle(file, GZ_MODE_READ);
    if (state == nullptr || gz_blocked(state)) return -1;
    if (lseek(state->fd, state->start, SEEK_SET) == -1) return -1;
    gz_reset(state);
    return 0;
}

z_off64_t gzseek64(gzFile file, z_off64_t offset, int whence) {
    gz_state* state = gz_handle(file);
    if (state == nullptr || gz_blocked(state)) return -1;
    if (whence != SEEK_SET && whence != SEEK_CUR) return -1;

    // The target as a position in the uncompressed data (SEEK_CUR counts from the position a
    // pending skip leads to), then the distance to it from the position. A target that a
    // 64-bit offset cannot hold, a negative one, or a distance that cannot be held is refused
    // before anything changes.
    z_off64_t target = offset;
    if (whence == SEEK_CUR) {
        // Cannot overflow: a pending skip ends at the target of the seek that left it.
        const z_off64_t here = state->x.pos + (state->seek ? state->skip : 0);
        if (__builtin_add_overflow(here, offset, &target)) return -1;
    }
    if (target < 0) return -1;
    z_off64_t distance;
    if (__builtin_sub_overflow(target, state->x.pos, &distance)) return -1;
    state->seek = 0;  // a pending skip is part of the distance now

    // A plain file being copied: move the descriptor itself, past the bytes already buffered.
    if (state->mode == GZ_MODE_READ && state->how == GZ_HOW_COPY) {
        z_off64_t move;
        if (__builtin_sub_overflow(distance, z_off64_t(state->x.have), &move)) return -1;
        if (lseek(state->fd, move, SEEK_CUR) == -1) return -1;
        state->x.have = 0;
        state->eof = 0;
        state->past = 0;
        gz_set_error(state, Z_OK, nullptr);
        state->strm.avail_in = 0;
        state->x.pos = target;
        return target;
    }

    // Backwards: writing cannot go back; reading starts over and skips to the target.
    if (distance < 0) {
        if (state->mode != GZ_MODE_READ) return -1;
        if (gzrewind(file) == -1) return -1;
        distance = target;
    }

    if (state->mode == GZ_MODE_READ) {
        const z_off64_t buffered = state->x.have < distance ? z_off64_t(state->x.have) : distance;
        state->x.have -= unsigned(buffered);
        state->x.next += buffered;
        state->x.pos += buffered;
        distance -= buffered;
    }
    // The rest is done by the next read (decoding and discarding) or write (zeros).
    if (distance > 0) {
        state->seek = 1;
        state->skip = distance;
    }
    return target;
}

z_off_t gzseek(gzFile file, z_off_t offset, int whence) { return gzseek64(file, offset, whence); }

z_off64_t gztell64(gzFile file) {
    gz_state* state = gz_handle(file);
    if (state == nullptr) return -1;
    return state->x.pos + (state->seek ? state->skip : 0);
}

z_off_t gztell(gzFile file) { return gztell64(file); }

z_off64_t gzoffset64(gzFile file) {
    gz_state* state = gz_handle(file);
    if (state == nullptr) return -1;
    z_off64_t offset = lseek(state->fd, 0, SEEK_CUR);
    if (offset == -1) return -1;
    // File bytes read ahead into `in` but not yet decoded are not counted.
    if (state->mode == GZ_MODE_READ) offset -= state->strm.avail_in;
    return offset;
}

z_off_t gzoffset(gzFile file) { return gzoffset64(file); }

int gzeof(gzFile file) {
    gz_state* state = gz_handle(file);
    return state != nullptr && state->mode == GZ_MODE_READ ? state->past : 0;
}

const char* gzerror(gzFile file, int* errnum) {
    gz_state* state = gz_handle(file);
    if (state == nullptr) return nullptr;
    if (errnum != nullptr) *errnum = state->err;
    if (state->err == Z_MEM_ERROR) return GZ_OUT_OF_MEMORY;
    return state->msg != nullptr ? state->msg : "";
}

void gzclearerr(gzFile file) {
    gz_state* state = gz_handle(file);
    if (state == nullptr) return;
    if (state->mode == GZ_MODE_READ) {
        state->eof = 0;
        state->past = 0;
    }
    gz_set_error(state, Z_OK, nullptr);
}

int KLEX_gzTrailingData(gzFile file) noexcept {
    const gz_state* state = gz_handle(file, GZ_MODE_READ);
    return state != nullptr && state->trailing != 0 ? 1 : 0;
}

}  // extern "C"
