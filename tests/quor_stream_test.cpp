// libquor's streaming interface: round trips through windows of every size, the promises the
// zlib layer relies on (what a call takes, when it reports the end), flushes, dictionaries,
// pledged sizes, frames back to back, memory through the custom allocator, and failing
// allocations.
#include <quor.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/corpus.h"
#include "support/quor_counting_allocator.h"
#include "support/quor_levels.h"
#include "support/quor_stream_drivers.h"

namespace {

using namespace testing_support;

const Windows kRecommended{QUOR_CStreamInSize(), QUOR_CStreamOutSize()};
const Windows kDecodeRecommended{QUOR_DStreamInSize(), QUOR_DStreamOutSize()};

std::string at_level(int level) { return "level " + std::to_string(level); }

// Text, then random bytes, then text again: every engine meets both kinds within a frame.
Bytes mixed(std::size_t n) {
    Bytes data = corpusSlice(n);
    Bytes noise = randomBytes(n / 4);
    std::copy(noise.begin(), noise.end(), data.begin() + static_cast<std::ptrdiff_t>(n / 3));
    return data;
}

::testing::AssertionResult decodes_to(const Bytes& frame, const Bytes& expected, Windows w = kDecodeRecommended,
                                      const Bytes* dict = nullptr) {
    Decoded dec = streamDecompress(frame, w, dict);
    if (dec.failed()) return ::testing::AssertionFailure() << "decoding failed: " << QUOR_getErrorName(dec.result);
    if (!dec.complete())
        return ::testing::AssertionFailure() << "decoding stopped short after " << dec.out.size() << " bytes"
                                             << (dec.stuck ? " (stuck)" : "");
    if (dec.consumed != frame.size())
        return ::testing::AssertionFailure() << "took " << dec.consumed << " of " << frame.size() << " bytes";
    if (dec.stranded)
        return ::testing::AssertionFailure() << "took all its input while decoded bytes still waited";
    return sameBytes(expected, dec.out);
}

TEST(QuorStream, RoundTripsEveryInputAtEveryLevel) {
    for (const Sample* s : roundTripInputs()) {
        for (int level : allLevels()) {
            SCOPED_TRACE(s->name + " " + at_level(level));
            const Bytes data = inputAt(s->data, level);
            Encoded enc = streamCompress(data, level, kRecommended);
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            EXPECT_LE(enc.frame.size(), QUOR_compressBound(data.size()));
            ASSERT_TRUE(decodes_to(enc.frame, data));
            OneShot back = oneShotDecompress(enc.frame, data.size());
            ASSERT_FALSE(QUOR_isError(back.result)) << QUOR_getErrorName(back.result);
        }
    }
}

// ---- windows down to one byte ------------------------------------------------------------

class QuorStreamWindows : public ::testing::TestWithParam<Windows> {};

TEST_P(QuorStreamWindows, RoundTripAtOneLevelOfEachEngine) {
    const Windows w = GetParam();
    const Bytes data = mixed(24000);
    for (int level : representativeLevels()) {
        SCOPED_TRACE(at_level(level));
        Encoded enc = streamCompress(data, level, w);
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        ASSERT_TRUE(decodes_to(enc.frame, data, w));
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, QuorStreamWindows,
                         ::testing::Values(Windows{1, 1}, Windows{1, 1 << 16}, Windows{1 << 16, 1}, Windows{3, 7},
                                           Windows{4099, 13}, Windows{13, 4099}, Windows{1 << 16, 1 << 16}),
                         [](const auto& info) { return "in" + std::to_string(info.param.in) + "_out" +
                                                       std::to_string(info.param.out); });

// Sizes at each level's own block edges, through windows that never line up with them.
TEST(QuorStream, SizesAroundBlockEdgesRoundTrip) {
    const Windows odd{4093, 4099};
    for (int level : representativeLevels()) {
        unsigned block_log = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
        ASSERT_GE(block_log, 10u);
        ASSERT_LE(block_log, 24u) << "blocks this large are not tested here";
        const std::size_t block = std::size_t(1) << block_log;
        const Bytes data = corpusSlice(2 * block + 1, "lcet10.txt");
        for (std::size_t n : {std::size_t(0), std::size_t(1), block - 1, block, block + 1, 2 * block - 1, 2 * block,
                              2 * block + 1}) {
            SCOPED_TRACE(at_level(level) + " size " + std::to_string(n));
            const Bytes input(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            Encoded enc = streamCompress(input, level, odd);
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            ASSERT_TRUE(decodes_to(enc.frame, input, odd));
        }
    }
}

// Output windows of several blocks: blocks decoded straight into the caller's buffer refer to
// the ones before them there, and what a later call refers to must outlive the buffer, which
// the caller overwrites between calls. Input comes whole, in fixed pieces, in pieces of a block
// and a half (a call fills its output with one block while the next one has begun to arrive),
// or in pieces that end where a block ends (or one byte into the next block's header), so that
// calls also return right after a block decoded into the caller's buffer.
TEST(QuorStream, HistoryOutlivesTheCallersOutputBuffer) {
    enum class Input { whole, pieces, blockAndAHalf, toBlockEnds, pastBlockEnds };
    struct Case {
        Input input;
        std::size_t out_blocks;  // output room per call, in blocks
        std::size_t out_extra;   // and bytes beyond them
    };
    const Case cases[] = {{Input::whole, 2, 5},       {Input::whole, 1, 0},        {Input::whole, 0, 4099},
                          {Input::pieces, 3, 7},      {Input::toBlockEnds, 8, 0},  {Input::toBlockEnds, 1, 0},
                          {Input::pastBlockEnds, 8, 0}, {Input::pastBlockEnds, 2, 1}, {Input::blockAndAHalf, 1, 0},
                          {Input::blockAndAHalf, 2, 3}};
    for (int level : representativeLevels()) {
        const std::size_t block = std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
        const Bytes data = corpusSlice(6 * block + 123);
        // A flush after each full block: the frame position where each block ends.
        std::vector<std::size_t> block_ends;
        FlushPlan plan{{block, 2 * block, 3 * block, 4 * block, 5 * block, 6 * block},
                       [&](const Bytes& written, std::size_t) { block_ends.push_back(written.size()); }};
        Encoded enc = streamCompress(data, level, kRecommended, nullptr, QUOR_CONTENTSIZE_UNKNOWN, plan);
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        for (const Case& c : cases) {
            SCOPED_TRACE(at_level(level) + " input " + std::to_string(static_cast<int>(c.input)) + " out " +
                         std::to_string(c.out_blocks * block + c.out_extra));
            // Where the input given by the call that starts at pos ends.
            auto input_end = [&](std::size_t pos) {
                std::size_t end = enc.frame.size();
                if (c.input == Input::pieces) end = std::min(end, pos + 4099);
                if (c.input == Input::blockAndAHalf) end = std::min(end, pos + block + block / 2);
                if (c.input == Input::toBlockEnds || c.input == Input::pastBlockEnds) {
                    std::size_t past = c.input == Input::pastBlockEnds ? 1 : 0;
                    for (std::size_t e : block_ends) {
                        if (e + past > pos) {
                            end = std::min(end, e + past);
                            break;
                        }
                    }
                }
                return end;
            };
            QUOR_DStream* zds = QUOR_createDStream();
            ASSERT_NE(zds, nullptr);
            QUOR_initDStream(zds);
            Bytes window(c.out_blocks * block + c.out_extra);
            Bytes got;
            std::size_t pos = 0, r = 1;
            while (r != 0) {
                QUOR_inBuffer in{enc.frame.data() + pos, input_end(pos) - pos, 0};
                QUOR_outBuffer out{window.data(), window.size(), 0};
                r = QUOR_decompressStream(zds, &out, &in);
                if (QUOR_isError(r) || (in.pos == 0 && out.pos == 0 && r != 0)) break;
                got.insert(got.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(out.pos));
                std::fill(window.begin(), window.end(), 0xA5);  // the caller reuses its buffer
                pos += in.pos;
            }
            QUOR_freeDStream(zds);
            ASSERT_EQ(r, 0u) << (QUOR_isError(r) ? QUOR_getErrorName(r) : "no progress");
            EXPECT_EQ(pos, enc.frame.size());
            EXPECT_TRUE(sameBytes(data, got));
        }
        EXPECT_EQ(block_ends.size(), 6u);
    }
}

// Blocks of every size, from flushes at uneven points, each refer to the content right before
// them, whether the encoder writes them straight into an output window that has room for a
// whole block or through its own buffer into smaller ones.
// QUOR_getDStreamHistory after every call: the last 32 KiB of the dictionary and the content
// delivered, leaving out the call that ends the frame, whether the window or the ring holds
// them; a copy made between calls answers the same. Frames of several blocks and fresh starts,
// the input coming in uneven pieces so that calls stop at every stage.
TEST(QuorStream, RecentContentAfterEveryCall) {
    constexpr std::size_t kRecent = 32 * 1024;
    const Bytes dict = corpusSlice(40000, "lcet10.txt");
    for (std::size_t lastBlock : {777u, 20000u})
    for (int level : {0, -1, 1, 6, 12}) {
        const Bytes data = mixed((std::size_t(9) << 18) + lastBlock);
        for (bool withDict : {false, true}) {
            if (withDict && level == 0) continue;  // (a stored frame records no dictionary)
            const Encoded enc = streamCompress(data, level, kRecommended, withDict ? &dict : nullptr);
            ASSERT_TRUE(enc.ok());
            for (std::size_t outSize : {4093u, 20000u, 70001u}) {
                unsigned seed = static_cast<unsigned>(outSize);
                SCOPED_TRACE(at_level(level) + (withDict ? ", dictionary" : "") + ", out " + std::to_string(outSize) +
                             ", last block " + std::to_string(lastBlock));
                QUOR_DStream* zds = QUOR_createDStream();
                ASSERT_EQ(withDict ? QUOR_initDStream_usingDict(zds, dict.data(), dict.size()) : QUOR_initDStream(zds), 0u);
                Bytes content = withDict ? dict : Bytes{};  // what the answers are cut from
                std::size_t recentEnd = content.size(), taken = 0, r = 1;
                Bytes window(outSize), got(kRecent + 1);
                auto check = [&](const QUOR_DStream* stream, const char* which) {
                    const std::size_t from = recentEnd > kRecent ? recentEnd - kRecent : 0;
                    const std::size_t n = QUOR_getDStreamHistory(stream, got.data(), got.size());
                    ASSERT_EQ(n, recentEnd - from) << which;
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                           content.begin() + static_cast<std::ptrdiff_t>(from)))
                        << which;
                    EXPECT_EQ(QUOR_getDStreamHistory(stream, nullptr, 100), std::min<std::size_t>(n, 100)) << which;
                };
                for (int call = 0; r != 0; ++call) {
                    seed = seed * 1103515245u + 12345u;
                    const std::size_t piece = 1 + (seed >> 8) % 40000;
                    QUOR_inBuffer in{enc.frame.data() + taken, std::min(piece, enc.frame.size() - taken), 0};
                    QUOR_outBuffer out{window.data(), window.size(), 0};
                    r = QUOR_decompressStream(zds, &out, &in);
                    ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
                    taken += in.pos;
                    content.insert(content.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(out.pos));
                    if (r != 0) recentEnd = content.size();
                    std::fill(window.begin(), window.end(), 0xA5);  // the caller's output is the caller's again
                    check(zds, "stream");
                    if (call % 37 == 5) {
                        QUOR_DStream* copy = QUOR_createDStream();
                        if (QUOR_copyDStream(copy, zds) == 0) check(copy, "copy");
                        QUOR_freeDStream(copy);
                    }
                }
                EXPECT_EQ(content.size() - (withDict ? dict.size() : 0), data.size());
                QUOR_DStream* copy = QUOR_createDStream();
                ASSERT_EQ(QUOR_copyDStream(copy, zds), 0u);
                check(copy, "copy of the ended stream");
                QUOR_freeDStream(copy);
                QUOR_freeDStream(zds);
            }
        }
    }
}

TEST(QuorStream, UnevenBlocksKeepTheirHistoryWrittenStraightOrBuffered) {
    for (int level : {QUOR_minCLevel(), 1, 2, QUOR_defaultCLevel()}) {
        const std::size_t block = std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
        // Text that repeats every 20000 bytes, within every engine's reach of history.
        const Bytes period = corpusSlice(20000, "lcet10.txt");
        Bytes data(4 * block + 999);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = period[i % period.size()];
        std::vector<std::size_t> flushes;
        for (std::size_t at = 1, step = 1; at < data.size(); step = step * 3 + 517, at += step % block)
            flushes.push_back(at);
        for (Windows w : {Windows{block, block + 64}, Windows{4093, 70001}}) {
            SCOPED_TRACE(at_level(level) + " " + describe(w));
            Encoded enc = streamCompress(data, level, w, nullptr, QUOR_CONTENTSIZE_UNKNOWN, FlushPlan{flushes, nullptr});
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            EXPECT_TRUE(decodes_to(enc.frame, data, w));
            Encoded plain = streamCompress(data, level, w);
            ASSERT_TRUE(plain.ok()) << QUOR_getErrorName(plain.error);
            EXPECT_TRUE(decodes_to(plain.frame, data, w));
        }
    }
}

// An LZ4 block coded straight into the caller's output that does not fit there is stored raw;
// the engine must then go on from the raw block's content, which the next block refers to.
TEST(QuorStream, Lz4BlockTooLargeForTheOutputLeavesTheRightHistory) {
    for (int level : {QUOR_minCLevel(), -1}) {
        SCOPED_TRACE(at_level(level));
        const std::size_t block = std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
        const Bytes text = corpusSlice(block, "lcet10.txt");
        const Bytes noise = randomBytes(block);
        Bytes data = text;
        data.insert(data.end(), noise.begin(), noise.end());
        data.insert(data.end(), noise.end() - 30000, noise.end());  // refers to the raw block's end
        data.insert(data.end(), text.begin(), text.end());
        Encoded enc = streamCompress(data, level, Windows{block, block + 64});
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        EXPECT_LT(enc.frame.size(), data.size() - 30000) << "the copy of the raw block's end was not found";
        EXPECT_TRUE(decodes_to(enc.frame, data));
    }
}

// Stored frames write raw blocks straight from the caller's input when the output has room for
// them, with or without bytes already buffered: through any windows the frame decodes, streaming
// and one-shot, and stays within the bound.
TEST(QuorStream, StoredFramesThroughAnyWindowsDecodeAndStayWithinTheBound) {
    const Bytes data = mixed(5 * 128 * 1024 + 77);
    const Windows windows[] = {{1 << 16, 1 << 16},        {1 << 20, 1 << 20},    {data.size(), 32 * 1024 + 24},
                               {100000, 70000},           {4099, 1 << 20},       {1 << 20, 4099},
                               {32 * 1024 + 1, 1 << 17},  {data.size(), data.size() + 64}};
    for (const Windows& w : windows) {
        SCOPED_TRACE(describe(w));
        Encoded enc = streamCompress(data, 0, w);
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        EXPECT_LE(enc.frame.size(), QUOR_compressBound(data.size()));
        EXPECT_TRUE(decodes_to(enc.frame, data, w));
        OneShot back = oneShotDecompress(enc.frame, data.size());
        ASSERT_EQ(back.result, data.size()) << QUOR_getErrorName(back.result);
        EXPECT_TRUE(sameBytes(data, back.out));
    }
}

// The zlib layer returns as soon as it has no input, so a decoder that has taken the whole
// frame must deliver the rest on calls that bring only output room (and no input at all).
TEST(QuorStream, OutputRoomAloneFinishesAFullyTakenFrame) {
    const Bytes data = corpusSlice(100000);
    for (int level : representativeLevels()) {
        SCOPED_TRACE(at_level(level));
        Encoded enc = streamCompress(data, level);
        ASSERT_TRUE(enc.ok());
        QUOR_DStream* zds = QUOR_createDStream();
        ASSERT_FALSE(QUOR_isError(QUOR_initDStream(zds)));
        Bytes out(data.size() + 1);
        QUOR_inBuffer in{enc.frame.data(), enc.frame.size(), 0};
        std::size_t delivered = 0, r = 1;
        for (int calls = 0; in.pos < in.size && calls < 1 << 22; ++calls) {
            QUOR_outBuffer window{out.data() + delivered, 100, 0};
            r = QUOR_decompressStream(zds, &window, &in);
            ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
            delivered += window.pos;
        }
        ASSERT_EQ(in.pos, in.size);
        QUOR_inBuffer nothing{nullptr, 0, 0};
        for (int calls = 0; r != 0; ++calls) {
            ASSERT_LT(delivered, data.size()) << "every byte delivered, yet the frame is not reported complete";
            QUOR_outBuffer window{out.data() + delivered, std::min<std::size_t>(100, out.size() - delivered), 0};
            r = QUOR_decompressStream(zds, &window, &nothing);
            ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
            ASSERT_TRUE(window.pos > 0 || r == 0) << "no output for output room after all input was taken";
            delivered += window.pos;
        }
        EXPECT_EQ(delivered, data.size());
        out.resize(delivered);
        EXPECT_TRUE(sameBytes(data, out));
        QUOR_freeDStream(zds);
    }
}

// The zlib layer gathers the first six bytes and hands them over with no output room.
TEST(QuorStream, TakesTheFirstSixBytesWithoutOutputRoom) {
    const Bytes dict = corpusSlice(20000, "lcet10.txt");
    const Bytes empty;
    for (int level : representativeLevels()) {
        for (const Bytes* data : {&empty, &dict}) {
            for (const Bytes* frame_dict : {static_cast<const Bytes*>(nullptr), &dict}) {
                SCOPED_TRACE(at_level(level) + " content " + std::to_string(data->size()) +
                             (frame_dict ? " with dictionary" : ""));
                Encoded enc = streamCompress(*data, level, {}, frame_dict);
                ASSERT_TRUE(enc.ok());
                ASSERT_GE(enc.frame.size(), 6u);
                QUOR_DStream* zds = QUOR_createDStream();
                ASSERT_FALSE(QUOR_isError(QUOR_initDStream(zds))) << "a dictionary frame without its dictionary";
                unsigned char unused = 0;
                QUOR_inBuffer in{enc.frame.data(), 6, 0};
                QUOR_outBuffer out{&unused, 0, 0};
                std::size_t r = QUOR_decompressStream(zds, &out, &in);
                EXPECT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
                EXPECT_EQ(in.pos, 6u);
                // A missing dictionary is reported when the seventh byte is offered, and that
                // byte stays untaken: the zlib layer then asks for the dictionary and replays
                // the six bytes into a frame that has it.
                const bool needs_dict = QUOR_getDictIDFromFrame(enc.frame.data(), enc.frame.size()) != 0;
                QUOR_inBuffer seventh{enc.frame.data(), 7, 6};
                r = QUOR_decompressStream(zds, &out, &seventh);
                if (needs_dict) {
                    EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_dictionary_missing) << QUOR_getErrorName(r);
                    EXPECT_EQ(seventh.pos, 6u);
                } else {
                    EXPECT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
                }
                QUOR_freeDStream(zds);
            }
        }
    }
}

