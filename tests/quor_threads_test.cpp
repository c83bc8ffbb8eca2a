// Compression with worker threads: the frame must not depend on the number of workers (only on
// the content, the level and the flushes), must decode back to the content with every decoder,
// must mark where a decoder may begin afresh, and must fail cleanly, with nothing left
// allocated or running, when memory runs out.
#include "support/corpus.h"
#include "support/quor_counting_allocator.h"
#include "support/quor_frame_bytes.h"
#include "support/quor_levels.h"
#include "support/quor_stream_drivers.h"
#include "quor/errors.h"
#include "support/samples.h"

#include <cstring>
#include <string>

namespace {

using namespace testing_support;

// Log-like text with a stretch of noise in the middle, so that some blocks are stored raw.
Bytes mixed_input(std::size_t n, unsigned seed = 7) {
    const std::string text = testing_support::wordSample(
        n, seed, {"GET ", "POST ", "/api/v1/", "users ", "orders ", "status=200 ", "status=500 ", "time=",
                  "12ms\n", "7ms\n", "worker-3 ", "worker-11 ", "2026-12-21T10:", "00:01 ", "43:17 "});
    Bytes out(text.begin(), text.end());
    const std::size_t noise = std::min<std::size_t>(n / 5, 300000);
    const Bytes random = randomBytes(noise, seed);
    std::copy(random.begin(), random.end(), out.begin() + static_cast<std::ptrdiff_t>(n / 3));
    return out;
}

std::size_t block_size(int level) { return std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog; }

struct StreamSetup {
    int level = 1;
    unsigned workers = 0;
    Windows windows{};
    FlushPlan flushes{};
    const Bytes* dict = nullptr;
    unsigned long long pledged = QUOR_CONTENTSIZE_UNKNOWN;
};

Encoded compress_with(const Bytes& data, const StreamSetup& s, QUOR_customMem mem = {}) {
    QUOR_CStream* zcs = QUOR_createCStream_advanced(mem);
    if (zcs == nullptr) return {quor::errorResult(QUOR_error_memory_allocation), {}};
    Encoded enc;
    std::size_t r = QUOR_setNbWorkers(zcs, s.workers);
    if (!QUOR_isError(r)) {
        QUOR_parameters p = QUOR_getParams(s.level, s.pledged, s.dict ? s.dict->size() : 0);
        r = QUOR_initCStream_advanced(zcs, s.dict ? s.dict->data() : nullptr, s.dict ? s.dict->size() : 0, p,
                                      s.pledged);
    }
    if (QUOR_isError(r))
        enc.error = r;
    else
        enc = streamFrame(zcs, data, s.windows, s.flushes);
    QUOR_freeCStream(zcs);
    return enc;
}

// Every decoder gives the content back.
void expect_round_trip(const Encoded& enc, const Bytes& data, const Bytes* dict = nullptr) {
    ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
    Decoded streamed = streamDecompress(enc.frame, Windows{}, dict);
    EXPECT_TRUE(streamed.complete()) << QUOR_getErrorName(streamed.result);
    EXPECT_TRUE(sameBytes(data, streamed.out));
    if (dict == nullptr) {
        OneShot whole = oneShotDecompress(enc.frame, data.size());
        EXPECT_EQ(whole.result, data.size()) << QUOR_getErrorName(whole.result);
        EXPECT_TRUE(sameBytes(data, whole.out));
    }
}

const unsigned kWorkerCounts[] = {1, 2, 4, 8};

// The frame written with each worker count of kWorkerCounts is the one written with one
// worker, and it decodes back. Returns that frame.
Encoded expect_same_for_every_count(const Bytes& data, StreamSetup s) {
    s.workers = 1;
    const Encoded reference = compress_with(data, s);
    expect_round_trip(reference, data, s.dict);
    for (unsigned workers : kWorkerCounts) {
        s.workers = workers;
        const Encoded enc = compress_with(data, s);
        EXPECT_TRUE(enc.ok()) << workers << " workers: " << QUOR_getErrorName(enc.error);
        EXPECT_TRUE(sameBytes(reference.frame, enc.frame)) << workers << " workers";
    }
    return reference;
}

// ---- the frame does not depend on the worker count --------------------------------------------

// LZ4 (accelerated and not), ISA-L (stream levels), libdeflate (fast and strong).
const int kLevels[] = {-5, 1, 2, 3, 4, 6, 9};

struct SizeCase {
    const char* name;
    long blocks;  // whole blocks of the level
    long extra;   // bytes beyond them (may be negative)
};
const SizeCase kSizes[] = {
    {"one block less a byte", 1, -1}, {"one block", 1, 0},         {"one block and a byte", 1, 1},
    {"two blocks", 2, 0},             {"three blocks and seven", 3, 7}, {"twenty blocks less one", 20, -1},
};

class WorkerCountIndependence : public ::testing::TestWithParam<int> {};

TEST_P(WorkerCountIndependence, AroundBlockBoundaries) {
    const int level = GetParam();
    const std::size_t block = block_size(level);
    for (const SizeCase& c : kSizes) {
        if (underSlowChecker() && c.blocks > 3) continue;
        SCOPED_TRACE(c.name);
        const std::size_t n = static_cast<std::size_t>(static_cast<long>(block) * c.blocks + c.extra);
        const Bytes data = mixed_input(n);
        StreamSetup s;
        s.level = level;
        s.windows = {1 << 20, 1 << 20};
        expect_same_for_every_count(data, s);
    }
}

TEST_P(WorkerCountIndependence, UnevenPiecesAndSmallOutput) {
    const int level = GetParam();
    const Bytes data = mixed_input(3 * block_size(level) + 12345);
    StreamSetup s;
    s.level = level;
    s.windows = {1 << 20, 1 << 20};
    const Encoded reference = expect_same_for_every_count(data, s);
    for (Windows w : {Windows{7777, 3001}, Windows{100000, 1}, Windows{1, 65536}}) {
        if (underSlowChecker() && (w.in == 1 || w.out == 1)) continue;
        SCOPED_TRACE(describe(w));
        for (unsigned workers : {1u, 4u}) {
            s.workers = workers;
            s.windows = w;
            const Encoded enc = compress_with(data, s);
            EXPECT_TRUE(sameBytes(reference.frame, enc.frame)) << workers << " workers";
        }
    }
}

TEST_P(WorkerCountIndependence, Flushes) {
    const int level = GetParam();
    const std::size_t block = block_size(level);
    const Bytes data = mixed_input(4 * block + 999);
    // A flush in the first block, right on a boundary, twice in a row, and often in a stretch.
    std::vector<std::size_t> at = {1000, block, block, block + 1, 2 * block + 5};
    for (std::size_t pos = 2 * block + 6; pos < 3 * block; pos += block / 7) at.push_back(pos);
    StreamSetup s;
    s.level = level;
    s.windows = {50000, 1 << 20};
    s.flushes.at = at;
    s.flushes.afterFlush = [&](const Bytes& written, std::size_t given) {
        // Everything given so far decodes from what has been written.
        QUOR_DStream* zds = QUOR_createDStream();
        QUOR_initDStream(zds);
        Decoded partial = streamDecode(zds, written.data(), written.size(), Windows{});
        QUOR_freeDStream(zds);
        EXPECT_FALSE(partial.failed()) << QUOR_getErrorName(partial.result);
        EXPECT_EQ(partial.out.size(), given);
    };
    expect_same_for_every_count(data, s);
}

TEST_P(WorkerCountIndependence, DictionaryAndPledgedSize) {
    const int level = GetParam();
    const Bytes data = mixed_input(3 * block_size(level) + 5);
    const Bytes dict = mixed_input(40000, 99);
    StreamSetup s;
    s.level = level;
    s.dict = &dict;
    expect_same_for_every_count(data, s);
    s.dict = nullptr;
    s.pledged = data.size();
    expect_same_for_every_count(data, s);
}

INSTANTIATE_TEST_SUITE_P(Levels, WorkerCountIndependence, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                   : "level" + std::to_string(info.param);
                         });

