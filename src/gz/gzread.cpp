// Reading a gzip-file handle: member detection, decompression through the library's own
// inflate, plain-file copying, and the block, character and line requests with push-back.
//
// A file is a sequence of members whose data is delivered as one stream. A member is a gzip
// member, whose header and trailer are read and checked here and whose body (raw deflate or a
// QUOR frame) goes to z_inflate, or a bare QUOR frame; which decoder handles a body is decided
// inside z_inflate. Anything else at the very start makes the file plain; anything else after a
// member is trailing data, which is ignored (KLEX_gzTrailingData tells that it was met).
#include "gz/gz_workers.h"

#include <gzguts.h>
#include <quor.h>


#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>

namespace {

// Reads up to len bytes into buf, repeating short reads until len is reached or the file ends.
// *have receives the count. 0, or -1 after recording a read error.
int gz_load(gz_state* state, unsigned char* buf, unsigned len, unsigned* have) {
    *have = 0;
    ssize_t got;
    do {
        const unsigned ask = len - *have < GZ_MAX_IO ? len - *have : GZ_MAX_IO;
        got = read(state->fd, buf + *have, ask);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        *have += unsigned(got);
    } while (*have < len);
    if (got < 0) {
        gz_set_error(state, Z_ERRNO, std::strerror(errno));
        return -1;
    }
    if (got == 0) state->eof = 1;
    return 0;
}

// Tops up `in` behind the input not yet decoded. 0 (also at the end of the file), or -1.
int gz_avail(gz_state* state) {
    z_stream& strm = state->strm;
    if (gz_blocked(state)) return -1;
    if (state->eof) return 0;
    if (strm.avail_in > 0) std::memmove(state->in, strm.next_in, strm.avail_in);
    unsigned got;
    if (gz_load(state, state->in + strm.avail_in, state->size - strm.avail_in, &got) == -1) return -1;
    strm.avail_in += got;
    strm.next_in = state->in;
    return 0;
}

// The reader's buffers start at a multiple of 64 bytes: the kernel copies file data at about
// half speed into a buffer that starts a few bytes past a page boundary, which is where large
// malloc blocks start. They are released with free, as the writer's are.
constexpr std::size_t kBufferAlignment = 64;

unsigned char* gz_buffer_alloc(std::size_t size) {
    const std::size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    return static_cast<unsigned char*>(std::aligned_alloc(kBufferAlignment, rounded));
}

// Allocates the buffers and initialises the inflate stream, once per handle. 0, or -1 with
// Z_MEM_ERROR recorded and `size` left 0, so that a later call tries again.
int gz_setup(gz_state* state) {
    const unsigned size = state->want < GZ_MIN_READ_BUFFER ? GZ_MIN_READ_BUFFER : state->want;
    state->in = gz_buffer_alloc(size);
    state->out = gz_buffer_alloc(size_t(size) * 2);
    if (state->in != nullptr && state->out != nullptr) {
        z_stream& strm = state->strm;
        strm.zalloc = nullptr;
        strm.zfree = nullptr;
        strm.opaque = nullptr;
        strm.avail_in = 0;
        strm.next_in = nullptr;
        if (inflateInit2_(&strm, GZ_RAW_WINDOW_BITS, KLEX_ZLIB_INTERFACE_VERSION, KLEX_ZLIB_STREAM_SIZE) == Z_OK) {
            state->size = size;
            gz_set_read_workers(state, state->workers);
            return 0;
        }
    }
    std::free(state->out);
    std::free(state->in);
    state->out = nullptr;
    state->in = nullptr;
    gz_set_error(state, Z_MEM_ERROR, GZ_OUT_OF_MEMORY);
    return -1;
}

enum class gz_kind { none, gzip, frame };

// What the bytes ahead begin: a gzip member (its two magic bytes), a QUOR frame (the whole
// four-byte magic) or neither.
gz_kind gz_member_kind(const unsigned char* bytes, unsigned avail) {
    if (avail >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) return gz_kind::gzip;
    return QUOR_isFrame(bytes, avail) ? gz_kind::frame : gz_kind::none;
}

// Tops up `in` so that at least `count` bytes (at most `size`) are ahead, unless the file ends
// first. 0, or -1.
int gz_look_ahead(gz_state* state, unsigned count) {
    return state->strm.avail_in < count ? gz_avail(state) : 0;
}

// Records that the file ends inside a member. 1, or -1 when a read error ended it.
int gz_cut_short(gz_state* state) {
    if (gz_blocked(state)) return -1;
    gz_set_error(state, Z_BUF_ERROR, "unexpected end of file");
    return 1;
}

int gz_format_error(gz_state* state, const char* msg) {
    gz_set_error(state, Z_DATA_ERROR, msg);
    return -1;
}

// Takes the bytes of a gzip header or trailer from the input, refilling it as needed, and
// keeps the crc32 of the bytes taken (a header may carry the low half of its own).
class gz_wrapper_bytes {
public:
    explicit gz_wrapper_bytes(gz_state* state) : state_(state), crc_(crc32(0, nullptr, 0)) {}