// ---- flushes -----------------------------------------------------------------------------

// After each flush the bytes written so far decode to exactly the input given so far, and the
// decoder does not take them for a whole frame.
TEST(QuorFlush, EverythingGivenBeforeAFlushIsDecodable) {
    const Bytes data = mixed(70000);
    const FlushPlan plan{{1, 2, 100, 5000, 30000, 30001, 65536}, nullptr};
    for (Windows w : {Windows{4096, 4096}, Windows{1000, 7}}) {
        for (int level : allLevels()) {
            SCOPED_TRACE(at_level(level) + " " + describe(w));
            int flushes = 0;
            FlushPlan checked = plan;
            checked.afterFlush = [&](const Bytes& written, std::size_t given) {
                ++flushes;
                Decoded dec = streamDecompress(written);
                EXPECT_FALSE(dec.failed()) << QUOR_getErrorName(dec.result);
                EXPECT_FALSE(dec.complete()) << "an unfinished frame decoded as complete";
                EXPECT_TRUE(sameBytes(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(given)), dec.out))
                    << "after a flush at " << given;
            };
            Encoded enc = streamCompress(data, level, w, nullptr, QUOR_CONTENTSIZE_UNKNOWN, checked);
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            EXPECT_EQ(flushes, 7);
            EXPECT_TRUE(decodes_to(enc.frame, data));
        }
    }
}

