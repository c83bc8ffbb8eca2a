// Whole zlib streams and gzip members through libdeflate's one-call decoder, taken only when
// the decode completes. libdeflate reads a few things zlib refuses; each is guarded here:
//  - a zlib header whose window exceeds the one the caller allowed: left to zlib;
//  - a gzip header CRC (FHCRC), which libdeflate skips unchecked: left to zlib;
//  - block-level leniencies (litlen symbols 286-287, distances 30-31, more than 286/30 codes in a
//    dynamic header, a code-length run past the end): they only decode streams no encoder
//    writes, whose trailer check then fails, so damage falls back to zlib. Raw deflate has no
//    such check and never takes this path.
// Distances reaching past a small window are no concern: in one call zlib checks a distance
// against the output written so far, as libdeflate does.
#include "switch/oneshot_inflate.h"

#include "switch/byte_order.h"
#include "switch/inflate_stream.h"
#include "switch/system_zlib.h"

#include <libdeflate.h>


namespace klex::oneshot {
namespace {

constexpr Bytef kGzipFhcrc = 0x02;

// The thread's decompressor, made on first use (malloc, as libdeflate's copy in libklex has no
// allocator set) and freed when the thread ends. `busy` keeps a call from an allocator that zlib
// runs meanwhile off it.
struct Engine {
    libdeflate_decompressor* decompressor = nullptr;
    bool busy = false;
    ~Engine() { libdeflate_free_decompressor(decompressor); }
    bool ready() noexcept {
        if (decompressor == nullptr) decompressor = libdeflate_alloc_decompressor();
        return decompressor != nullptr;
    }
};
thread_local Engine t_engine;

class EngineUse {
public:
    EngineUse() noexcept : ok_(!t_engine.busy && t_engine.ready()) {
        if (ok_) t_engine.busy = true;
    }
    ~EngineUse() {
        if (ok_) t_engine.busy = false;
    }
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;
    explicit operator bool() const noexcept { return ok_; }

private:
    bool ok_;
};

// Feeds zlib's record, set up for this stream, the shortest stream of its kind: the real zlib
// header (the window it names) or a plain gzip header, an empty last block, the trailer. zlib
// then holds what its own decode would have left: the finished mode, no window (zlib keeps none
// from a call that reaches the check, whatever the flush), no message. Only the check it
// computed differs, which a finished stream never reports. zlib's answer.
int catchUp(z_stream& z, const WholeStream& whole, const Bytef* in, int flush) noexcept {
    static constexpr Bytef kGzip[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytef zlibStream[] = {in[0], in[1], 3, 0, 0, 0, 0, 1};  // fixed codes, end of block at once; adler32 1
    Bytef* const stream = whole.gzip ? const_cast<Bytef*>(kGzip) : zlibStream;  // zlib reads it only
    Bytef noRoom = 0;
    z.next_in = stream;
    z.avail_in = whole.gzip ? sizeof kGzip : sizeof zlibStream;
    z.next_out = &noRoom;
    z.avail_out = 0;
    return KLEX_ZLIB(inflate, &z, flush);
}

}  // namespace

bool decodeWhole(int windowBits, const Bytef* in, std::size_t inSize, Bytef* out, std::size_t outSize,
                 WholeStream& result) noexcept {
    if (windowBits < 0 || inSize < 2) return false;
    // zlib's reading of windowBits (inflateInit2): 8..15 or 0 a zlib stream, +16 gzip only,
    // +32 either; the low four bits the window, 0 the one the header names.
    const bool gzipAllowed = windowBits >= 16;
    const bool zlibAllowed = windowBits < 16 || windowBits >= 32;
    const int window = windowBits & 15;
    const bool gzip = gzipAllowed && in[0] == 0x1f && in[1] == 0x8b;
    if (!gzip && !zlibAllowed) return false;
    libdeflate_decompressor* const decompressor = t_engine.decompressor;
    std::size_t taken = 0, written = 0;
    if (gzip) {
        if (inSize < 18 || (in[3] & kGzipFhcrc) != 0) return false;
        // The input's last four bytes are the member's size when it ends there: too big for the
        // room, the attempt would fail (anything may follow a member, so this only guesses).
        if (MEM_readLE32(in + inSize - 4) > outSize) return false;
        if (libdeflate_gzip_decompress_ex(decompressor, in, inSize, out, outSize, &taken, &written) !=
            LIBDEFLATE_SUCCESS)
            return false;
        result = WholeStream{taken, written, MEM_readLE32(in + taken - 8), true};
        return true;
    }
    const int headerWindow = (in[0] >> 4) + 8;
    if (headerWindow > 15 || (window != 0 && headerWindow > window)) return false;  // zlib: invalid window size
    if (libdeflate_zlib_decompress_ex(decompressor, in, inSize, out, outSize, &taken, &written) != LIBDEFLATE_SUCCESS)
        return false;
    result = WholeStream{taken, written, MEM_readBE32(in + taken - 4), false};
    return true;
}

bool uncompressWhole(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) noexcept {
    if (dest == nullptr || source == nullptr || *destLen < kMinRoom || *sourceLen < kMinInput) return false;
    const EngineUse use;
    WholeStream whole;
    if (!use || !decodeWhole(MAX_WBITS, source, *sourceLen, dest, *destLen, whole)) return false;
    *destLen = whole.written;
    *sourceLen = whole.taken;
    return true;
}

int inflateWhole(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept {
    // Bytes replayed, bits primed and a gzip header record are zlib's alone; so are the
    // flushes that stop at block boundaries (and the sync request, outside zlib's range).
    if (zwd->totalInBytes != 0 || zwd->primed || zwd->gzipHeader != nullptr) return kNotTaken;
    if (flush < Z_NO_FLUSH || flush > Z_FINISH) return kNotTaken;
    // Room smaller than the input: the content is stored data, where the engine gains little,
    // or the input goes on past the stream; a room below kMinRoom seldom holds a stream.
    if (strm->avail_out < kMinRoom || strm->avail_in < kMinInput || strm->avail_out < strm->avail_in)
        return kNotTaken;
    const EngineUse use;
    if (!use) return kNotTaken;
    WholeStream whole;
    if (!decodeWhole(zwd->windowBits, strm->next_in, strm->avail_in, strm->next_out, strm->avail_out, whole))
        return kNotTaken;
    z_stream& z = zwd->zlib;
    if (catchUp(z, whole, strm->next_in, flush) != Z_STREAM_END) {
        KLEX_ZLIB(inflateReset, &z);  // cannot happen; zlib then decodes from the start
        return kNotTaken;
    }
    z.adler = whole.check;
    strm->next_in += whole.taken;
    strm->avail_in -= static_cast<uInt>(whole.taken);
    strm->total_in += whole.taken;
    strm->next_out += whole.written;
    strm->avail_out -= static_cast<uInt>(whole.written);
    strm->total_out += whole.written;
    strm->adler = whole.check;
    strm->msg = z.msg;
    strm->data_type = z.data_type;
    return Z_STREAM_END;
}

}  // namespace klex::oneshot
