// A decoder never allocates more than its memory limit for what a frame header asks: a frame
// that needs more is refused before the buffers are allocated, and a header that asks for a
// window or block beyond the format's range is refused outright. Measured through a counting
// QUOR_customMem on libquor's decoder and a counting zalloc on z_inflate.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/corpus.h"
#include "support/quor_counting_allocator.h"
#include "support/quor_frame_bytes.h"
#include "support/quor_stream_drivers.h"
#include "support/samples.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

Bytes sample(size_t size, unsigned seed = 5) { return letterSample(size, seed, "limit window block QUOR "); }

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

// ---- memory asked for by a hand-made header -------------------------------------------------

TEST(MemoryLimit, HeaderAskingForMoreThanTheLimitFailsBeforeAllocating) {
    using namespace quor_descriptor;
    struct Case {
        const char* name;
        Bytes header;
        size_t limit;   // refused under this limit
        size_t needs;   // and needing more than this under the default one
    };
    const Case cases[] = {
        // 1 MiB deflate blocks need about 2.2 MiB.
        {"deflate, 1 MiB blocks", frameHeader(kDeflate | kHasChecksum, {10}), size_t{1} << 20, size_t{1} << 20},
        // The strongest level's LZMA2 dictionary, 64 MiB, with 1 MiB blocks: about 66 MiB.
        {"LZMA2, 64 MiB dictionary", frameHeader(kLzma2 | kHasChecksum, {10, 14}), size_t{64} << 20, size_t{64} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter;
        QUOR_DStream* zds = QUOR_createDStream_advanced(meter.quor());
        ASSERT_NE(zds, nullptr);
        const size_t recordOnly = meter.live();
        ASSERT_EQ(QUOR_setDStreamMemoryLimit(zds, c.limit), 0u);
        QUOR_initDStream(zds);
        uint8_t out[16];
        QUOR_inBuffer in{c.header.data(), c.header.size(), 0};
        QUOR_outBuffer o{out, sizeof out, 0};
        EXPECT_EQ(QUOR_getErrorCode(QUOR_decompressStream(zds, &o, &in)), QUOR_error_memory_limit);
        EXPECT_EQ(meter.peak(), recordOnly);
        // The default limit lets the same header through.
        QUOR_setDStreamMemoryLimit(zds, 0);
        QUOR_initDStream(zds);
        in.pos = 0;
        EXPECT_FALSE(QUOR_isError(QUOR_decompressStream(zds, &o, &in)));
        EXPECT_GT(meter.peak(), c.needs);
        EXPECT_LE(meter.peak(), QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT);
        QUOR_freeDStream(zds);
        EXPECT_EQ(meter.live(), 0u);
    }
}

// ---- libquor's streaming decoder, driven through windows ------------------------------------

// Peak memory of a decompression stream with this limit decoding src, and its last result.
struct LimitedDecode {
    std::size_t peak;
    Decoded dec;
};
LimitedDecode measured_decode(const Bytes& src, std::size_t limit) {
    CountingAllocator a;
    QUOR_DStream* zds = QUOR_createDStream_advanced(a.mem());
    EXPECT_NE(zds, nullptr);
    EXPECT_FALSE(QUOR_isError(QUOR_setDStreamMemoryLimit(zds, limit)));
    EXPECT_FALSE(QUOR_isError(QUOR_initDStream(zds)));
    Decoded dec = streamDecode(zds, src.data(), src.size(), {});
    QUOR_freeDStream(zds);
    EXPECT_EQ(a.liveBlocks(), 0u);
    return {a.peakBytes, dec};
}

// What a decompression stream needs for itself, whatever the frame: measured on an empty frame
// pledged empty, which asks for the least.
std::size_t fixed_decoder_memory() {
    Encoded empty = streamCompress({}, 0, {}, nullptr, 0);
    EXPECT_TRUE(empty.ok());
    return measured_decode(empty.frame, std::size_t(1) << 30).peak;
}

TEST(MemoryLimit, FrameNeedingMoreThanTheLimitIsRefused) {
    const int level = QUOR_maxCLevel();
    const std::size_t block = std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
    const Bytes data = corpusSlice(2 * block + 1, "lcet10.txt");
    Encoded enc = streamCompress(data, level);
    ASSERT_TRUE(enc.ok());
    const std::size_t fixed = fixed_decoder_memory();

    LimitedDecode refused = measured_decode(enc.frame, block / 2);
    EXPECT_EQ(QUOR_getErrorCode(refused.dec.result), QUOR_error_memory_limit)
        << "a frame of " << block << "-byte blocks within " << block / 2 << ": " << QUOR_getErrorName(refused.dec.result);
    EXPECT_TRUE(refused.dec.out.empty());
    EXPECT_LE(refused.peak, fixed) << "allocated for a frame it then refused";

    for (std::size_t limit : {std::size_t(1) << 30, std::size_t(0)}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " (0: the default)");
        LimitedDecode allowed = measured_decode(enc.frame, limit);
        ASSERT_TRUE(allowed.dec.complete()) << QUOR_getErrorName(allowed.dec.result);
        EXPECT_TRUE(sameBytes(data, allowed.dec.out));
    }
}

// ---- hostile headers --------------------------------------------------------------------
// A header checksum guards every header, so a hostile one is made by trying all 256 values of
// its checksum byte: one of them passes, and the decoder then acts on what the header asks.