// Regression: LZ4 blocks after a one-byte block between two flushes referred to history that
// had moved, and the frame decoded to wrong bytes (caught by the checksum).
TEST(QuorFlush, RegressionOneByteBlockBetweenFlushesKeepsLz4HistoryIntact) {
    const Bytes data = mixed(70000);
    const FlushPlan plan{{2, 30000, 30001}, nullptr};
    for (int level : {-6, -1, 1}) {
        SCOPED_TRACE(at_level(level));
        Encoded enc = streamCompress(data, level, {4096, 4096}, nullptr, QUOR_CONTENTSIZE_UNKNOWN, plan);
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        EXPECT_TRUE(decodes_to(enc.frame, data));
    }
}

TEST(QuorFlush, HistoryIsKeptAcrossAFlush) {
    const Bytes chunk = corpusSlice(8192, "asyoulik.txt");
    Bytes twice = chunk;
    twice.insert(twice.end(), chunk.begin(), chunk.end());
    for (int level : allLevels()) {
        if (level == 0) continue;
        SCOPED_TRACE(at_level(level));
        std::vector<std::size_t> sizes;
        FlushPlan plan{{chunk.size(), twice.size()},
                       [&](const Bytes& written, std::size_t) { sizes.push_back(written.size()); }};
        Encoded enc = streamCompress(twice, level, {}, nullptr, QUOR_CONTENTSIZE_UNKNOWN, plan);
        ASSERT_TRUE(enc.ok());
        ASSERT_EQ(sizes.size(), 2u);
        std::size_t first = sizes[0], second = sizes[1] - sizes[0];
        EXPECT_LT(second * 4, first) << "the repeat took " << second << " bytes, the original " << first;
        EXPECT_TRUE(decodes_to(enc.frame, twice));
    }
}

