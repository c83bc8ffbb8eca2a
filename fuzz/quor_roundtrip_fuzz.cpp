// Fuzzes a QUOR round trip: compresses the data through a stream and decodes it again, which
// must give back exactly the data.
//
// Input: byte 0 picks the level (the whole range and one step beyond each end, which clamps),
// bytes 1 and 2 the input and output windows of each call, byte 3 the flush interval (0: no
// flushes), byte 4 the options (bit 0: a dictionary, the first part of the data; bit 1: the
// size pledged), byte 5 the dictionary's share of the data; the rest is the data. At the LZMA2
// levels an unpledged size is still given as the estimate, so that the dictionary fits the
// data: a full one (up to 64 MiB, and ten times that for the encoder) would make each run
// slow without reaching any other code.
#include <quor.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quor_roundtrip_fuzz: %s\n", what);
    std::abort();
}

void check(std::size_t result, const char* what) {
    if (QUOR_isError(result)) {
        std::fprintf(stderr, "quor_roundtrip_fuzz: %s: %s\n", what, QUOR_getErrorName(result));
        std::abort();
    }
}

// Sizes from 1 byte up to 512 KiB, small ones most often.
std::size_t window_size(std::uint8_t b) { return b < 192 ? b % 64 + 1 : std::size_t(1) << (b % 20); }

struct Plan {
    int level;
    std::size_t in_window, out_window, flush_every;
    const unsigned char* dict;
    std::size_t dict_size;
    unsigned long long pledged;
};

std::vector<unsigned char> compress(const Plan& p, const unsigned char* src, std::size_t size) {
    QUOR_CStream* zcs = QUOR_createCStream();
    if (zcs == nullptr) fail("QUOR_createCStream");
    const bool lzma2 = QUOR_getParams(p.level, p.pledged, 0).method == QUOR_METHOD_LZMA2;
    const QUOR_parameters params = QUOR_getParams(p.level, lzma2 ? size : p.pledged, p.dict_size);
    check(QUOR_initCStream_advanced(zcs, p.dict, p.dict_size, params, p.pledged), "QUOR_initCStream_advanced");
    std::vector<unsigned char> frame, scratch(p.out_window);
    auto window = [&](auto call) {
        QUOR_outBuffer out{scratch.data(), scratch.size(), 0};
        std::size_t r = call(out);
        if (out.pos > out.size) fail("output cursor past its size");
        frame.insert(frame.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(out.pos));
        if (frame.size() > 2 * size + (std::size_t(1) << 20)) fail("the frame grows without end");
        return r;
    };
    // Calls a flush or end until it reports nothing left, failing on a stall.
    auto drain = [&](auto call, const char* name) {
        for (int idle = 0;;) {
            std::size_t before = frame.size();
            std::size_t r = window(call);
            check(r, name);
            if (r == 0) return;
            idle = frame.size() == before ? idle + 1 : 0;
            if (idle == 2) fail("a flush or end keeps reporting more to write but writes none");
        }
    };
    std::size_t pos = 0, since_flush = 0;
    while (pos < size) {
        std::size_t chunk = std::min(p.in_window, size - pos);
        if (p.flush_every) chunk = std::min(chunk, p.flush_every - since_flush);
        QUOR_inBuffer in{src + pos, chunk, 0};
        std::size_t produced = 0;
        check(window([&](QUOR_outBuffer& out) {
                  std::size_t r = QUOR_compressStream(zcs, &out, &in);
                  produced = out.pos;
                  return r;
              }),
              "QUOR_compressStream");
        if (in.pos > in.size) fail("input cursor past its size");
        if (produced == 0 && in.pos != in.size) fail("compressStream left output room, wrote nothing and kept input");
        pos += in.pos;
        since_flush += in.pos;
        if (p.flush_every && since_flush == p.flush_every) {
            drain([&](QUOR_outBuffer& out) { return QUOR_flushStream(zcs, &out); }, "QUOR_flushStream");
            since_flush = 0;
        }
    }
    drain([&](QUOR_outBuffer& out) { return QUOR_endStream(zcs, &out); }, "QUOR_endStream");
    QUOR_freeCStream(zcs);
    return frame;
}

