// The small-block deflate decoder against libdeflate's, on arbitrary bytes and on streams that
// libdeflate and zlib write.
//
// Input: a control byte, then
//   control bit 0 clear: two bytes of output size (little-endian), then the stream. Both
//     decoders take it with that output size: it accepts exactly the streams that both
//     libdeflate and zlib accept (whole input used, final block reached, exactly that many bytes;
//     libdeflate alone takes a few that deflate does not allow) and then gives the same bytes.
//   control bit 0 set: the rest is data, compressed by libdeflate (bit 1 clear; level from bits
//     4-7, 0 to 12) or by zlib as a raw stream (bit 1 set; level from bits 4-7, 0 to 9, strategy
//     from bits 2-3). The decoder gives back the data, and rejects the stream for an output one
//     byte shorter or longer.
#include "quor/small_inflate.h"

#include "../tests/support/system_zlib.h"
#include "support/check.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool bySmallInflate(const uint8_t* stream, size_t size, Bytes& out) {
    static quor::SmallInflateTables tables;
    return quor::smallInflate(tables, stream, size, out.data(), out.size());
}

bool byLibdeflate(const uint8_t* stream, size_t size, Bytes& out) {
    static libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
    CHECK(decompressor != nullptr);
    size_t taken = 0, written = 0;
    return libdeflate_deflate_decompress_ex(decompressor, stream, size, out.data(), out.size(), &taken, &written) ==
               LIBDEFLATE_SUCCESS &&
           taken == size && written == out.size();
}

bool byZlib(const uint8_t* stream, size_t size, Bytes& out) {
    uint8_t none;  // zlib refuses a null output buffer even when it is to get nothing
    z_stream z{};
    CHECK(SYSTEM_ZLIB(inflateInit2_)(&z, -15, ZLIB_VERSION, sizeof z) == Z_OK);
    z.next_in = const_cast<uint8_t*>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.empty() ? &none : out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const bool ended = SYSTEM_ZLIB(inflate)(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
    SYSTEM_ZLIB(inflateEnd)(&z);
    return ended;
}

void compareDecoders(const uint8_t* stream, size_t size, size_t outputSize) {
    Bytes ours(outputSize), theirs(outputSize), zlibs(outputSize);
    const bool oursOk = bySmallInflate(stream, size, ours);
    const bool theirsOk = byLibdeflate(stream, size, theirs);
    const bool zlibOk = byZlib(stream, size, zlibs);
    CHECK(oursOk == (theirsOk && zlibOk));
    if (oursOk) CHECK(ours == theirs && ours == zlibs);
}

Bytes byLibdeflateCompressor(const uint8_t* data, size_t size, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    CHECK(compressor != nullptr);
    Bytes out(libdeflate_deflate_compress_bound(compressor, size));
    out.resize(libdeflate_deflate_compress(compressor, data, size, out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    CHECK(!out.empty());
    return out;
}

Bytes byZlibCompressor(const uint8_t* data, size_t size, int level, int strategy) {
    z_stream z{};
    CHECK(SYSTEM_ZLIB(deflateInit2_)(&z, level, Z_DEFLATED, -15, 8, strategy, ZLIB_VERSION, sizeof z) == Z_OK);
    Bytes out(SYSTEM_ZLIB(deflateBound)(&z, size) + 16);
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    CHECK(SYSTEM_ZLIB(deflate)(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    SYSTEM_ZLIB(deflateEnd)(&z);
    return out;
}

void roundTrip(uint8_t control, const uint8_t* data, size_t size) {
    constexpr int kStrategies[4] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_FIXED};
    const int level = control >> 4;
    const Bytes stream = (control & 2) == 0 ? byLibdeflateCompressor(data, size, level % 13)
                                            : byZlibCompressor(data, size, level % 10, kStrategies[(control >> 2) & 3]);
    Bytes out(size);
    CHECK(bySmallInflate(stream.data(), stream.size(), out));
    CHECK(size == 0 || std::memcmp(out.data(), data, size) == 0);
    Bytes longer(size + 1);
    CHECK(!bySmallInflate(stream.data(), stream.size(), longer));
    if (size > 0) {
        Bytes shorter(size - 1);
        CHECK(!bySmallInflate(stream.data(), stream.size(), shorter));
    }
    CHECK(!bySmallInflate(stream.data(), stream.size() - 1, out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    if (control & 1) {
        roundTrip(control, data + 1, size - 1);
    } else if (size >= 3) {
        compareDecoders(data + 3, size - 3, data[1] | size_t{data[2]} << 8);
    }
    return 0;
}