    // The next byte into *byte; false at the end of the file or after a read error.
    bool take(unsigned char* byte) {
        z_stream& strm = state_->strm;
        if (strm.avail_in == 0 && (gz_avail(state_) == -1 || strm.avail_in == 0)) return false;
        *byte = *strm.next_in++;
        strm.avail_in--;
        crc_ = crc32(crc_, byte, 1);
        return true;
    }
    // A little-endian number of `count` bytes (at most 4).
    bool take_number(unsigned count, uLong* value) {
        *value = 0;
        unsigned char byte;
        for (unsigned i = 0; i < count; ++i) {
            if (!take(&byte)) return false;
            *value |= uLong(byte) << (8 * i);
        }
        return true;
    }
    bool skip(uLong count) {
        unsigned char byte;
        for (; count > 0; --count)
            if (!take(&byte)) return false;
        return true;
    }
    bool skip_text() {
        unsigned char byte;
        do {
            if (!take(&byte)) return false;
        } while (byte != 0);
        return true;
    }
    uLong crc() const { return crc_; }

private:
    gz_state* state_;
    uLong crc_;
};

// The flag bits of a gzip header (RFC 1952).
constexpr unsigned kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08,
                   kFlagComment = 0x10, kFlagsReserved = 0xe0;

// Reads a gzip member's header, up to its compressed body, with zlib's checks and messages.
// 0; 1 when the file ends inside it (Z_BUF_ERROR recorded); -1 after recording an error.
int gz_gzip_header(gz_state* state) {
    gz_wrapper_bytes bytes(state);
    uLong magic, method, flags, ignored;
    if (!bytes.take_number(2, &magic) || !bytes.take_number(1, &method) || !bytes.take_number(1, &flags))
        return gz_cut_short(state);
    if (method != Z_DEFLATED) return gz_format_error(state, "unknown compression method");
    if ((flags & kFlagsReserved) != 0) return gz_format_error(state, "unknown header flags set");
    if (!bytes.skip(6)) return gz_cut_short(state);  // time, extra flags, system
    uLong extra_length;
    if ((flags & kFlagExtra) != 0 && (!bytes.take_number(2, &extra_length) || !bytes.skip(extra_length)))
        return gz_cut_short(state);
    if ((flags & kFlagName) != 0 && !bytes.skip_text()) return gz_cut_short(state);
    if ((flags & kFlagComment) != 0 && !bytes.skip_text()) return gz_cut_short(state);
    if ((flags & kFlagHeaderCrc) != 0) {
        const uLong expected = bytes.crc() & 0xffff;
        if (!bytes.take_number(2, &ignored)) return gz_cut_short(state);
        if (ignored != expected) return gz_format_error(state, "header crc mismatch");
    }
    return 0;
}

// Reads a gzip member's trailer and checks it against the data decoded: crc32 and length
// modulo 2^32. 0; 1 when the file ends inside it (Z_BUF_ERROR recorded); -1 after recording
// an error.
int gz_gzip_trailer(gz_state* state) {
    gz_wrapper_bytes bytes(state);
    uLong crc, length;
    if (!bytes.take_number(4, &crc) || !bytes.take_number(4, &length)) return gz_cut_short(state);
    if (crc != state->check) return gz_format_error(state, "incorrect data check");
    if (length != (state->length & 0xffffffffu)) return gz_format_error(state, "incorrect length check");
    return 0;
}


// Ends the inflate stream and initialises it anew, so that it decides again by the next
// body's first bytes. The input window is kept. 0, or -1 with Z_MEM_ERROR recorded.
int gz_restart_stream(gz_state* state) {
    z_stream& strm = state->strm;
    z_const Bytef* next_in = strm.next_in;
    const unsigned avail_in = strm.avail_in;
    (void)inflateEnd(&strm);  // releases libklex's state or zlib's, whatever the type says now
    const int status = inflateInit2_(&strm, GZ_RAW_WINDOW_BITS, KLEX_ZLIB_INTERFACE_VERSION, KLEX_ZLIB_STREAM_SIZE);
    strm.next_in = next_in;
    strm.avail_in = avail_in;
    if (status != Z_OK) {
        gz_set_error(state, Z_MEM_ERROR, GZ_OUT_OF_MEMORY);
        return -1;
    }
    gz_set_read_workers(state, state->workers);
    return 0;
}

// Readies the stream for the compressed body ahead. A reset lets a stream on libklex's side
// decide again by the body's first bytes, but keeps a stream that zlib holds with zlib, which
// cannot read a QUOR frame: such a stream is started anew for one. 0, or -1.
int gz_begin_body(gz_state* state, int member) {
    z_stream& strm = state->strm;
    if (gz_look_ahead(state, 4) == -1) return -1;
    const bool frame = gz_member_kind(strm.next_in, strm.avail_in) == gz_kind::frame;
    if (frame && !KLEX_isUsingQUORdecompression(&strm) && KLEX_getDecompressionType() != KLEX_FORCE_ZLIB) {
        if (gz_restart_stream(state) == -1) return -1;
    } else {
        inflateReset(&strm);
    }
    state->member = member;
    state->check = crc32(0, nullptr, 0);
    state->length = 0;
    return 0;
}

// Looks at the next input bytes: a member header starts decompression, other bytes at the
// start make the file plain, other bytes after a member are trailing data. 0, or -1.
int gz_look(gz_state* state) {
    z_stream& strm = state->strm;
    if (state->size == 0 && gz_setup(state) == -1) return -1;

    if (gz_look_ahead(state, 4) == -1) return -1;
    if (strm.avail_in == 0) return 0;
    const gz_kind kind = gz_member_kind(strm.next_in, strm.avail_in);
    if (kind != gz_kind::none) {
        state->how = GZ_HOW_DECOMPRESS;
        state->direct = 0;
        if (kind == gz_kind::gzip) {
            state->member = GZ_MEMBER_GZIP;
            const int header = gz_gzip_header(state);
            if (header != 0) return header == 1 ? 0 : -1;  // cut short: nothing more to read
        }
        return gz_begin_body(state, kind == gz_kind::gzip ? GZ_MEMBER_GZIP : GZ_MEMBER_FRAME);
    }
    if (state->direct == 0) {
        // Trailing data after the last member: ignored, and the rest of the file not read.
        strm.avail_in = 0;
        state->eof = 1;
        state->trailing = 1;
        return 0;
    }
    // A plain file: hand out what was read for the test, then copy the rest.
    state->x.next = state->out;
    if (strm.avail_in > 0) {
        std::memcpy(state->out, strm.next_in, strm.avail_in);
        state->x.have = strm.avail_in;
        strm.avail_in = 0;
    }
    state->how = GZ_HOW_COPY;
    state->direct = 1;
    return 0;
}

constexpr const char* kInflateCorrupt = "internal error: inflate stream corrupt";

// Records the failure that an inflate result means, if any. True when reading must stop.
// A request for a dictionary, which a file cannot give, counts as a corrupt stream, as does
// any answer outside zlib's.
bool gz_inflate_failed(gz_state* state, int ret) {
    switch (ret) {
    case Z_OK:
    case Z_STREAM_END:
    case Z_BUF_ERROR:  // no progress: judged by the caller
        return false;
    case Z_MEM_ERROR:
        gz_set_error(state, Z_MEM_ERROR, GZ_OUT_OF_MEMORY);
        return true;
    case Z_DATA_ERROR:
        gz_set_error(state, Z_DATA_ERROR, state->strm.msg != nullptr ? state->strm.msg : "compressed data error");
        return true;
    default:
        gz_set_error(state, Z_STREAM_ERROR, kInflateCorrupt);
        return true;
    }
}

// Decompresses into strm.next_out / avail_out, as far as the member and the output go, and
// checks a gzip member's trailer at its end. The bytes produced are left at x.next / x.have.
// Input ending inside a member is recorded as Z_BUF_ERROR, which does not fail the call: what
// was decoded is delivered. 0, or -1.
int gz_decomp(gz_state* state) {
    z_stream& strm = state->strm;
    const unsigned had = strm.avail_out;
    int ret = Z_OK;
    // One inflate call; the bytes it produced, counted for a gzip member's trailer.
    auto inflate_step = [&] {
        const unsigned out_before = strm.avail_out;
        ret = inflate(&strm, Z_NO_FLUSH);
        const unsigned produced = out_before - strm.avail_out;
        if (state->member == GZ_MEMBER_GZIP && produced > 0) {
            state->check = crc32(state->check, strm.next_out - produced, produced);
            state->length += produced;
        }
        return produced;
    };
    // A decoder that holds content it took leaves the last byte it was given untaken (libquor
    // does), and takes it once the next bytes come with it: the input is topped up when it is
    // down to that byte, as once it has run out. A failed read is reported once the input ahead
    // is decoded: with all of its input taken the decoder holds nothing, so nothing writes in
    // the window once this returns.
    do {
        if (strm.avail_in <= 1 && gz_avail(state) == -1 && strm.avail_in == 0) return -1;
        if (strm.avail_in == 0) {
            // At the end of the file the decoder may still hold content it had no room for: it
            // delivers it, or reports the damage it found, before the member counts as cut short.
            const unsigned produced = inflate_step();
            if (gz_inflate_failed(state, ret)) return -1;
            if (produced > 0 || ret == Z_STREAM_END) continue;
            gz_set_error(state, Z_BUF_ERROR, "unexpected end of file");
            break;
        }
        const unsigned in_before = strm.avail_in;
        const unsigned produced = inflate_step();
        if (gz_inflate_failed(state, ret)) return -1;
        if (ret != Z_STREAM_END && strm.avail_in == in_before && produced == 0) {
            // Neither taken nor given with input and room on offer: the decoder needs more
            // input at once than is ahead. Top it up; at the end of the file the member is cut
            // short, and a full buffer that is not enough means a decoder that would spin.
            if (state->eof) {
                strm.avail_in = 0;  // unusable: the file has nothing to complete it
                gz_set_error(state, Z_BUF_ERROR, "unexpected end of file");
                break;
            }
            if (strm.avail_in == state->size) {
                gz_set_error(state, Z_STREAM_ERROR, kInflateCorrupt);
                return -1;
            }
            if (gz_avail(state) == -1) return -1;
        }
    } while (strm.avail_out > 0 && ret != Z_STREAM_END);

    if (ret == Z_STREAM_END) {
        const int trailer = state->member == GZ_MEMBER_GZIP ? gz_gzip_trailer(state) : 0;
        if (trailer == -1) return -1;
        if (trailer == 0) state->how = GZ_HOW_LOOK;  // another member may follow
    }
    state->x.have = had - strm.avail_out;
    state->x.next = strm.next_out - state->x.have;
    return 0;
}

// True once every byte of the file has been given to the decoder or copied, and the decoder
// has nothing more to give. A member still being decoded then was cut short, but the decoder
// may still hold content it had no room to hand out (zlib's inflate keeps the rest of a match):
// gz_decomp lets it deliver it, and records the end of the file (Z_BUF_ERROR) once it gives
// nothing.
bool gz_out_of_input(gz_state* state) {
    if (!state->eof || state->strm.avail_in > 0) return false;
    return state->how != GZ_HOW_DECOMPRESS || state->err != Z_OK;
}

// Produces data in `out` (x.next / x.have) unless the input has ended. 0, or -1.
int gz_fetch(gz_state* state) {
    z_stream& strm = state->strm;
    do {
        switch (state->how) {
        case GZ_HOW_LOOK:
            if (gz_look(state) == -1) return -1;
            if (state->how == GZ_HOW_LOOK) return 0;
            break;
        case GZ_HOW_COPY:
            if (gz_load(state, state->out, state->size * 2, &state->x.have) == -1) return -1;
            state->x.next = state->out;
            return 0;
        case GZ_HOW_DECOMPRESS:
            strm.avail_out = state->size * 2;
            strm.next_out = state->out;
            if (gz_decomp(state) == -1) return -1;
            break;
        }
    } while (state->x.have == 0 && !gz_out_of_input(state));
    return 0;
}

// Discards len bytes of uncompressed data; a skip past the end stops at the end. 0, or -1.
int gz_skip(gz_state* state, z_off64_t len) {
    while (len > 0) {
        if (state->x.have > 0) {
            const unsigned n = z_off64_t(state->x.have) < len ? state->x.have : unsigned(len);
            state->x.have -= n;
            state->x.next += n;
            state->x.pos += n;
            len -= n;
        } else if (gz_out_of_input(state)) {
            break;
        } else if (gz_fetch(state) == -1) {
            return -1;
        }
    }
    return 0;
}

// Carries out a pending forward seek. 0, or -1.
int gz_pending_seek(gz_state* state) {
    if (!state->seek) return 0;
    state->seek = 0;
    return gz_skip(state, state->skip);
}

// Serves every block request: copies buffered data, refills `out` for small requests, and
// reads or decompresses large ones straight into buf. The bytes stored. An error stops the
// request; the bytes stored before it are the caller's all the same (a damaged member after
// complete ones must not cost their data), and the error, recorded on the handle, fails the
// next request. So 0 on error only when nothing was stored.
size_t gz_read(gz_state* state, void* buf, size_t len) {
    if (len == 0) return 0;
    if (gz_pending_seek(state) == -1) return 0;

    auto* to = static_cast<unsigned char*>(buf);
    size_t stored = 0;
    while (len > 0) {
        unsigned n = len < UINT_MAX ? unsigned(len) : UINT_MAX;
        if (state->x.have > 0) {
            if (state->x.have < n) n = state->x.have;
            std::memcpy(to, state->x.next, n);
            state->x.next += n;
            state->x.have -= n;
        } else if (gz_out_of_input(state)) {
            state->past = 1;
            break;
        } else if (state->how == GZ_HOW_LOOK || n < state->size * 2) {
            if (gz_fetch(state) == -1) break;
            continue;
        } else if (state->how == GZ_HOW_COPY) {
            if (gz_load(state, to, n, &n) == -1) break;
        } else {
            state->strm.avail_out = n;
            state->strm.next_out = to;
            if (gz_decomp(state) == -1) break;
            n = state->x.have;
            state->x.have = 0;
        }
        len -= n;
        to += n;
        stored += n;
        state->x.pos += n;
    }
    return stored;
}

// The record of a read handle that can be read from, else null.
gz_state* gz_reader(gzFile file) {
    gz_state* state = gz_handle(file, GZ_MODE_READ);
    return state != nullptr && !gz_blocked(state) ? state : nullptr;
}

}  // namespace