// ---- dictionaries ------------------------------------------------------------------------

struct DictionaryFixture : ::testing::Test {
    const Bytes dict = corpusSlice(32768, "lcet10.txt");
    // Content the dictionary predicts well: a stretch of the dictionary itself.
    const Bytes data = Bytes(dict.begin() + 5000, dict.begin() + 25000);
};

TEST_F(DictionaryFixture, RoundTripsAndHelpsAtEveryLevel) {
    for (int level : allLevels()) {
        if (level == 0) continue;  // StoredFrameRecordsItsDictionary
        SCOPED_TRACE(at_level(level));
        Encoded with = streamCompress(data, level, {}, &dict);
        ASSERT_TRUE(with.ok()) << QUOR_getErrorName(with.error);
        EXPECT_TRUE(decodes_to(with.frame, data, kDecodeRecommended, &dict));
        EXPECT_TRUE(decodes_to(with.frame, data, {1, 1}, &dict));
        EXPECT_TRUE(QUOR_isError(oneShotDecompress(with.frame, data.size()).result))
            << "QUOR_decompress has no dictionary to give";
        EXPECT_EQ(QUOR_getDictIDFromFrame(with.frame.data(), with.frame.size()), QUOR_getDictIDFromDict(dict.data(), dict.size()));
        Encoded without = streamCompress(data, level);
        ASSERT_TRUE(without.ok());
        EXPECT_EQ(QUOR_getDictIDFromFrame(without.frame.data(), without.frame.size()), 0u);
        EXPECT_LT(with.frame.size() * 4, without.frame.size()) << "the dictionary was not used";
    }
}

// liblzma's binary-tree match finder read bytes of its buffer past a preset dictionary before
// writing them (memcheck reported it for frames with a dictionary at levels 14 and up): the
// frame must not depend on what the allocator hands over, so streams whose allocators fill
// memory differently write the same frame, and under valgrind no read of unwritten memory.
void* filled_alloc(void* opaque, std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) std::memset(p, *static_cast<const unsigned char*>(opaque), size);
    return p;
}
void plain_free(void*, void* address) { std::free(address); }

TEST_F(DictionaryFixture, RegressionLzma2ReadUnwrittenMemoryWithADictionary) {
    for (int level : {14, QUOR_maxCLevel()}) {
        SCOPED_TRACE(at_level(level));
        Bytes frames[2];
        unsigned char fills[2] = {0x00, 0xA5};
        for (int i = 0; i < 2; ++i) {
            QUOR_CStream* zcs = QUOR_createCStream_advanced({filled_alloc, plain_free, &fills[i]});
            ASSERT_NE(zcs, nullptr);
            ASSERT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, dict.data(), dict.size(),
                                                                QUOR_getParams(level, data.size(), dict.size()), data.size())));
            Encoded enc = streamFrame(zcs, data, {});
            QUOR_freeCStream(zcs);
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            frames[i] = enc.frame;
        }
        EXPECT_TRUE(sameBytes(frames[0], frames[1]));
        EXPECT_TRUE(decodes_to(frames[1], data, kDecodeRecommended, &dict));
    }
}

// A frame that needs another dictionary, or one the decoder lacks, fails before any output;
// its first six bytes are still taken without an error.
TEST_F(DictionaryFixture, WrongOrMissingDictionaryFailsBeforeOutput) {
    Bytes one_byte_off = dict;
    one_byte_off[100] ^= 1;
    const Bytes shorter(dict.begin(), dict.end() - 1);
    const Bytes other = corpusSlice(dict.size(), "plrabn12.txt");
    const struct {
        const char* name;
        const Bytes* dict;
        QUOR_ErrorCode code;
    } decoders[] = {{"no dictionary", nullptr, QUOR_error_dictionary_missing},
                    {"another", &other, QUOR_error_dictionary_wrong},
                    {"one byte off", &one_byte_off, QUOR_error_dictionary_wrong},
                    {"one byte short", &shorter, QUOR_error_dictionary_wrong}};
    EXPECT_NE(QUOR_getDictIDFromDict(dict.data(), dict.size()), 0u);
    for (const auto& d : decoders) {
        if (d.dict) {
            EXPECT_NE(QUOR_getDictIDFromDict(d.dict->data(), d.dict->size()), QUOR_getDictIDFromDict(dict.data(), dict.size()))
                << d.name;
        }
    }
    for (int level : representativeLevels()) {
        if (level == 0) continue;  // StoredFrameRecordsItsDictionary
        Encoded enc = streamCompress(data, level, {}, &dict);
        ASSERT_TRUE(enc.ok());
        for (const auto& d : decoders) {
            SCOPED_TRACE(at_level(level) + ", " + d.name);
            QUOR_DStream* zds = QUOR_createDStream();
            ASSERT_FALSE(QUOR_isError(d.dict ? QUOR_initDStream_usingDict(zds, d.dict->data(), d.dict->size())
                                             : QUOR_initDStream(zds)));
            Bytes out(data.size());
            QUOR_inBuffer in{enc.frame.data(), 6, 0};
            QUOR_outBuffer out_buf{out.data(), 0, 0};
            std::size_t r = QUOR_decompressStream(zds, &out_buf, &in);
            EXPECT_FALSE(QUOR_isError(r)) << "within the first six bytes: " << QUOR_getErrorName(r);
            EXPECT_EQ(in.pos, 6u);
            in.size = enc.frame.size();
            out_buf.size = out.size();
            for (int calls = 0; calls < 1000 && !QUOR_isError(r); ++calls) {
                r = QUOR_decompressStream(zds, &out_buf, &in);
                ASSERT_NE(r, 0u) << "decoded with the wrong dictionary";
            }
            EXPECT_EQ(QUOR_getErrorCode(r), d.code) << QUOR_getErrorName(r);
            EXPECT_EQ(out_buf.pos, 0u) << "output before the dictionary error";
            r = QUOR_decompressStream(zds, &out_buf, &in);
            EXPECT_TRUE(QUOR_isError(r)) << "the error did not end the frame";
            EXPECT_EQ(out_buf.pos, 0u);
            QUOR_freeDStream(zds);
        }
    }
}

