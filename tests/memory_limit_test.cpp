// A decoder never allocates more than its memory limit for what a frame header asks: a frame
// that needs more is refused before the buffers are allocated, and a header that asks for a
// window or block beyond the format's range is refused outright. Measured through a counting
// QUOR_customMem on libquor's decoder and a counting zalloc on z_inflate.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

Bytes sample(size_t size, unsigned seed = 5) {
    Bytes out(size);
    unsigned state = seed;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>("limit window block QUOR "[(state >> 16) % 24]);
    }
    return out;
}

// Counts the bytes it has handed out and not yet taken back, and the most at any time.
class Meter {
public:
    QUOR_customMem quor() {
        return QUOR_customMem{[](void* opaque, size_t size) { return static_cast<Meter*>(opaque)->take(size); },
                              [](void* opaque, void* address) { static_cast<Meter*>(opaque)->give(address); }, this};
    }
    void attach(z_stream& strm) {
        strm.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
            return static_cast<Meter*>(opaque)->take(size_t{items} * size);
        };
        strm.zfree = [](voidpf opaque, voidpf address) { static_cast<Meter*>(opaque)->give(address); };
        strm.opaque = this;
    }
    size_t peak() const { return peak_; }
    size_t live() const { return live_; }

private:
    void* take(size_t size) {
        void* block = ::operator new(size);
        blocks_[block] = size;
        live_ += size;
        peak_ = std::max(peak_, live_);
        return block;
    }
    void give(void* address) {
        if (address == nullptr) return;
        auto it = blocks_.find(address);
        ASSERT_NE(it, blocks_.end()) << "released a block it was never given";
        live_ -= it->second;
        blocks_.erase(it);
        ::operator delete(address);
    }
    std::map<void*, size_t> blocks_;
    size_t live_ = 0, peak_ = 0;
};

// A frame written by libquor's stream with these parameters, size not declared.
Bytes frame_with_params(const QUOR_parameters& params, const Bytes& content) {
    QUOR_CStream* zcs = QUOR_createCStream();
    EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, params, QUOR_CONTENTSIZE_UNKNOWN)));
    Bytes frame(QUOR_compressBound(content.size()) + 1024);
    QUOR_outBuffer out{frame.data(), frame.size(), 0};
    QUOR_inBuffer in{content.data(), content.size(), 0};
    while (in.pos < in.size) EXPECT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
    size_t left;
    while ((left = QUOR_endStream(zcs, &out)) != 0) EXPECT_FALSE(QUOR_isError(left));
    QUOR_freeCStream(zcs);
    frame.resize(out.pos);
    return frame;
}

// A frame of several blocks of 2^blockLog bytes, written by libquor's stream with that block
// size: the level whose table entry has it, size not declared.
Bytes frame_with_block_log(unsigned blockLog, const Bytes& content) {
    QUOR_parameters params{};
    int level = QUOR_minCLevel();
    for (; level <= QUOR_maxCLevel(); ++level) {
        params = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        if (params.blockLog == blockLog) break;
    }
    EXPECT_EQ(params.blockLog, blockLog) << "no level uses blocks of 2^" << blockLog;
    return frame_with_params(params, content);
}

// Decodes with libquor's streaming decoder under a limit, in 4 KiB windows; the result or the
// error code.
struct Decoding {
    size_t result;
    Bytes output;
};

Decoding decode_with_limit(const Bytes& frame, size_t limit, Meter& meter) {
    QUOR_DStream* zds = QUOR_createDStream_advanced(meter.quor());
    EXPECT_NE(zds, nullptr);
    QUOR_setDStreamMemoryLimit(zds, limit);
    QUOR_initDStream(zds);
    Decoding decoding{0, {}};
    Bytes window(4096);
    QUOR_inBuffer in{frame.data(), 0, 0};
    for (;;) {
        in.size = std::min(frame.size(), in.pos + 4096);
        QUOR_outBuffer out{window.data(), window.size(), 0};
        decoding.result = QUOR_decompressStream(zds, &out, &in);
        decoding.output.insert(decoding.output.end(), window.begin(), window.begin() + static_cast<long>(out.pos));
        if (QUOR_isError(decoding.result) || decoding.result == 0) break;
        if (in.pos == frame.size() && out.pos == 0) break;  // stalled: the frame is incomplete
    }
    QUOR_freeDStream(zds);
    return decoding;
}

