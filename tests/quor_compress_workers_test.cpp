// Compression with worker threads: the frame must not depend on the number of workers (only on
// the content, the level and the flushes), must decode back to the content with every decoder,
// must mark where a decoder may begin afresh, and must fail cleanly, with nothing left
// allocated or running, when memory runs out.
#include "support/quor_counting_allocator.h"
#include "support/quor_frame_bytes.h"
#include "support/quor_levels.h"
#include "support/quor_stream_drivers.h"
#include "support/quor_worker_frames.h"
#include "support/samples.h"

#include <cstring>
#include <string>

namespace {

using namespace testing_support;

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