// A frame that stops for its dictionary goes on with QUOR_resumeDStream_usingDict where it
// stopped: every byte is fed once, whatever the first call brought. A dictionary the frame does
// not record is refused at once when the header was in sight, else once the header is read, and
// the frame waits for the right one.
TEST_F(DictionaryFixture, AWaitingFrameGoesOnWithItsDictionary) {
    const Bytes other = corpusSlice(dict.size(), "plrabn12.txt");
    Encoded enc = streamCompress(data, QUOR_defaultCLevel(), {}, &dict);
    ASSERT_TRUE(enc.ok());
    const struct {
        const char* name;
        std::size_t first_feed;   // input of the call that stops
        const Bytes* loaded;      // the dictionary the stream holds before the frame
        QUOR_ErrorCode stops_with;
        bool id_in_sight;         // the call that stops has the frame's dictionary id in sight
    } cases[] = {
        {"no dictionary, whole frame", enc.frame.size(), nullptr, QUOR_error_dictionary_missing, true},
        {"no dictionary, seven bytes", 7, nullptr, QUOR_error_dictionary_missing, false},
        {"another dictionary, whole frame", enc.frame.size(), &other, QUOR_error_dictionary_wrong, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QUOR_DStream* zds = QUOR_createDStream();
        ASSERT_FALSE(QUOR_isError(c.loaded ? QUOR_initDStream_usingDict(zds, c.loaded->data(), c.loaded->size())
                                           : QUOR_initDStream(zds)));
        EXPECT_EQ(QUOR_getErrorCode(QUOR_resumeDStream_usingDict(zds, dict.data(), dict.size())), QUOR_error_stage_wrong)
            << "no frame waits yet";
        Bytes out(data.size());
        QUOR_outBuffer o{out.data(), out.size(), 0};
        QUOR_inBuffer i{enc.frame.data(), c.first_feed, 0};
        std::size_t r = QUOR_decompressStream(zds, &o, &i);
        EXPECT_EQ(QUOR_getErrorCode(r), c.stops_with) << QUOR_getErrorName(r);
        EXPECT_EQ(o.pos, 0u);
        std::size_t taken = i.pos;
        // While it waits, a call repeats the error and takes nothing.
        QUOR_inBuffer again{enc.frame.data() + taken, enc.frame.size() - taken, 0};
        EXPECT_EQ(QUOR_getErrorCode(QUOR_decompressStream(zds, &o, &again)), c.stops_with);
        EXPECT_EQ(again.pos, 0u);
        if (c.id_in_sight) {
            EXPECT_EQ(QUOR_getErrorCode(QUOR_resumeDStream_usingDict(zds, other.data(), other.size())),
                      QUOR_error_dictionary_wrong);
            EXPECT_EQ(QUOR_getErrorCode(QUOR_resumeDStream_usingDict(zds, dict.data(), 0)), QUOR_error_dictionary_wrong);
        } else {
            // The id shows once the header is read: the frame stops again and waits.
            ASSERT_EQ(QUOR_resumeDStream_usingDict(zds, other.data(), other.size()), 0u);
            QUOR_inBuffer header{enc.frame.data() + taken, enc.frame.size() - taken, 0};
            EXPECT_EQ(QUOR_getErrorCode(QUOR_decompressStream(zds, &o, &header)), QUOR_error_dictionary_wrong);
            EXPECT_EQ(o.pos, 0u);
            taken += header.pos;
        }
        ASSERT_EQ(QUOR_resumeDStream_usingDict(zds, dict.data(), dict.size()), 0u);
        Decoded dec = streamDecode(zds, enc.frame.data() + taken, enc.frame.size() - taken, {});
        EXPECT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_EQ(taken + dec.consumed, enc.frame.size());
        EXPECT_TRUE(sameBytes(data, dec.out));
        // The dictionary is kept for the next frame, as after an init with it.
        ASSERT_EQ(QUOR_resetDStream(zds), 0u);
        dec = streamDecode(zds, enc.frame.data(), enc.frame.size(), {});
        EXPECT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_TRUE(sameBytes(data, dec.out));
        QUOR_freeDStream(zds);
    }
}

// The zlib layer's way to supply a dictionary: the frame fails for want of one, then the same
// stream begins the frame again with the dictionary and is fed from the first byte.
TEST_F(DictionaryFixture, SameStreamDecodesOnceTheMissingDictionaryIsLoaded) {
    Encoded enc = streamCompress(data, QUOR_defaultCLevel(), {}, &dict);
    ASSERT_TRUE(enc.ok());
    for (std::size_t first_feed : {std::size_t(6), enc.frame.size()}) {
        SCOPED_TRACE("first feed of " + std::to_string(first_feed) + " bytes");
        QUOR_DStream* zds = QUOR_createDStream();
        ASSERT_FALSE(QUOR_isError(QUOR_initDStream(zds)));
        Bytes out(data.size());
        QUOR_outBuffer o{out.data(), first_feed == 6 ? 0 : out.size(), 0};
        QUOR_inBuffer i{enc.frame.data(), first_feed, 0};
        std::size_t r = QUOR_decompressStream(zds, &o, &i);
        if (!QUOR_isError(r)) {
            i.size = enc.frame.size();
            o.size = out.size();
            r = QUOR_decompressStream(zds, &o, &i);
        }
        EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_dictionary_missing) << QUOR_getErrorName(r);
        EXPECT_EQ(o.pos, 0u);
        ASSERT_FALSE(QUOR_isError(QUOR_initDStream_usingDict(zds, dict.data(), dict.size())));
        Decoded dec = streamDecode(zds, enc.frame.data(), enc.frame.size(), {});
        EXPECT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_TRUE(sameBytes(data, dec.out));
        QUOR_freeDStream(zds);
    }
}

// A stored frame never refers to the dictionary, so it records none and decodes either way.
TEST_F(DictionaryFixture, StoredFrameDecodesWithOrWithoutTheDictionary) {
    Encoded enc = streamCompress(data, 0, {}, &dict);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(QUOR_getDictIDFromFrame(enc.frame.data(), enc.frame.size()), 0u);
    EXPECT_TRUE(decodes_to(enc.frame, data, kDecodeRecommended, &dict));
    EXPECT_TRUE(decodes_to(enc.frame, data));
    EXPECT_TRUE(sameBytes(data, oneShotDecompress(enc.frame, data.size()).out));
}