// ---- what workers write -------------------------------------------------------------------------

struct ScannedBlock {
    std::size_t contentOffset;
    std::size_t decoded;
    bool compressed;
    bool fresh;
};

// The blocks of a frame of several blocks, read from their headers.
std::vector<ScannedBlock> scan_blocks(const Bytes& frame, bool* marks_fresh_starts) {
    std::vector<ScannedBlock> blocks;
    std::size_t pos = 4;
    const unsigned descriptor = frame[pos++];
    EXPECT_EQ(descriptor & 0x04, 0u) << "a single-block frame";
    const unsigned method = descriptor & 3;
    *marks_fresh_starts = (frame[pos++] & 0x10) != 0;
    if (method == QUOR_METHOD_LZMA2) ++pos;
    if (descriptor & 0x08)
        while (frame[pos++] & 0x80) {
        }
    if (descriptor & 0x10) pos += 4;
    ++pos;  // header checksum
    std::size_t offset = 0;
    for (;;) {
        const unsigned field = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
        pos += 3;
        ScannedBlock b{offset, field >> 3, ((field >> 1) & 3) == 1, false};
        if (b.compressed) {
            const unsigned decoded = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
            pos += 3;
            b.decoded = decoded & 0x1FFFFF;
            b.fresh = (decoded >> 22) & 1;
        }
        pos += field >> 3;
        offset += b.decoded;
        blocks.push_back(b);
        if (field & 1) break;
    }
    return blocks;
}

TEST(WorkerFrames, MarkFreshStartsAtLeastEveryMebibyte) {
    for (int level : {1, 3}) {
        SCOPED_TRACE(level);
        const Bytes data = mixed_input(std::size_t(5) << 20);
        StreamSetup s;
        s.level = level;
        s.workers = 3;
        s.windows = {1 << 20, 1 << 20};
        const Encoded enc = compress_with(data, s);
        ASSERT_TRUE(enc.ok());
        bool marks = false;
        const std::vector<ScannedBlock> blocks = scan_blocks(enc.frame, &marks);
        EXPECT_TRUE(marks);
        std::size_t last_start = 0;
        for (const ScannedBlock& b : blocks) {
            // A raw block cannot carry the mark; the run after it begins afresh all the same.
            if (b.fresh || !b.compressed) last_start = b.contentOffset;
            EXPECT_LE(b.contentOffset - last_start, (std::size_t(1) << 20) + block_size(level))
                << "block at " << b.contentOffset;
        }
        EXPECT_TRUE(blocks.front().fresh);
    }
}