// Each block size the format allows against limits below and above what it needs: the decoder
// refuses before allocating what would not fit, and never goes beyond the limit.
TEST(MemoryLimit, DecoderStaysWithinEveryLimit) {
    const Bytes content = sample(3 << 20);
    const size_t limits[] = {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20, size_t{3} << 20,
                             QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT};
    int refused = 0, decoded = 0;
    for (unsigned blockLog : {17u, 18u, 19u, 20u}) {
        const Bytes frame = frame_with_block_log(blockLog, content);
        for (size_t limit : limits) {
            SCOPED_TRACE("blocks of 2^" + std::to_string(blockLog) + ", limit " + std::to_string(limit));
            Meter meter;
            const Decoding decoding = decode_with_limit(frame, limit, meter);
            EXPECT_LE(meter.peak(), limit) << "allocated beyond the limit";
            EXPECT_EQ(meter.live(), 0u);
            if (QUOR_isError(decoding.result)) {
                ++refused;
                EXPECT_EQ(QUOR_getErrorCode(decoding.result), QUOR_error_memory_limit)
                    << QUOR_getErrorName(decoding.result);
                EXPECT_TRUE(decoding.output.empty()) << "output before the refusal";
                // Refused only when the limit is short of what such a frame really needs: a block
                // to gather its input, a block to decode into, its history, the engine's state.
                EXPECT_LT(limit, (size_t{2} << blockLog) + (size_t{256} << 10));
            } else {
                ++decoded;
                EXPECT_EQ(decoding.result, 0u);
                EXPECT_TRUE(decoding.output == content);
            }
            // Every frame this version writes fits the default limit.
            EXPECT_TRUE(limit != QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT || !QUOR_isError(decoding.result));
        }
    }
    // The table reaches both sides of the limit.
    EXPECT_GT(refused, 0);
    EXPECT_GT(decoded, 0);
}

// An LZMA2 frame needs its recorded dictionary on top of the blocks: refused before anything is
// allocated under a limit of the dictionary alone, decoded within one that adds the blocks.
TEST(MemoryLimit, Lzma2DictionaryCountsAgainstTheLimit) {
    const Bytes content = sample(3 << 19);  // two blocks of 1 MiB and less
    for (int level : {10, 13}) {
        const QUOR_parameters params = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        ASSERT_EQ(params.method, unsigned{QUOR_METHOD_LZMA2});
        const size_t dictionary = size_t{1} << params.dictLog;
        const Bytes frame = frame_with_params(params, content);
        for (size_t limit : {dictionary, dictionary + (size_t{3} << 20)}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", limit " + std::to_string(limit));
            Meter meter;
            const Decoding decoding = decode_with_limit(frame, limit, meter);
            EXPECT_LE(meter.peak(), limit) << "allocated beyond the limit";
            EXPECT_EQ(meter.live(), 0u);
            if (limit == dictionary) {
                EXPECT_EQ(QUOR_getErrorCode(decoding.result), QUOR_error_memory_limit) << QUOR_getErrorName(decoding.result);
                EXPECT_TRUE(decoding.output.empty()) << "output before the refusal";
                EXPECT_LT(meter.peak(), size_t{64} << 10) << "allocated for a frame it refused";
            } else {
                EXPECT_EQ(decoding.result, 0u) << QUOR_getErrorName(decoding.result);
                EXPECT_TRUE(decoding.output == content);
                EXPECT_GT(meter.peak(), dictionary);
            }
        }
    }
}

// A stream that decoded an LZMA2 frame does not keep its dictionary, the bulk of what the frame
// asked for, once it decodes a frame of another method.
TEST(MemoryLimit, Lzma2DictionaryIsReleasedForAFrameOfAnotherMethod) {
    const Bytes content = sample(3 << 19);  // two blocks: the frame keeps the level's dictionary
    const QUOR_parameters strong = QUOR_getParams(13, QUOR_CONTENTSIZE_UNKNOWN, 0);
    const size_t dictionary = size_t{1} << strong.dictLog;
    Meter meter;
    QUOR_DStream* zds = QUOR_createDStream_advanced(meter.quor());
    ASSERT_NE(zds, nullptr);
    Bytes decoded(content.size());
    for (const Bytes& frame : {frame_with_params(strong, content), frame_with_params(QUOR_getParams(3, 0, 0), content)}) {
        ASSERT_EQ(QUOR_resetDStream(zds), 0u);
        QUOR_inBuffer in{frame.data(), frame.size(), 0};
        QUOR_outBuffer out{decoded.data(), decoded.size(), 0};
        ASSERT_EQ(QUOR_decompressStream(zds, &out, &in), 0u);
        EXPECT_TRUE(decoded == content);
        if ((frame[4] & 3) == QUOR_METHOD_LZMA2) {  // the descriptor's method bits
            EXPECT_GT(meter.live(), dictionary) << "the LZMA2 frame's dictionary";
        } else {
            EXPECT_LT(meter.live(), dictionary) << "the deflate frame kept the LZMA2 dictionary";
        }
    }
    QUOR_freeDStream(zds);
    EXPECT_EQ(meter.live(), 0u);
}

// Frame headers asking for more than the format allows, each refused after the header with
// little more than the stream object allocated.
struct Oversized {
    const char* name;
    Bytes header;  // a frame's first bytes; the rest does not matter
};

std::ostream& operator<<(std::ostream& os, const Oversized& o) { return os << o.name; }