// Resets keep the dictionary on both sides; a plain init drops it.
TEST_F(DictionaryFixture, ResetsKeepTheDictionary) {
    QUOR_CStream* zcs = QUOR_createCStream();
    QUOR_DStream* zds = QUOR_createDStream();
    const int level = QUOR_defaultCLevel();
    ASSERT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, dict.data(), dict.size(),
                                                        QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, dict.size()),
                                                        QUOR_CONTENTSIZE_UNKNOWN)));
    Encoded first = streamFrame(zcs, data, {});
    ASSERT_FALSE(QUOR_isError(QUOR_resetCStream(zcs, QUOR_CONTENTSIZE_UNKNOWN)));
    Encoded second = streamFrame(zcs, data, {});
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_LT(second.frame.size() * 4, data.size()) << "the reset dropped the dictionary";

    ASSERT_FALSE(QUOR_isError(QUOR_initDStream_usingDict(zds, dict.data(), dict.size())));
    Decoded a = streamDecode(zds, first.frame.data(), first.frame.size(), {});
    ASSERT_FALSE(QUOR_isError(QUOR_resetDStream(zds)));
    Decoded b = streamDecode(zds, second.frame.data(), second.frame.size(), {});
    EXPECT_TRUE(a.complete() && b.complete());
    EXPECT_TRUE(sameBytes(data, a.out));
    EXPECT_TRUE(sameBytes(data, b.out));

    ASSERT_FALSE(QUOR_isError(QUOR_initDStream(zds)));
    EXPECT_TRUE(streamDecode(zds, second.frame.data(), second.frame.size(), {}).failed())
        << "QUOR_initDStream kept the old dictionary";
    QUOR_freeCStream(zcs);
    QUOR_freeDStream(zds);
}

// ---- pledged sizes -----------------------------------------------------------------------

TEST(QuorPledge, RightSizeIsRecorded) {
    for (int level : representativeLevels()) {
        for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(200000)}) {
            SCOPED_TRACE(at_level(level) + " pledged " + std::to_string(n));
            const Bytes data = corpusSlice(n);
            Encoded enc = streamCompress(data, level, {}, nullptr, n);
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            EXPECT_EQ(QUOR_getFrameContentSize(enc.frame.data(), enc.frame.size()), n);
            EXPECT_TRUE(decodes_to(enc.frame, data));
        }
        // Without a pledge the header may still record the size, when the stream knew it.
        for (std::size_t n : {std::size_t(1000), std::size_t(300000)}) {
            Encoded unpledged = streamCompress(corpusSlice(n), level, {4096, 4096});
            ASSERT_TRUE(unpledged.ok());
            EXPECT_THAT(QUOR_getFrameContentSize(unpledged.frame.data(), unpledged.frame.size()),
                        ::testing::AnyOf(QUOR_CONTENTSIZE_UNKNOWN, n));
        }
    }
}

TEST(QuorPledge, ResetRecordsItsSizeAndZeroMeansUndeclared) {
    QUOR_CStream* zcs = QUOR_createCStream();
    ASSERT_FALSE(QUOR_isError(QUOR_initCStream(zcs, QUOR_defaultCLevel())));
    const Bytes data = corpusSlice(5000);
    ASSERT_FALSE(QUOR_isError(QUOR_resetCStream(zcs, data.size())));
    Encoded pledged = streamFrame(zcs, data, {});
    ASSERT_TRUE(pledged.ok());
    EXPECT_EQ(QUOR_getFrameContentSize(pledged.frame.data(), pledged.frame.size()), data.size());
    ASSERT_FALSE(QUOR_isError(QUOR_resetCStream(zcs, 0)));
    Encoded undeclared = streamFrame(zcs, data, {});
    ASSERT_TRUE(undeclared.ok()) << QUOR_getErrorName(undeclared.error);
    EXPECT_THAT(QUOR_getFrameContentSize(undeclared.frame.data(), undeclared.frame.size()),
                ::testing::AnyOf(QUOR_CONTENTSIZE_UNKNOWN, data.size()));
    EXPECT_TRUE(decodes_to(undeclared.frame, data));
    // Shorter data than the first frame's pledge: the reset really dropped it.
    ASSERT_FALSE(QUOR_isError(QUOR_resetCStream(zcs, 0)));
    const Bytes shorter(data.begin(), data.begin() + 100);
    Encoded second = streamFrame(zcs, shorter, {});
    ASSERT_TRUE(second.ok()) << QUOR_getErrorName(second.error);
    EXPECT_TRUE(decodes_to(second.frame, shorter));
    QUOR_freeCStream(zcs);
}

// Data of another size than pledged fails instead of finishing a frame with a false header, and
// the stream then begins a good frame.
TEST(QuorPledge, WrongSizeFails) {
    const Bytes data = corpusSlice(100001);
    const struct {
        unsigned long long pledged;
        std::size_t given;
    } cases[] = {{1000, 1001}, {1000, 999}, {1000, 0}, {0, 1}, {1, 0}, {100000, 100001}, {100001, 100000}, {50000, 100001}};
    const Bytes more = corpusSlice(10);
    QUOR_CStream* zcs = QUOR_createCStream();
    for (int level : representativeLevels()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(at_level(level) + " pledged " + std::to_string(c.pledged) + " given " + std::to_string(c.given));
            for (Windows w : {Windows{}, Windows{1 << 20, 1 << 20}}) {
                ASSERT_FALSE(QUOR_isError(
                    QUOR_initCStream_advanced(zcs, nullptr, 0, QUOR_getParams(level, c.pledged, 0), c.pledged)));
                Encoded enc = streamFrame(zcs, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.given)), w);
                EXPECT_EQ(QUOR_getErrorCode(enc.error),
                          c.given > c.pledged ? QUOR_error_pledged_exceeded : QUOR_error_pledged_short)
                    << describe(w) << ": " << QUOR_getErrorName(enc.error);
                // The error ended the frame.
                Bytes out(1000);
                QUOR_outBuffer o{out.data(), out.size(), 0};
                QUOR_inBuffer i{more.data(), more.size(), 0};
                EXPECT_EQ(QUOR_getErrorCode(QUOR_compressStream(zcs, &o, &i)), QUOR_error_stage_wrong);
                EXPECT_EQ(QUOR_getErrorCode(QUOR_endStream(zcs, &o)), QUOR_error_stage_wrong);
            }
            ASSERT_FALSE(QUOR_isError(QUOR_initCStream(zcs, level)));
            Encoded next = streamFrame(zcs, data, {});
            ASSERT_TRUE(next.ok()) << "after a size error: " << QUOR_getErrorName(next.error);
            EXPECT_TRUE(decodes_to(next.frame, data));
        }
    }
    QUOR_freeCStream(zcs);
}