TEST(WorkerFrames, LibdeflateBlocksAllBeginAfreshAndKeepTheSingleThreadedRatio) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    StreamSetup s;
    s.level = 6;
    const Encoded single = compress_with(data, s);
    s.workers = 2;
    const Encoded workers = compress_with(data, s);
    ASSERT_TRUE(single.ok() && workers.ok());
    bool marks = false;
    for (const ScannedBlock& b : scan_blocks(workers.frame, &marks))
        if (b.compressed) {
            EXPECT_TRUE(b.fresh) << "block at " << b.contentOffset;
        }
    // The same blocks; only the marks differ.
    EXPECT_EQ(single.frame.size(), workers.frame.size());
}

TEST(WorkerFrames, RatioWithinHalfAPercentOfOneThread) {
    const Bytes data = mixed_input(std::size_t(6) << 20);
    for (int level : {-5, 1, 2, 3, 4, 9}) {
        SCOPED_TRACE(level);
        StreamSetup s;
        s.level = level;
        s.windows = {1 << 20, 1 << 20};
        const Encoded single = compress_with(data, s);
        s.workers = 4;
        const Encoded workers = compress_with(data, s);
        ASSERT_TRUE(single.ok() && workers.ok());
        EXPECT_LE(static_cast<double>(workers.frame.size()), static_cast<double>(single.frame.size()) * 1.005);
    }
}

TEST(WorkerFrames, LevelsWithoutWorkersAndSmallContentAreWrittenAsWithout) {
    // Stored and LZMA2 frames, and content that fits one block, are coded on the caller's thread.
    for (int level : {0, 10, 1, 6}) {
        SCOPED_TRACE(level);
        const bool small = level == 1 || level == 6;
        const Bytes data = mixed_input(small ? block_size(level) : 3 * block_size(level) + 1);
        StreamSetup s;
        s.level = level;
        const Encoded none = compress_with(data, s);
        s.workers = 4;
        const Encoded four = compress_with(data, s);
        ASSERT_TRUE(none.ok() && four.ok());
        EXPECT_TRUE(sameBytes(none.frame, four.frame));
    }
}

TEST(WorkerFrames, OneShotMatchesTheStreamWithItsSizePledged) {
    // Blocks and a few bytes, and whole blocks only.
    const std::pair<int, std::size_t> cases[] = {{1, 3}, {3, 3}, {6, 3}, {1, 0}, {6, 0}};
    for (const auto& [level, extra] : cases) {
        SCOPED_TRACE("level " + std::to_string(level) + ", extra " + std::to_string(extra));
        const Bytes data = mixed_input((extra == 0 ? 2 : 5) * block_size(level) + extra);
        StreamSetup s;
        s.level = level;
        s.workers = 2;
        s.pledged = data.size();
        const Encoded streamed = compress_with(data, s);
        ASSERT_TRUE(streamed.ok());
        for (unsigned workers : {0u, 1u, 8u}) {
            Bytes frame(QUOR_compressBound(data.size()));
            const std::size_t r = QUOR_compress_advanced(frame.data(), frame.size(), data.data(), data.size(), level,
                                                         workers, QUOR_customMem{});
            ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
            frame.resize(r);
            if (workers == 0) {
                EXPECT_TRUE(sameBytes(oneShotCompress(data, level).frame, frame));
            }
            // libdeflate levels mark their fresh starts without workers too: the same frame.
            if (workers > 0 || level != 1) {
                EXPECT_TRUE(sameBytes(streamed.frame, frame)) << workers << " workers";
            }
            // A destination one byte short is refused.
            Bytes tight(r - 1);
            EXPECT_EQ(QUOR_getErrorCode(QUOR_compress_advanced(tight.data(), tight.size(), data.data(), data.size(),
                                                               level, workers, QUOR_customMem{})),
                      QUOR_error_dst_too_small);
        }
    }
}

TEST(WorkerFrames, StreamReusedAcrossFramesResetsAndCounts) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    StreamSetup s;
    s.level = 1;
    s.workers = 4;
    const Encoded reference = compress_with(data, s);
    ASSERT_TRUE(reference.ok());

    QUOR_CStream* zcs = QUOR_createCStream();
    ASSERT_EQ(QUOR_setNbWorkers(zcs, 4), 0u);
    ASSERT_EQ(QUOR_initCStream(zcs, 1), 0u);
    // Abandon a frame with blocks under way.
    Bytes out(64);
    QUOR_outBuffer o{out.data(), out.size(), 0};
    QUOR_inBuffer in{data.data(), data.size(), 0};
    ASSERT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &o, &in)));
    ASSERT_EQ(QUOR_resetCStream(zcs, 0), 0u);
    EXPECT_TRUE(sameBytes(reference.frame, streamFrame(zcs, data, Windows{}).frame));
    // Another count, then none, then workers again, on the same stream.
    for (unsigned workers : {8u, 0u, 2u}) {
        ASSERT_EQ(QUOR_setNbWorkers(zcs, workers), 0u);
        ASSERT_EQ(QUOR_resetCStream(zcs, 0), 0u);
        const Encoded enc = streamFrame(zcs, data, Windows{});
        if (workers == 0)
            EXPECT_TRUE(sameBytes(streamCompress(data, 1).frame, enc.frame));
        else
            EXPECT_TRUE(sameBytes(reference.frame, enc.frame)) << workers;
    }
    EXPECT_EQ(QUOR_getErrorCode(QUOR_setNbWorkers(zcs, QUOR_WORKERS_MAX + 1)), QUOR_error_parameter_invalid);
    QUOR_freeCStream(zcs);  // freed with nothing under way

    // And freed with blocks under way.
    zcs = QUOR_createCStream();
    ASSERT_EQ(QUOR_setNbWorkers(zcs, 8), 0u);
    ASSERT_EQ(QUOR_initCStream(zcs, 3), 0u);
    o = {out.data(), out.size(), 0};
    in = {data.data(), data.size(), 0};
    ASSERT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &o, &in)));
    QUOR_freeCStream(zcs);
}