int gz_set_read_workers(gz_state* state, unsigned nbWorkers) {
    state->workers = nbWorkers;
    // A stream that zlib holds refuses the count, and reads gzip members on this thread.
    if (state->size != 0 && KLEX_setNbWorkers(&state->strm, nbWorkers) == Z_OK) {
        // gz_decomp fills every window it is given, or ends the member, or reports a failure
        // once the decoder has taken all of its input (it then holds nothing).
        (void)KLEX_setInflateStableOutput(&state->strm, 1);
    }
    return Z_OK;
}

extern "C" {

int gzread(gzFile file, voidp buf, unsigned len) {
    gz_state* state = gz_reader(file);
    if (state == nullptr) return -1;
    if (len > unsigned(INT_MAX)) {
        gz_set_error(state, Z_STREAM_ERROR, "request does not fit in an int");
        return -1;
    }
    const size_t stored = gz_read(state, buf, len);
    if (stored == 0 && gz_blocked(state)) return -1;
    return int(stored);
}

z_size_t z_gzfread(voidp buf, z_size_t size, z_size_t nitems, gzFile file) {
    gz_state* state = gz_reader(file);
    if (state == nullptr) return 0;
    z_size_t len;
    if (!gz_item_bytes(state, size, nitems, &len)) return 0;
    return len == 0 ? 0 : gz_read(state, buf, len) / size;
}

z_size_t gzfread_unprefixed(voidp buf, z_size_t size, z_size_t nitems, gzFile file)
    __attribute__((alias("z_gzfread")));

// zlib.h defines z_gzgetc as a macro that reads the head; the parentheses name the function.
int(z_gzgetc)(gzFile file) {
    gz_state* state = gz_reader(file);
    if (state == nullptr) return -1;
    if (state->x.have > 0) {
        state->x.have--;
        state->x.pos++;
        return *state->x.next++;
    }
    unsigned char c;
    return gz_read(state, &c, 1) == 1 ? c : -1;
}

int gzgetc_(gzFile file) { return (z_gzgetc)(file); }

int gzungetc(int c, gzFile file) {
    gz_state* state = gz_reader(file);
    if (state == nullptr) return -1;
    if (gz_pending_seek(state) == -1) return -1;
    if (c < 0) return -1;
    // Pushed-back bytes live in `out`: set it up first if no read has done so yet.
    if (state->size == 0 && gz_look(state) == -1) return -1;

    const unsigned capacity = state->size * 2;
    if (state->x.have == 0) {
        state->x.have = 1;
        state->x.next = state->out + capacity - 1;
    } else {
        if (state->x.have == capacity) {
            gz_set_error(state, Z_DATA_ERROR, "out of room to push characters");
            return -1;
        }
        if (state->x.next == state->out) {
            // No room in front: move the held bytes to the end of `out`.
            unsigned char* end = state->out + capacity;
            std::memmove(end - state->x.have, state->x.next, state->x.have);
            state->x.next = end - state->x.have;
        }
        state->x.have++;
        state->x.next--;
    }
    *state->x.next = static_cast<unsigned char>(c);
    state->x.pos--;
    state->past = 0;
    return c;
}

char* gzgets(gzFile file, char* buf, int len) {
    if (buf == nullptr || len < 1) return nullptr;
    gz_state* state = gz_reader(file);
    if (state == nullptr) return nullptr;
    if (gz_pending_seek(state) == -1) return nullptr;

    unsigned room = unsigned(len) - 1;
    char* to = buf;
    while (room > 0) {
        if (state->x.have == 0) {
            // As for blocks, a failure leaves the part of the line read before it to the caller.
            if (gz_fetch(state) == -1) break;
            if (state->x.have == 0) {
                state->past = 1;
                break;
            }
        }
        unsigned n = state->x.have < room ? state->x.have : room;
        const auto* newline = static_cast<const unsigned char*>(std::memchr(state->x.next, '\n', n));
        if (newline != nullptr) n = unsigned(newline - state->x.next) + 1;
        std::memcpy(to, state->x.next, n);
        state->x.have -= n;
        state->x.next += n;
        state->x.pos += n;
        room -= n;
        to += n;
        if (newline != nullptr) break;
    }
    if (to == buf) return nullptr;
    *to = '\0';
    return buf;
}

int gzdirect(gzFile file) {
    gz_state* state = gz_handle(file);
    if (state == nullptr) return 0;
    // Reading: find out what the file holds if no read has done so yet.
    if (state->mode == GZ_MODE_READ && state->how == GZ_HOW_LOOK && state->x.have == 0)
        (void)gz_look(state);
    return state->direct;
}

int gzclose_r(gzFile file) {
    gz_state* state = gz_handle(file, GZ_MODE_READ);
    if (state == nullptr) return Z_STREAM_ERROR;
    if (state->size != 0) {
        (void)inflateEnd(&state->strm);
        std::free(state->out);
        std::free(state->in);
    }
    // A file cut short is reported here too; other errors were reported when they happened.
    const int ret = state->err == Z_BUF_ERROR ? Z_BUF_ERROR : Z_OK;
    gz_set_error(state, Z_OK, nullptr);
    std::free(state->path);
    const int closed = close(state->fd);
    std::free(state);
    return closed == -1 ? Z_ERRNO : ret;
}

}  // extern "C"