// ---- frames back to back -----------------------------------------------------------------

// One compression stream writes frames of every kind; one decompression stream, reset between
// them, stops exactly at each frame's end however the input is cut.
TEST(QuorStream, FramesBackToBackStopAtEachEnd) {
    const Bytes dict = corpusSlice(4000, "plrabn12.txt");
    struct Part {
        Bytes data;
        int level;
        unsigned long long pledged;
    };
    std::vector<Part> parts = {{corpusSlice(70000), 1, QUOR_CONTENTSIZE_UNKNOWN},
                               {{}, QUOR_defaultCLevel(), QUOR_CONTENTSIZE_UNKNOWN},
                               {randomBytes(3000), QUOR_maxCLevel(), 3000},
                               {corpusSlice(1), 0, 1},
                               {mixed(150000), QUOR_minCLevel(), QUOR_CONTENTSIZE_UNKNOWN},
                               {corpusSlice(100000, "urls.10K"), QUOR_defaultCLevel(), 100000}};
    QUOR_CStream* zcs = QUOR_createCStream();
    Bytes stream;
    std::vector<std::size_t> ends;
    for (const Part& p : parts) {
        ASSERT_FALSE(QUOR_isError(
            QUOR_initCStream_advanced(zcs, nullptr, 0, QUOR_getParams(p.level, p.pledged, 0), p.pledged)));
        Encoded enc = streamFrame(zcs, p.data, {});
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        stream.insert(stream.end(), enc.frame.begin(), enc.frame.end());
        ends.push_back(stream.size());
    }
    QUOR_freeCStream(zcs);

    QUOR_DStream* zds = QUOR_createDStream();
    for (Windows w : {Windows{}, Windows{1, 1}, Windows{7, 3}, Windows{1 << 20, 1 << 20}}) {
        std::size_t pos = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i) + " " + describe(w));
            ASSERT_FALSE(QUOR_isError(i == 0 ? QUOR_initDStream(zds) : QUOR_resetDStream(zds)));
            Decoded dec = streamDecode(zds, stream.data() + pos, stream.size() - pos, w);
            ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
            EXPECT_TRUE(sameBytes(parts[i].data, dec.out));
            pos += dec.consumed;
            ASSERT_EQ(pos, ends[i]) << "did not stop at the frame's last byte";
            if (pos < stream.size()) {
                unsigned char byte;
                QUOR_outBuffer out{&byte, 1, 0};
                QUOR_inBuffer in{stream.data() + pos, stream.size() - pos, 0};
                EXPECT_EQ(QUOR_decompressStream(zds, &out, &in), 0u) << "a finished frame takes nothing more";
                EXPECT_EQ(in.pos, 0u);
                EXPECT_EQ(out.pos, 0u);
            }
        }
    }
    QUOR_freeDStream(zds);
}

// A stream that has not begun a frame refuses to work on one.
TEST(QuorStream, CallsBeforeAnInitAreRefused) {
    QUOR_CStream* zcs = QUOR_createCStream();
    ASSERT_NE(zcs, nullptr);
    const Bytes data = corpusSlice(100);
    Bytes out(1000);
    QUOR_outBuffer o{out.data(), out.size(), 0};
    QUOR_inBuffer i{data.data(), data.size(), 0};
    EXPECT_EQ(QUOR_getErrorCode(QUOR_compressStream(zcs, &o, &i)), QUOR_error_stage_wrong);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_flushStream(zcs, &o)), QUOR_error_stage_wrong);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_endStream(zcs, &o)), QUOR_error_stage_wrong);
    EXPECT_EQ(o.pos, 0u);
    EXPECT_EQ(i.pos, 0u);
    QUOR_freeCStream(zcs);
    EXPECT_EQ(QUOR_freeCStream(nullptr), 0u);
    EXPECT_EQ(QUOR_freeDStream(nullptr), 0u);
}

// Parameters are passed back as QUOR_getParams() made them; anything else is refused, and the
// stream stays usable.
TEST(QuorStream, ParametersNotFromGetParamsAreRefused) {
    QUOR_CStream* zcs = QUOR_createCStream();
    ASSERT_NE(zcs, nullptr);
    const QUOR_parameters good = QUOR_getParams(QUOR_defaultCLevel(), QUOR_CONTENTSIZE_UNKNOWN, 0);
    const struct {
        const char* name;
        void (*spoil)(QUOR_parameters&);
    } cases[] = {
        {"block log above 20", [](QUOR_parameters& p) { p.blockLog = 31; }},
        {"block log below 10", [](QUOR_parameters& p) { p.blockLog = 3; }},
        {"LZMA2 method with a deflate engine", [](QUOR_parameters& p) { p.method = QUOR_METHOD_LZMA2; }},
        {"unknown engine", [](QUOR_parameters& p) { p.engine = 99; }},
        {"LZMA2 dictionary on a deflate level", [](QUOR_parameters& p) { p.dictLog = 20; }},
        {"LZMA2 dictionary above 64 MiB",
         [](QUOR_parameters& p) { p = QUOR_getParams(19, QUOR_CONTENTSIZE_UNKNOWN, 0), p.dictLog = 27; }},
        {"LZMA2 preset above 9", [](QUOR_parameters& p) { p = QUOR_getParams(19, QUOR_CONTENTSIZE_UNKNOWN, 0), p.engineLevel = 10; }},
    };
    for (const auto& c : cases) {
        QUOR_parameters bad = good;
        c.spoil(bad);
        EXPECT_EQ(QUOR_getErrorCode(QUOR_initCStream_advanced(zcs, nullptr, 0, bad, QUOR_CONTENTSIZE_UNKNOWN)),
                  QUOR_error_parameter_invalid)
            << c.name;
    }
    ASSERT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, good, QUOR_CONTENTSIZE_UNKNOWN)));
    const Bytes data = corpusSlice(10000);
    Encoded enc = streamFrame(zcs, data, {});
    ASSERT_TRUE(enc.ok());
    EXPECT_TRUE(decodes_to(enc.frame, data));
    QUOR_freeCStream(zcs);
}

// ---- memory ------------------------------------------------------------------------------

struct Footprint {
    std::size_t compress_peak, decompress_peak;
};

// Streams data through streams made on counting allocators; checks that everything passed
// through them and was given back.
Footprint measure(const Bytes& data, int level, unsigned long long pledged) {
    CountingAllocator c, d;
    QUOR_CStream* zcs = QUOR_createCStream_advanced(c.mem());
    EXPECT_NE(zcs, nullptr);
    EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, QUOR_getParams(level, pledged, 0), pledged)));
    Encoded enc = streamFrame(zcs, data, kRecommended);
    QUOR_freeCStream(zcs);
    EXPECT_TRUE(enc.ok());

    QUOR_DStream* zds = QUOR_createDStream_advanced(d.mem());
    EXPECT_NE(zds, nullptr);
    EXPECT_FALSE(QUOR_isError(QUOR_initDStream(zds)));
    Decoded dec = streamDecode(zds, enc.frame.data(), enc.frame.size(), kDecodeRecommended);
    QUOR_freeDStream(zds);
    EXPECT_TRUE(dec.complete());
    EXPECT_TRUE(sameBytes(data, dec.out));

    for (const CountingAllocator* a : {&c, &d}) {
        EXPECT_GT(a->allocations, 0u) << "the stream did not use its allocator";
        EXPECT_EQ(a->liveBlocks(), 0u) << "leaked";
        EXPECT_EQ(a->unknownFrees, 0u) << "freed memory the allocator never gave";
    }
    return {c.peakBytes, d.peakBytes};
}