// ---- the decoders and the marks ----------------------------------------------------------------

// Sets the block-size byte (right after the descriptor) and looks for a header checksum (the
// header's last byte) that the decoder accepts with it; false when none does.
bool rewrite_block_size_byte(Bytes& frame, unsigned char value, std::size_t header_size) {
    frame[5] = value;
    for (int c = 0; c < 256; ++c) {
        frame[header_size - 1] = static_cast<unsigned char>(c);
        if (QUOR_getFrameContentSize(frame.data(), frame.size()) != QUOR_CONTENTSIZE_ERROR) return true;
    }
    return false;
}

TEST(WorkerFrames, TheFreshStartMarkNeedsTheHeaderFlag) {
    const Bytes data = mixed_input(std::size_t(1) << 20);
    StreamSetup s;
    s.level = 1;
    s.workers = 2;
    s.pledged = data.size();
    Encoded enc = compress_with(data, s);
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(enc.frame[5] & 0x10);
    // Magic, descriptor, block size, 3-byte content size, checksum.
    const std::size_t header_size = 4 + 1 + 1 + 3 + 1;
    // Without the header flag, a marked block is corrupt.
    Bytes unflagged = enc.frame;
    ASSERT_TRUE(rewrite_block_size_byte(unflagged, static_cast<unsigned char>(enc.frame[5] & 0x0F), header_size));
    EXPECT_EQ(QUOR_getErrorCode(oneShotDecompress(unflagged, data.size()).result), QUOR_error_corrupt_block);
    EXPECT_EQ(QUOR_getErrorCode(streamDecompress(unflagged).result), QUOR_error_corrupt_block);
    // The other bits of the byte stay reserved.
    Bytes reserved = enc.frame;
    EXPECT_FALSE(rewrite_block_size_byte(reserved, static_cast<unsigned char>(enc.frame[5] | 0x20), header_size));
}

TEST(WorkerFrames, TheHeaderFlagIsRefusedInStoredAndLzma2Frames) {
    for (int level : {0, 10}) {
        SCOPED_TRACE(level);
        const Bytes data = mixed_input(3 * block_size(level) + 1);
        const Encoded enc = streamCompress(data, level);
        ASSERT_TRUE(enc.ok());
        Bytes flagged = enc.frame;
        // Magic, descriptor, block size, (LZMA2 dictionary,) checksum.
        const std::size_t header_size = level == 10 ? 4 + 1 + 1 + 1 + 1 : 4 + 1 + 1 + 1;
        EXPECT_TRUE(rewrite_block_size_byte(flagged, enc.frame[5], header_size));
        EXPECT_FALSE(rewrite_block_size_byte(flagged, static_cast<unsigned char>(enc.frame[5] | 0x10), header_size));
    }
}

// ---- decoding in pieces ----------------------------------------------------------------------

Bytes decompress_with(const Bytes& frame, std::size_t capacity, unsigned workers, std::size_t* result,
                      QUOR_customMem mem = {}) {
    Bytes out(capacity);
    *result = QUOR_decompress_advanced(out.data(), out.size(), frame.data(), frame.size(), workers, mem);
    if (!QUOR_isError(*result)) out.resize(*result);
    return out;
}

TEST(SplitDecoding, GivesTheContentBackForEveryWorkerCount) {
    for (int level : {-5, 1, 3, 6}) {
        SCOPED_TRACE(level);
        const Bytes data = mixed_input(std::size_t(5) << 20);
        StreamSetup s;
        s.level = level;
        s.workers = 4;
        s.flushes.at = {3000000, 3000100};
        const Encoded enc = compress_with(data, s);
        ASSERT_TRUE(enc.ok());
        // Frames back to back: with marks, without, with.
        Bytes frames = enc.frame;
        const Encoded plain = streamCompress(data, level);
        frames.insert(frames.end(), plain.frame.begin(), plain.frame.end());
        frames.insert(frames.end(), enc.frame.begin(), enc.frame.end());
        Bytes expected = data;
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), data.begin(), data.end());
        for (unsigned workers : {0u, 1u, 2u, 8u}) {
            std::size_t r = 0;
            const Bytes out = decompress_with(frames, expected.size(), workers, &r);
            ASSERT_EQ(r, expected.size()) << workers << " workers: " << QUOR_getErrorName(r);
            EXPECT_TRUE(sameBytes(expected, out)) << workers << " workers";
        }
    }
}