const Oversized kOversized[] = {
    // Several blocks, window byte 0xFF: blocks of 2^265 bytes.
    {"window_byte_ff", {0x28, 0xB5, 0x2F, 0xFD, 0x22, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // Window byte 11: blocks of 2^21, one step past the largest.
    {"window_byte_11", {0x28, 0xB5, 0x2F, 0xFD, 0x22, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // One block whose declared size is 2^62 bytes.
    {"single_block_of_2_pow_62",
     {0x28, 0xB5, 0x2F, 0xFD, 0x2E, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00, 0x00, 0x00}},
    // One block of 2^20 + 1 bytes.
    {"single_block_past_1_mib", {0x28, 0xB5, 0x2F, 0xFD, 0x2E, 0x81, 0x80, 0x40, 0x00, 0x00, 0x00, 0x00}},
    // LZMA2, dictionary code 15: 128 MiB, one step past the largest.
    {"lzma2_dictionary_code_15", {0x28, 0xB5, 0x2F, 0xFD, 0x23, 0x0A, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // LZMA2, dictionary code 0xFF: 2^267 bytes.
    {"lzma2_dictionary_code_ff", {0x28, 0xB5, 0x2F, 0xFD, 0x2B, 0x0A, 0xFF, 0x40, 0x00, 0x00, 0x00, 0x00}},
};

class OversizedHeader : public ::testing::TestWithParam<Oversized> {};

TEST_P(OversizedHeader, LibquorRefusesWithoutAllocatingBuffers) {
    Meter meter;
    QUOR_DStream* zds = QUOR_createDStream_advanced(meter.quor());
    ASSERT_NE(zds, nullptr);
    const size_t stream_object = meter.peak();
    QUOR_initDStream(zds);
    const Bytes& header = GetParam().header;
    Bytes window(1 << 16);
    QUOR_inBuffer in{header.data(), header.size(), 0};
    QUOR_outBuffer out{window.data(), window.size(), 0};
    const size_t result = QUOR_decompressStream(zds, &out, &in);
    ASSERT_TRUE(QUOR_isError(result));
    EXPECT_NE(QUOR_getErrorCode(result), QUOR_error_memory_allocation);
    EXPECT_EQ(out.pos, 0u);
    EXPECT_EQ(meter.peak(), stream_object) << "allocated for a frame it refused";
    QUOR_freeDStream(zds);
    EXPECT_EQ(meter.live(), 0u);
}

TEST_P(OversizedHeader, InflateRefusesWithoutAllocatingBuffers) {
    Meter meter;
    z_stream strm{};
    meter.attach(strm);
    ASSERT_EQ(inflateInit_(&strm, ZLIB_VERSION, kStreamSize), Z_OK);
    const Bytes& header = GetParam().header;
    Bytes window(1 << 16);
    strm.next_in = const_cast<Bytef*>(header.data());
    strm.avail_in = static_cast<uInt>(header.size());
    strm.next_out = window.data();
    strm.avail_out = static_cast<uInt>(window.size());
    // A frame refused by the memory limit is data the decoder cannot take: Z_DATA_ERROR, and
    // the stream ends.
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_DATA_ERROR);
    EXPECT_NE(strm.msg, nullptr);
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(strm.total_out, 0u);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(meter.live(), 0u);
    EXPECT_LT(meter.peak(), size_t{64} << 10) << "allocated a block buffer for a refused frame";
}

INSTANTIATE_TEST_SUITE_P(Headers, OversizedHeader, ::testing::ValuesIn(kOversized),
                         [](const auto& info) { return std::string(info.param.name); });

// z_inflate of the largest blocks the format allows stays within libquor's default limit.
TEST(MemoryLimit, InflateOfTheLargestBlocksStaysWithinTheDefaultLimit) {
    const Bytes content = sample(3 << 20, 9);
    const Bytes frame = frame_with_block_log(20, content);
    Meter meter;
    z_stream strm{};
    meter.attach(strm);
    ASSERT_EQ(inflateInit2_(&strm, 31, ZLIB_VERSION, kStreamSize), Z_OK);
    Bytes out(content.size() + 1);
    strm.next_in = const_cast<Bytef*>(frame.data());
    strm.avail_in = static_cast<uInt>(frame.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_TRUE(out == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(meter.live(), 0u);
    EXPECT_LE(meter.peak(), QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT + 4096);
}

// zlib headers that ask for a window beyond 32 KiB are zlib's to refuse, after the hand-over.
TEST(MemoryLimit, InflateHandsAnOversizedZlibWindowToZlibWhichRefusesIt) {
    Meter meter;
    z_stream strm{};
    meter.attach(strm);
    ASSERT_EQ(inflateInit_(&strm, ZLIB_VERSION, kStreamSize), Z_OK);
    // CMF 0x88: deflate with a 64 KiB window, which zlib does not support; FLG makes the check.
    Bytes stream = {0x88, 0x1C, 0x00, 0x00, 0x00, 0x00};
    Bytes window(1024);
    strm.next_in = stream.data();
    strm.avail_in = static_cast<uInt>(stream.size());
    strm.next_out = window.data();
    strm.avail_out = static_cast<uInt>(window.size());
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_DATA_ERROR);
    EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), 0);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(meter.live(), 0u);
    EXPECT_LT(meter.peak(), size_t{64} << 10);
}

}  // namespace