TEST(QuorMemory, StreamsUseTheirAllocatorAndStayWithinBudget) {
    const Bytes& data = corpusFile("urls.10K");
    for (int level : allLevels()) {
        SCOPED_TRACE(at_level(level));
        Footprint f = measure(data, level, QUOR_CONTENTSIZE_UNKNOWN);
        if (level == QUOR_defaultCLevel()) {
            EXPECT_LE(f.compress_peak, std::size_t(2) << 20) << "compression stream at the default level";
            EXPECT_LE(f.decompress_peak, std::size_t(512) << 10) << "decompression stream at the default level";
        }
    }
}

TEST(QuorMemory, SmallPledgedInputNeedsLessMemory) {
    const Bytes data = corpusSlice(1000);
    for (int level : allLevels()) {
        if (level == 0) continue;
        SCOPED_TRACE(at_level(level));
        Footprint small = measure(data, level, data.size());
        Footprint unknown = measure(data, level, QUOR_CONTENTSIZE_UNKNOWN);
        EXPECT_LT(small.compress_peak, unknown.compress_peak);
        EXPECT_LE(QUOR_getParams(level, data.size(), 0).blockLog, QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog);
    }
}

// A frame whose whole content fits one block gets an LZMA2 dictionary fitted to it even without a
// pledged size, but its header recorded the level's own (64 MiB at the strongest level): the
// decoder allocated that much for a few hundred bytes.
TEST(QuorMemory, RegressionSingleBlockLzma2FrameRecordedTheLevelsDictionary) {
    const Bytes data = corpusSlice(3000);
    for (int level : {10, QUOR_maxCLevel()}) {
        SCOPED_TRACE(at_level(level));
        Footprint f = measure(data, level, QUOR_CONTENTSIZE_UNKNOWN);
        EXPECT_LT(f.decompress_peak, std::size_t(256) << 10);
    }
}

// libdeflate has one process-wide allocator hook; streams on different threads must still each
// get their own allocator (every block freed through the allocator that gave it).
TEST(QuorMemory, StreamsOnSeveralThreadsKeepTheirOwnAllocators) {
    const Bytes data = mixed(400000);
    constexpr int kThreads = 4;
    std::vector<CountingAllocator> allocators(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> round_trips(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int level : {QUOR_maxCLevel(), QUOR_defaultCLevel(), QUOR_maxCLevel() - 1}) {
                QUOR_CStream* zcs = QUOR_createCStream_advanced(allocators[t].mem());
                if (zcs == nullptr || QUOR_isError(QUOR_initCStream(zcs, level))) return;
                Encoded enc = streamFrame(zcs, data, kRecommended);
                QUOR_freeCStream(zcs);
                if (enc.ok() && sameBytes(data, oneShotDecompress(enc.frame, data.size()).out)) ++round_trips[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(round_trips[t], 3);
        EXPECT_EQ(allocators[t].liveBlocks(), 0u);
        EXPECT_EQ(allocators[t].unknownFrees, 0u);
    }
}

// ---- failing allocations -----------------------------------------------------------------

// Runs `attempt` with the first, second, ... allocation refused until a run meets no refusal.
// Each run must end cleanly: nothing leaked, and success only with the right result (which
// `attempt` checks).
template <typename Attempt>
void fail_each_allocation_in_turn(Attempt attempt) {
    for (long k = 0;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
        ASSERT_LT(k, 10000) << "no run without a refusal";
        CountingAllocator a;
        a.failAt = k;
        bool ok = attempt(a);
        EXPECT_EQ(a.liveBlocks(), 0u) << "leaked after the refusal";
        EXPECT_EQ(a.unknownFrees, 0u);
        if (!a.failureInjected) {
            EXPECT_TRUE(ok) << "failed with no refusal";
            EXPECT_GT(k, 0) << "nothing went through the allocator";
            return;
        }
    }
}

// Every engine, with and without a dictionary, on data of several blocks.
struct FailingAllocations : ::testing::Test {
    const Bytes data = mixed(300000);
    const Bytes dict = corpusSlice(20000, "lcet10.txt");

    template <typename Case>
    void for_each_case(Case run) {
        for (int level : representativeLevels()) {
            for (const Bytes* d : {static_cast<const Bytes*>(nullptr), &dict}) {
                SCOPED_TRACE(at_level(level) + (d ? " with dictionary" : ""));
                run(level, d);
            }
        }
    }
};

TEST_F(FailingAllocations, EachInCompressionIsClean) {
    for_each_case([&](int level, const Bytes* d) {
        const std::size_t dict_size = d ? d->size() : 0;
        fail_each_allocation_in_turn([&](CountingAllocator& a) {
            QUOR_CStream* zcs = QUOR_createCStream_advanced(a.mem());
            if (zcs == nullptr) return false;
            Encoded enc;
            enc.error = QUOR_initCStream_advanced(zcs, d ? d->data() : nullptr, dict_size,
                                                  QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, dict_size),
                                                  QUOR_CONTENTSIZE_UNKNOWN);
            if (!QUOR_isError(enc.error)) enc = streamFrame(zcs, data, kRecommended);
            QUOR_freeCStream(zcs);
            if (!enc.ok()) return false;
            EXPECT_TRUE(decodes_to(enc.frame, data, kDecodeRecommended, d)) << "succeeded with a bad frame";
            return true;
        });
    });
}

TEST_F(FailingAllocations, EachInDecompressionIsClean) {
    for_each_case([&](int level, const Bytes* d) {
        Encoded enc = streamCompress(data, level, {}, d);
        ASSERT_TRUE(enc.ok());
        fail_each_allocation_in_turn([&](CountingAllocator& a) {
            QUOR_DStream* zds = QUOR_createDStream_advanced(a.mem());
            if (zds == nullptr) return false;
            Decoded dec;
            dec.result = d ? QUOR_initDStream_usingDict(zds, d->data(), d->size()) : QUOR_initDStream(zds);
            if (!QUOR_isError(dec.result)) dec = streamDecode(zds, enc.frame.data(), enc.frame.size(), kDecodeRecommended);
            QUOR_freeDStream(zds);
            EXPECT_FALSE(dec.stuck) << "stalled instead of reporting the refusal";
            if (!dec.complete()) return false;
            EXPECT_TRUE(sameBytes(data, dec.out)) << "succeeded with wrong output";
            return true;
        });
    });
}

}  // namespace