TEST(SplitDecoding, MarkedFramesStreamThroughTinyWindows) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    for (int level : {1, 3}) {
        StreamSetup s;
        s.level = level;
        s.workers = 2;
        const Encoded enc = compress_with(data, s);
        ASSERT_TRUE(enc.ok());
        const Decoded dec = streamDecompress(enc.frame, Windows{1, 4099});
        EXPECT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_FALSE(dec.stranded);
        EXPECT_TRUE(sameBytes(data, dec.out));
    }
}

// A frame whose marked block refers to the content before it is invalid: decoding in pieces
// finds it, and so does decoding in order, which reads a marked block without history too.
// Built from a frame written with no workers, whose LZ4 blocks all refer to their history, by
// marking its second block.
TEST(SplitDecoding, AMarkThatLiesIsCaught) {
    const Bytes data = repetitiveText(std::size_t(1) << 20);
    const Encoded plain = streamCompress(data, -1, Windows{}, nullptr, data.size());
    ASSERT_TRUE(plain.ok());
    bool marks = true;
    const std::vector<ScannedBlock> blocks = scan_blocks(plain.frame, &marks);
    ASSERT_FALSE(marks);
    ASSERT_GE(blocks.size(), 2u);
    ASSERT_TRUE(blocks[1].compressed);
    Bytes lying = plain.frame;
    const std::size_t header_size = 4 + 1 + 1 + 3 + 1;
    ASSERT_TRUE(rewrite_block_size_byte(lying, static_cast<unsigned char>(lying[5] | 0x10), header_size));
    // The second block's decoded-size field: after the first block's 6 header bytes and payload,
    // and the second block's own 3-byte header.
    const unsigned first_field = lying[header_size] | lying[header_size + 1] << 8 | lying[header_size + 2] << 16;
    const std::size_t second = header_size + 6 + (first_field >> 3);
    lying[second + 3 + 2] |= 0x40;  // bit 22
    std::size_t in_order = 0, split = 0;
    decompress_with(lying, data.size(), 0, &in_order);
    EXPECT_EQ(QUOR_getErrorCode(in_order), QUOR_error_corrupt_block);
    decompress_with(lying, data.size(), 4, &split);
    EXPECT_EQ(QUOR_getErrorCode(split), QUOR_error_corrupt_block);
}

// A level-1 frame of the data written by two workers (so that it marks fresh starts), its size
// recorded.
Encoded split_frame(const Bytes& data) {
    StreamSetup s;
    s.level = 1;
    s.workers = 2;
    s.pledged = data.size();
    return compress_with(data, s);
}

// Damage anywhere gets the answer the in-order decoder gives.
TEST(SplitDecoding, DamageGetsTheInOrderAnswer) {
    const Bytes data = mixed_input(std::size_t(4) << 20);
    const Encoded enc = split_frame(data);
    ASSERT_TRUE(enc.ok());
    const std::size_t n = enc.frame.size();
    struct Damage {
        const char* what;
        std::size_t at;
        bool cut;  // the frame ends at `at`; else the byte there is flipped
    };
    const Damage cases[] = {
        {"cut in a block header", 13, true},   {"cut in the middle", n / 2, true},
        {"cut before the checksum", n - 4, true}, {"cut in the checksum", n - 2, true},
        {"payload near the start", 200, false},   {"payload in the middle", n / 2, false},
        {"payload near the end", n - 100, false},  {"the checksum", n - 1, false},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        Bytes damaged = enc.frame;
        if (d.cut)
            damaged.resize(d.at);
        else
            damaged[d.at] ^= 0x5A;
        for (std::size_t capacity : {data.size(), data.size() / 3}) {
            std::size_t in_order = 0, split = 0;
            decompress_with(damaged, capacity, 0, &in_order);
            decompress_with(damaged, capacity, 8, &split);
            EXPECT_TRUE(QUOR_isError(in_order));
            EXPECT_EQ(QUOR_getErrorCode(in_order), QUOR_getErrorCode(split)) << "capacity " << capacity;
        }
    }
}

// ---- one answer for every worker count ----------------------------------------------------------

Decoded stream_decompress_with(const Bytes& frame, unsigned workers) {
    QUOR_DStream* zds = QUOR_createDStream();
    EXPECT_EQ(QUOR_setDStreamNbWorkers(zds, workers), 0u);
    EXPECT_EQ(QUOR_initDStream(zds), 0u);
    Decoded dec = streamDecode(zds, frame.data(), frame.size(), Windows{});
    QUOR_freeDStream(zds);
    return dec;
}

// What every decoder says of a frame, one-shot and stream at each worker count: the error, or
// "decoded" and the bytes.
struct Answer {
    std::string how;
    std::string said;
    Bytes out;
};