std::vector<unsigned char> decompress(const Plan& p, const std::vector<unsigned char>& frame) {
    QUOR_DStream* zds = QUOR_createDStream();
    if (zds == nullptr) fail("QUOR_createDStream");
    check(p.dict ? QUOR_initDStream_usingDict(zds, p.dict, p.dict_size) : QUOR_initDStream(zds), "QUOR_initDStream");
    std::vector<unsigned char> out, scratch(p.out_window);
    std::size_t pos = 0;
    for (;;) {
        std::size_t chunk = std::min(p.in_window, frame.size() - pos);
        QUOR_inBuffer in{frame.data() + pos, chunk, 0};
        QUOR_outBuffer output{scratch.data(), scratch.size(), 0};
        std::size_t r = QUOR_decompressStream(zds, &output, &in);
        check(r, "QUOR_decompressStream");
        if (in.pos > in.size || output.pos > output.size) fail("a cursor went past its size");
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(output.pos));
        pos += in.pos;
        if (r == 0) break;
        if (in.pos == 0 && output.pos == 0) fail("the decoder stopped before the end of a whole frame");
    }
    if (pos != frame.size()) fail("the decoder stopped before the frame's last byte");
    QUOR_freeDStream(zds);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const int span = QUOR_maxCLevel() - QUOR_minCLevel() + 3;
    const unsigned char* src = data + 6;
    const std::size_t src_size = size - 6;
    Plan p{};
    p.level = QUOR_minCLevel() - 1 + data[0] % span;
    p.in_window = window_size(data[1]);
    p.out_window = window_size(data[2]);
    p.flush_every = data[3] == 0 ? 0 : std::size_t(data[3]) * data[3];
    p.dict = (data[4] & 1) && src_size > 0 ? src : nullptr;
    p.dict_size = p.dict ? src_size * data[5] / 256 + 1 : 0;
    p.pledged = data[4] & 2 ? src_size : QUOR_CONTENTSIZE_UNKNOWN;

    const std::vector<unsigned char> frame = compress(p, src, src_size);
    // Each flush that emits a block may add a block header and a decoded-size field, the first
    // one a block-size byte and a dictionary id when it splits a would-be single-block frame,
    // and the frame may then need an end mark. LZMA2 blocks also carry LZMA2's chunk headers,
    // at most 6 bytes for every 32 KiB of a block or part of it.
    const std::size_t flushes = p.flush_every ? src_size / p.flush_every : 0;
    const bool lzma2 = QUOR_getParams(p.level, p.pledged, 0).method == QUOR_METHOD_LZMA2;
    const std::size_t chunks = lzma2 && flushes ? src_size / 32768 + flushes + src_size / 65536 + 1 : 0;
    const std::size_t allowed = QUOR_compressBound(src_size) + 6 * flushes + (flushes ? 5 + 3 : 0) + 6 * chunks;
    if (frame.size() > allowed) {
        std::fprintf(stderr, "quor_roundtrip_fuzz: %zu-byte frame for %zu bytes with %zu flushes, level %d; allowed %zu\n",
                     frame.size(), src_size, flushes, p.level, allowed);
        std::abort();
    }
    // Without a pledge the header may still record the size, when the stream knew it.
    const unsigned long long recorded = QUOR_getFrameContentSize(frame.data(), frame.size());
    if (recorded != p.pledged && !(p.pledged == QUOR_CONTENTSIZE_UNKNOWN && recorded == src_size))
        fail("content size not recorded as pledged");

    const std::vector<unsigned char> back = decompress(p, frame);
    if (back.size() != src_size || (src_size && std::memcmp(back.data(), src, src_size) != 0))
        fail("streaming round trip changed the data");
    if (p.dict == nullptr) {
        std::vector<unsigned char> oneshot(src_size + 1);
        std::size_t r = QUOR_decompress(oneshot.data(), oneshot.size(), frame.data(), frame.size());
        check(r, "QUOR_decompress");
        if (r != src_size || (src_size && std::memcmp(oneshot.data(), src, src_size) != 0))
            fail("one-shot round trip changed the data");
    }
    return 0;
}