// Where the header checksum byte of a frame lies (the layout of docs/frame-format.md).
std::size_t header_checksum_offset(const Bytes& frame) {
    const unsigned descriptor = frame.at(4);
    const bool single_block = descriptor & 0x04, has_size = descriptor & 0x08, has_dict = descriptor & 0x10;
    std::size_t pos = single_block ? 5 : 6;
    if (has_size) {
        while (frame.at(pos++) & 0x80) {
        }
    }
    return pos + (has_dict ? 4 : 0);
}

struct HostileResults {
    std::vector<QUOR_ErrorCode> codes;  // one per checksum value; QUOR_error_none: decoded
    std::size_t worst_peak = 0;
};

// Decodes `frame` with each of the 256 values of its header checksum byte under `limit`; a
// decoding that completes must give `original` when it is given. (A rewritten header may
// describe another valid frame, for instance a stored one without a checksum.)
HostileResults try_every_checksum(Bytes frame, std::size_t limit, const Bytes* original) {
    HostileResults results;
    const std::size_t at = header_checksum_offset(frame);
    for (unsigned value = 0; value < 256; ++value) {
        frame[at] = static_cast<unsigned char>(value);
        LimitedDecode d = measured_decode(frame, limit);
        EXPECT_FALSE(d.dec.stuck) << "checksum value " << value;
        if (d.dec.complete() && original) {
            EXPECT_TRUE(sameBytes(*original, d.dec.out)) << "checksum value " << value;
        }
        results.codes.push_back(d.dec.complete() ? QUOR_error_none : QUOR_getErrorCode(d.dec.result));
        results.worst_peak = std::max(results.worst_peak, d.peak);
    }
    return results;
}

std::size_t count(const HostileResults& r, QUOR_ErrorCode code) {
    return static_cast<std::size_t>(std::count(r.codes.begin(), r.codes.end(), code));
}

// A small frame of several blocks (a flush ends the first), so that its header has a block size.
struct MultiBlockFixture : ::testing::Test {
    const Bytes data = corpusSlice(3000);
    Bytes frame;
    void SetUp() override {
        Encoded enc = streamCompress(data, 1, {}, nullptr, QUOR_CONTENTSIZE_UNKNOWN, FlushPlan{{1500}, nullptr});
        ASSERT_TRUE(enc.ok());
        frame = enc.frame;
        ASSERT_FALSE(frame.at(4) & 0x04) << "expected a frame of several blocks";
    }
};

// A header asking for the largest block (1 MiB) is refused under a smaller limit before
// anything is allocated, and decodes under the default limit.
TEST_F(MultiBlockFixture, LargestBlockSizeOverTheLimitIsRefused) {
    Bytes hostile = frame;
    hostile[5] = 10;
    const std::size_t fixed = fixed_decoder_memory();
    HostileResults limited = try_every_checksum(hostile, 256 << 10, &data);
    EXPECT_EQ(count(limited, QUOR_error_memory_limit), 1u);
    EXPECT_EQ(count(limited, QUOR_error_header_checksum), 255u);
    EXPECT_LE(limited.worst_peak, fixed);
    HostileResults unlimited = try_every_checksum(hostile, 0, &data);
    EXPECT_EQ(count(unlimited, QUOR_error_none), 1u) << "the same header within the default limit";
}

// Every descriptor and block-size value, with the checksum that lets it through: the decoder
// never allocates more than the limit beyond its own state, and never stalls.
TEST_F(MultiBlockFixture, NoDescriptorOrBlockSizeGetsPastTheLimit) {
    const std::size_t limit = 64 << 10;
    const std::size_t fixed = fixed_decoder_memory();
    for (std::size_t field : {std::size_t(4), std::size_t(5)}) {
        for (unsigned value = 0; value < 256; ++value) {
            Bytes hostile = frame;
            hostile[field] = static_cast<unsigned char>(value);
            if (field == 4 && header_checksum_offset(hostile) >= hostile.size()) continue;
            SCOPED_TRACE("byte " + std::to_string(field) + " = " + std::to_string(value));
            HostileResults r = try_every_checksum(hostile, limit, nullptr);
            ASSERT_LE(r.worst_peak, fixed + limit);
        }
    }
}

// A single-block frame may not claim more than 1 MiB, however it is checksummed.
TEST(QuorHostileHeader, HugeSingleBlockIsRefusedBeforeAllocating) {
    const Bytes data = corpusSlice(2000);
    Encoded enc = streamCompress(data, 1, {}, nullptr, data.size());
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(enc.frame.at(4) & 0x04) << "expected a single-block frame";
    const std::size_t header_end = header_checksum_offset(enc.frame) + 1;
    const std::size_t fixed = fixed_decoder_memory();
    for (unsigned long long claimed : {(1ULL << 20) + 1, 1ULL << 32, 1ULL << 62, ~0ULL}) {
        SCOPED_TRACE("content size " + std::to_string(claimed));
        Bytes hostile(enc.frame.begin(), enc.frame.begin() + 5);
        for (unsigned long long v = claimed;; v >>= 7) {
            hostile.push_back(static_cast<unsigned char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        hostile.push_back(0);  // the header checksum, tried with every value
        hostile.insert(hostile.end(), enc.frame.begin() + static_cast<std::ptrdiff_t>(header_end), enc.frame.end());
        HostileResults r = try_every_checksum(hostile, 0, &data);
        EXPECT_EQ(count(r, QUOR_error_none), 0u);
        EXPECT_LE(r.worst_peak, fixed);
    }
}

}  // namespace