std::vector<Answer> answers_for(const Bytes& frame, std::size_t capacity) {
    std::vector<Answer> answers;
    auto said = [](std::size_t r) { return QUOR_isError(r) ? std::string(QUOR_getErrorName(r)) : "decoded"; };
    for (unsigned workers : {0u, 1u, 2u, 8u}) {
        std::size_t r = 0;
        Bytes out = decompress_with(frame, capacity, workers, &r);
        answers.push_back({"one-shot, " + std::to_string(workers) + " workers", said(r), QUOR_isError(r) ? Bytes{} : out});
        const Decoded dec = stream_decompress_with(frame, workers);
        answers.push_back({"stream, " + std::to_string(workers) + " workers",
                           dec.complete() ? "decoded" : dec.failed() ? said(dec.result) : "unfinished",
                           dec.complete() ? dec.out : Bytes{}});
    }
    return answers;
}

void expect_one_answer(const std::vector<Answer>& answers) {
    for (const Answer& a : answers) {
        EXPECT_EQ(a.said, answers[0].said) << a.how << " against " << answers[0].how;
        EXPECT_TRUE(sameBytes(answers[0].out, a.out)) << a.how;
    }
}

// Where each block of a frame of several blocks lies: [start, end) with its headers, and its mark.
struct BlockSpan {
    std::size_t start, end;
    bool fresh, last;
};

std::vector<BlockSpan> block_spans(const Bytes& frame, std::size_t header_size) {
    std::vector<BlockSpan> spans;
    for (std::size_t pos = header_size;;) {
        const unsigned field = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
        const bool compressed = ((field >> 1) & 3) == 1;
        const bool fresh = compressed && (frame[pos + 5] & 0x40) != 0;  // bit 22 of the decoded size
        const std::size_t end = pos + (compressed ? 6 : 3) + (field >> 3);
        spans.push_back({pos, end, fresh, (field & 1) != 0});
        pos = end;
        if (spans.back().last) return spans;
    }
}

// The frame with its blocks in this order (indices into spans); the last block stays last.
Bytes with_blocks(const Bytes& frame, const std::vector<BlockSpan>& spans, const std::vector<std::size_t>& order) {
    Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(spans[0].start));
    for (std::size_t i : order)
        out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(spans[i].start),
                   frame.begin() + static_cast<std::ptrdiff_t>(spans[i].end));
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(spans.back().start), frame.end());
    return out;
}

// A frame whose unmarked blocks refer back past a fresh start is invalid. Decoded in order it
// used to decode (with the content before the mark as history) or fail on its checksum or size,
// while the split decoders refused it as a corrupt block: the answer depended on the worker count.
TEST(SplitDecoding, RegressionBlocksReferringBeforeAMarkGetOneAnswerForEveryWorkerCount) {
    // 1 KiB deflate blocks; its third block, unmarked, refers to the first, before the second's mark.
    const Bytes found = {
        0x28, 0xb5, 0x2f, 0xfd, 0x01, 0x10, 0x7d, 0x92, 0x00, 0x00, 0x40, 0x00, 0x40, 0x8f, 0x61, 0x62, 0x63, 0x64, 0x65,
        0x66, 0x67, 0x68, 0x08, 0x00, 0x20, 0x50, 0x64, 0x65, 0x66, 0x67, 0x68, 0x92, 0x00, 0x00, 0x40, 0x00, 0x40, 0x8f,
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x08, 0x00, 0x20, 0x50, 0x33, 0x34, 0x35, 0x36, 0x37, 0x6b, 0x00,
        0x00, 0x40, 0x00, 0x00, 0x04, 0x48, 0x00, 0x0f, 0x08, 0x00, 0x20, 0x50, 0x64, 0x65, 0x66, 0x67, 0x68};
    {
        SCOPED_TRACE("the frame found");
        const std::vector<Answer> answers = answers_for(found, 1000);
        EXPECT_EQ(answers[0].said, QUOR_getErrorName(quor::errorResult(QUOR_error_corrupt_block)));
        expect_one_answer(answers);
    }
    // Frames written with workers (a mark every MiB) in 1 KiB blocks, with their blocks dropped
    // or swapped around a mark. The content, text, repeats every 4 KiB, so that the blocks after
    // the first few of each piece refer 4 KiB back.
    const Bytes chunk = mixed_input(4096, 3);
    Bytes data;
    while (data.size() < 2200000) data.insert(data.end(), chunk.begin(), chunk.end());
    for (int level : {-1, 1}) {
        SCOPED_TRACE(level);
        QUOR_CStream* zcs = QUOR_createCStream();
        ASSERT_EQ(QUOR_setNbWorkers(zcs, 2), 0u);
        QUOR_parameters params = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        params.blockLog = 10;
        ASSERT_EQ(QUOR_initCStream_advanced(zcs, nullptr, 0, params, QUOR_CONTENTSIZE_UNKNOWN), 0u);
        const Encoded enc = streamFrame(zcs, data, Windows{1 << 20, 1 << 20});
        QUOR_freeCStream(zcs);
        ASSERT_TRUE(enc.ok());
        ASSERT_TRUE(enc.frame[5] & 0x10);
        const std::vector<BlockSpan> spans = block_spans(enc.frame, 4 + 1 + 1 + 1);
        std::vector<std::size_t> in_order(spans.size() - 1);
        for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
        std::size_t mutations = 0;
        for (std::size_t m = 1; m + 2 < spans.size(); ++m) {
            if (!spans[m].fresh || spans[m + 1].fresh) continue;
            std::vector<std::vector<std::size_t>> orders;
            for (std::size_t drop : {m - 1, m}) {  // the marked block, or the one before
                orders.push_back(in_order);
                orders.back().erase(orders.back().begin() + static_cast<std::ptrdiff_t>(drop));
            }
            for (std::size_t at : {m - 1, m}) {  // swapped with the block before, or after
                orders.push_back(in_order);
                std::swap(orders.back()[at], orders.back()[at + 1]);
            }
            for (const auto& order : orders) {
                SCOPED_TRACE("mutation " + std::to_string(mutations++) + " near block " + std::to_string(m));
                expect_one_answer(answers_for(with_blocks(enc.frame, spans, order), data.size()));
            }
        }
        EXPECT_GT(mutations, 7u);
    }
}

