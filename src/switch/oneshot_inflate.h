// Whole zlib streams and gzip members decoded in one call by libdeflate, for uncompress,
// uncompress2 and the first inflate call of a stream handed to zlib. The result is taken only
// when the decode completed, and is then what zlib's own single call gives; anything else
// (room too small, damage, input that ends early, a case zlib would judge otherwise) leaves
// everything untouched for zlib, which decodes from the start as it would alone.
#pragma once

#include <klex.h>

#include <cstddef>

struct KLEX_DCtx;

namespace klex::oneshot {

// A whole stream decoded: the bytes it took and wrote, and the check zlib reports for it
// (adler32 of the output for a zlib stream, crc32 for a gzip member).
struct WholeStream {
    std::size_t taken;
    std::size_t written;
    uLong check;
    bool gzip;
};

// Decodes the zlib stream or gzip member at the front of `in`, read as zlib reads it after
// inflateInit2(windowBits) (raw deflate, windowBits < 0, is never taken: it has no check to
// guard the engine's leniencies against damage). True only when it completed and zlib would
// have accepted the stream and stopped at the same byte.
bool decodeWhole(int windowBits, const Bytef* in, std::size_t inSize, Bytef* out, std::size_t outSize,
                 WholeStream& result) noexcept;

// uncompress and uncompress2 over a zlib stream: true with *destLen and *sourceLen set to the
// bytes written and taken (zlib's Z_OK), false with nothing changed (and zlib to answer).
bool uncompressWhole(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) noexcept;

// Below these the attempt does not pay (and most streams do not fit a smaller room).
constexpr std::size_t kMinRoom = 4096;
constexpr std::size_t kMinInput = 64;

// Answered by inflateWhole() when it leaves the call to zlib.
constexpr int kNotTaken = 1 << 20;

// inflate's first call over a stream just handed to zlib (zwd->zlib set up, nothing given to
// it yet): the whole stream decoded at once, and zlib's record brought to the end state its own
// decode would have left (window, mode), so that every later call answers as zlib's would.
// zlib's answer for the call, or kNotTaken with nothing changed.
int inflateWhole(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept;

}  // namespace klex::oneshot