// Faults in the block headers of a later piece, or in its place in the frame, are caught by the
// one block reader every decoder uses: the same error from the one-shot and the stream decoder,
// split or not, and nothing decoded past what the in-order decoder gives.
TEST(SplitDecoding, BlockFaultsInALaterPieceGetOneAnswerForEveryWorkerCount) {
    const Bytes data = mixed_input(std::size_t(7) << 19);
    const Encoded enc = split_frame(data);
    ASSERT_TRUE(enc.ok());
    std::size_t header_size = 6;  // magic, descriptor, block size, then the content size
    while (enc.frame[header_size] & 0x80) ++header_size;
    header_size += 2;  // its last byte, the header checksum
    const std::vector<BlockSpan> spans = block_spans(enc.frame, header_size);
    std::vector<std::size_t> marks;
    for (std::size_t i = 1; i + 1 < spans.size(); ++i)
        if (spans[i].fresh) marks.push_back(i);
    ASSERT_GE(marks.size(), 2u);
    const std::size_t first = marks[0], second = marks[1];  // the second piece is [first, second)
    std::vector<std::size_t> in_order(spans.size() - 1);
    for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    std::vector<std::size_t> dropped = in_order, repeated = in_order;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(first), dropped.begin() + static_cast<std::ptrdiff_t>(second));
    repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(second), in_order.begin() + static_cast<std::ptrdiff_t>(first),
                    in_order.begin() + static_cast<std::ptrdiff_t>(second));
    // A byte of the decoded-size field (offset 3 to 5 in a compressed block's header) of a block
    // inside the second piece, set to its value with `bits` or'ed in.
    auto with_field_bits = [&](std::size_t block, std::size_t offset, unsigned char bits) {
        Bytes f = enc.frame;
        f[spans[block].start + offset] |= bits;
        return f;
    };
    const std::size_t inside = first + 1;
    ASSERT_LT(inside, second);
    const struct {
        const char* what;
        Bytes frame;
        QUOR_ErrorCode error;
    } cases[] = {
        {"a piece dropped: less content than recorded", with_blocks(enc.frame, spans, dropped), QUOR_error_content_size},
        {"a piece repeated: more content than recorded", with_blocks(enc.frame, spans, repeated), QUOR_error_content_size},
        {"the reserved bit of a decoded size", with_field_bits(inside, 5, 0x80), QUOR_error_corrupt_block},
        {"a fresh start that goes on with the stream before it", with_field_bits(first, 5, 0x20), QUOR_error_corrupt_block},
        {"a decoded size above the block size", with_field_bits(inside, 5, 0x10), QUOR_error_corrupt_block},
        {"block type 3", with_field_bits(inside, 0, 0x06), QUOR_error_corrupt_block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Answer> answers = answers_for(c.frame, 2 * data.size());
        EXPECT_EQ(answers[0].said, QUOR_getErrorName(quor::errorResult(c.error)));
        expect_one_answer(answers);
    }
}

TEST(SplitDecoding, RefusedAllocationsFailCleanly) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    StreamSetup s;
    s.level = 3;
    s.workers = 2;
    const Encoded enc = compress_with(data, s);
    ASSERT_TRUE(enc.ok());
    for (long at = 0;; ++at) {
        CountingAllocator allocator;
        allocator.failAt = at;
        std::size_t r = 0;
        const Bytes out = decompress_with(enc.frame, data.size(), 4, &r, allocator.mem());
        EXPECT_EQ(allocator.liveBlocks(), 0u);
        if (!allocator.failureInjected) {
            EXPECT_TRUE(sameBytes(data, out));
            break;
        }
        EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_memory_allocation) << "refusal " << at;
    }
}

// ---- memory ------------------------------------------------------------------------------------

// Refuses each allocation in turn, from the stream's creation to the frame's end: every refusal
// fails the call that met it with QUOR_error_memory_allocation (nothing else), and once the
// stream is freed nothing is left allocated (or running: the test would hang on a worker).
TEST(WorkerMemory, EveryRefusedAllocationFailsCleanly) {
    for (int level : {1, 3, 6}) {
        const Bytes data = mixed_input(3 * block_size(level) + 100);
        for (unsigned workers : {1u, 3u}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(workers) + " workers");
            for (long at = 0;; ++at) {
                CountingAllocator allocator;
                allocator.failAt = at;
                StreamSetup s;
                s.level = level;
                s.workers = workers;
                s.windows = {100000, 100000};
                s.flushes.at = {1000};
                const Encoded enc = compress_with(data, s, allocator.mem());
                EXPECT_EQ(allocator.liveBlocks(), 0u) << "refusal " << at;
                EXPECT_EQ(allocator.unknownFrees, 0u);
                if (!allocator.failureInjected) {
                    EXPECT_TRUE(enc.ok());
                    expect_round_trip(enc, data);
                    break;
                }
                EXPECT_EQ(QUOR_getErrorCode(enc.error), QUOR_error_memory_allocation) << "refusal " << at;
            }
        }
    }
}

TEST(WorkerMemory, OneShotRefusalsLeaveNothing) {
    const Bytes data = mixed_input(4 * block_size(1));
    Bytes frame(QUOR_compressBound(data.size()));
    for (long at = 0;; ++at) {
        CountingAllocator allocator;
        allocator.failAt = at;
        const std::size_t r =
            QUOR_compress_advanced(frame.data(), frame.size(), data.data(), data.size(), 1, 4, allocator.mem());
        EXPECT_EQ(allocator.liveBlocks(), 0u) << "refusal " << at;
        if (!allocator.failureInjected) {
            EXPECT_FALSE(QUOR_isError(r));
            break;
        }
        EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_memory_allocation) << "refusal " << at;
    }
}

// An LZ4 frame of `pieces` marked blocks of 64 bytes each, no checksum: a piece a block, about
// 15 frame bytes each.
Bytes frame_of_tiny_pieces(std::size_t pieces) {
    const Bytes content(64, 'a');
    Bytes single(QUOR_compressBound(content.size()));
    single.resize(QUOR_compress(single.data(), single.size(), content.data(), content.size(), -1));
    // Magic, descriptor (LZ4, one block), content size 64, checksum byte, compressed size.
    EXPECT_EQ(single[4] & 0x07, QUOR_METHOD_LZ4 | 0x04) << "stored: not a compressed block";
    const Bytes payload(single.begin() + 8, single.end() - 4);  // (the frame's content checksum off)
    EXPECT_EQ(payload.size(), single[7]);
    Bytes frame = frameHeader(quor_descriptor::kLz4, {0x10});  // 1 KiB blocks, F
    for (std::size_t i = 0; i < pieces; ++i) {
        const unsigned field = (i + 1 == pieces ? 1u : 0u) | 1u << 1 | static_cast<unsigned>(payload.size()) << 3;
        const unsigned decoded = static_cast<unsigned>(content.size()) | 1u << 22;
        for (unsigned v : {field, decoded})
            for (int b = 0; b < 3; ++b) frame.push_back(static_cast<unsigned char>(v >> (8 * b)));
        frame.insert(frame.end(), payload.begin(), payload.end());
    }
    return frame;
}

// Refuses any one request above `cap` bytes.
struct CappedAllocator {
    std::size_t cap;
    QUOR_customMem mem() {
        return {[](void* opaque, std::size_t size) {
                    return size > static_cast<CappedAllocator*>(opaque)->cap ? nullptr : std::malloc(size == 0 ? 1 : size);
                },
                [](void*, void* address) { std::free(address); }, this};
    }
};

// The split one-shot decoder used to hold a record for every piece of the frame at once: 40
// bytes a piece, 305 MiB for a hostile 88 MB frame of 8 million pieces, and an allocation
// refused where decoding in order needs none. Now it holds a bounded batch of them.
TEST(WorkerMemory, RegressionSplitDecodingHoldsBoundedMemoryWhateverThePieceCount) {
    const std::size_t pieces = 150000;  // 6 MB of records at once, before
    const Bytes frame = frame_of_tiny_pieces(pieces);
    const std::size_t size = pieces * 64;
    std::size_t in_order = 0;
    const Bytes expected = decompress_with(frame, size, 0, &in_order);
    ASSERT_EQ(in_order, size) << QUOR_getErrorName(in_order);
    for (unsigned workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        CountingAllocator counting;
        std::size_t r = 0;
        EXPECT_TRUE(sameBytes(expected, decompress_with(frame, size, workers, &r, counting.mem())));
        EXPECT_EQ(r, size) << QUOR_getErrorName(r);
        EXPECT_LE(counting.peakBytes, std::size_t(1) << 20);
        // An allocator that refuses large requests gets the in-order answer.
        CappedAllocator capped{std::size_t(2) << 20};
        EXPECT_TRUE(sameBytes(expected, decompress_with(frame, size, workers, &r, capped.mem())));
        EXPECT_EQ(r, size) << QUOR_getErrorName(r);
    }
}

TEST(WorkerMemory, WorkerStateGoesThroughTheStreamsAllocator) {
    const Bytes data = mixed_input(std::size_t(2) << 20);
    CountingAllocator one, four;
    StreamSetup s;
    s.level = 6;
    s.workers = 1;
    ASSERT_TRUE(compress_with(data, s, one.mem()).ok());
    s.workers = 4;
    ASSERT_TRUE(compress_with(data, s, four.mem()).ok());
    // Each worker brings its own engine and slots.
    EXPECT_GT(four.peakBytes, one.peakBytes + 3 * (std::size_t(1) << 20));
    EXPECT_EQ(four.liveBlocks(), 0u);
}

}  // namespace
