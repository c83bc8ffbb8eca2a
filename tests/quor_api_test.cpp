// libquor's one-shot calls and queries: versions, levels, errors, frame tests, the bound, and
// round trips through QUOR_compress / QUOR_decompress over the corpus and generated data.
#include <quor.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/corpus.h"
#include "support/quor_counting_allocator.h"
#include "support/quor_levels.h"
#include "support/quor_stream_drivers.h"
#include "support/system_zlib.h"

namespace {

using namespace testing_support;

// The version is published three ways, as one number, as a string and as three parts, and this
// test ties them together so that a release that changes only some of them fails.
TEST(QuorVersion, MatchesHeader) {
    // Brace initialisation refuses a narrowing conversion, so a version constant that did not fit
    // an unsigned would not compile.
    EXPECT_EQ(QUOR_versionNumber(), unsigned{QUOR_VERSION_NUMBER});
    EXPECT_STREQ(QUOR_versionString(), QUOR_VERSION_STRING);
    std::string expected = std::to_string(QUOR_VERSION_MAJOR) + "." + std::to_string(QUOR_VERSION_MINOR) + "." +
                           std::to_string(QUOR_VERSION_RELEASE);
    EXPECT_EQ(expected, QUOR_versionString());
}

TEST(QuorLevels, RangeHoldsFasterLevelsStoreAndDefault) {
    EXPECT_LT(QUOR_minCLevel(), 0) << "levels faster than level 1 are negative";
    EXPECT_GE(QUOR_maxCLevel(), 9);
    EXPECT_EQ(QUOR_defaultCLevel(), 6) << "zlib's default level";
}

// Clamping is checked twice: in the level that QUOR_getParams reports, and in the frame itself,
// which must match byte for byte the one made at the nearest valid level. The second check needs
// compression to be deterministic for equal input and level.
TEST(QuorLevels, OutOfRangeLevelsClamp) {
    const Bytes data = corpusSlice(50000);
    // One step past each end catches an off-by-one in the clamp; INT_MIN and INT_MAX catch
    // arithmetic on the level that would overflow before it is clamped.
    const struct {
        int asked, expected;
    } cases[] = {{INT_MIN, QUOR_minCLevel()},
                 {QUOR_minCLevel() - 1, QUOR_minCLevel()},
                 {QUOR_maxCLevel() + 1, QUOR_maxCLevel()},
                 {INT_MAX, QUOR_maxCLevel()}};
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.asked));
        EXPECT_EQ(QUOR_getParams(c.asked, QUOR_CONTENTSIZE_UNKNOWN, 0).compressionLevel, c.expected);
        Encoded asked = oneShotCompress(data, c.asked);
        Encoded clamped = oneShotCompress(data, c.expected);
        ASSERT_TRUE(asked.ok()) << QUOR_getErrorName(asked.error);
        EXPECT_TRUE(sameBytes(clamped.frame, asked.frame)) << "an out-of-range level is its nearest level";
    }
    // Inside the range nothing is adjusted: each level comes back as it was asked for.
    for (int level : allLevels()) EXPECT_EQ(QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).compressionLevel, level);
}

TEST(QuorLevels, LevelZeroStoresWithoutCompressing) {
    // A run of one repeated byte shrinks under almost any real compression, so a frame no smaller
    // than its 100000 bytes of input shows that they were stored.
    const Bytes data(100000, 'a');
    Encoded stored = oneShotCompress(data, 0);
    ASSERT_TRUE(stored.ok()) << QUOR_getErrorName(stored.error);
    EXPECT_GE(stored.frame.size(), data.size());
    OneShot back = oneShotDecompress(stored.frame, data.size());
    ASSERT_FALSE(QUOR_isError(back.result)) << QUOR_getErrorName(back.result);
    EXPECT_TRUE(sameBytes(data, back.out));
}

// Each level is at least as small as the one below it over the whole corpus; level 0 stands
// apart, since it stores. (Under a slow checker the LZMA2 levels see the start of each file.)
TEST(QuorLevels, StrongerLevelsAreNoLargerOnTheCorpus) {
    // The largest size_t lets the first level measured pass, since it has no predecessor. The
    // comparison relies on allLevels() running from weakest to strongest.
    std::size_t previous_size = SIZE_MAX;
    int previous_level = 0;
    for (int level : allLevels()) {
        if (level == 0) continue;
        // Sizes are summed over all the files before comparing, so a stronger level may lose on a
        // single file as long as it does not lose in total.
        std::size_t total = 0;
        for (const Sample& file : corpus()) {
            Encoded enc = oneShotCompress(inputAt(file.data, level), level);
            ASSERT_TRUE(enc.ok()) << file.name << " level " << level << ": " << QUOR_getErrorName(enc.error);
            total += enc.frame.size();
        }
        EXPECT_LE(total, previous_size) << "level " << level << " is larger than level " << previous_level;
        previous_size = total;
        previous_level = level;
    }
}

TEST(QuorErrors, NamesAreNeverNull) {
    EXPECT_STREQ(QUOR_getErrorName(0), "No error detected");
    // Results share one size_t between sizes and errors; 12345 is an ordinary size, so it is named
    // like success.
    EXPECT_STREQ(QUOR_getErrorName(12345), "No error detected");
    for (std::size_t code = 1; code <= 200; ++code) {
        // Errors sit at the top of the size_t range as negated codes: code 1 wraps to SIZE_MAX,
        // code 2 to SIZE_MAX - 1. Unsigned wraparound is well defined.
        std::size_t result = 0 - code;
        const char* name = QUOR_getErrorName(result);
        ASSERT_NE(name, nullptr) << "code -" << code;
        // Not every number up to 200 has to count as an error. All of them must give a non-null
        // name, but only those that QUOR_isError accepts must give a non-empty one.
        if (QUOR_isError(result)) {
            EXPECT_STRNE(name, "") << "code -" << code;
        }
    }
    EXPECT_FALSE(QUOR_isError(0));
    EXPECT_FALSE(QUOR_isError(QUOR_compressBound(1 << 20)));
}

TEST(QuorErrors, EveryCodeHasItsDescription) {
    struct Entry {
        QUOR_ErrorCode code;
        const char* text;
    };
// QUOR_ERROR_LIST applies the macro it is given to each of its entries. An entry with the name
// truncated becomes Entry{QUOR_error_truncated, text} and a comma, so a code added to the list is
// tested here without editing the test.
#define QUOR_TEST_ENTRY(name, text) Entry{QUOR_error_##name, text},
    const Entry entries[] = {QUOR_ERROR_LIST(QUOR_TEST_ENTRY)};
#undef QUOR_TEST_ENTRY
    for (const Entry& e : entries) EXPECT_STREQ(QUOR_getErrorString(e.code), e.text) << "code " << e.code;
    // QUOR_error_maxCode and -1 lie outside the described codes on either side, so both must reach
    // the fallback text instead of indexing past a table.
    EXPECT_STREQ(QUOR_getErrorString(QUOR_error_maxCode), "Unknown error code");
    EXPECT_STREQ(QUOR_getErrorString(static_cast<QUOR_ErrorCode>(-1)), "Unknown error code");
    EXPECT_EQ(QUOR_getErrorCode(0), QUOR_error_none);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_compressBound(100)), QUOR_error_none);
}

// One-shot calls name what went wrong.
TEST(QuorErrors, OneShotFailuresCarryTheirCode) {
    const Bytes data = corpusSlice(1000);
    Encoded enc = oneShotCompress(data, 1);
    ASSERT_TRUE(enc.ok());
    // The frame's magic number alone fills four bytes, so no complete frame fits here whatever the
    // input compresses to.
    unsigned char tiny[4];
    std::size_t r = QUOR_compress(tiny, sizeof tiny, data.data(), data.size(), 1);
    EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_dst_too_small);
    EXPECT_STREQ(QUOR_getErrorName(r), QUOR_getErrorString(QUOR_error_dst_too_small));

    // Each case breaks one thing only. The 2000-byte capacity is twice the 1000 bytes of content,
    // so the first three cannot fail for lack of room, and the last offers 999 bytes to an intact
    // frame.
    const struct {
        const char* name;
        Bytes src;
        std::size_t capacity;
        QUOR_ErrorCode code;  // QUOR_error_none: any error
    } cases[] = {
        {"text", data, 2000, QUOR_error_not_a_frame},
        {"empty", {}, 2000, QUOR_error_none},
        {"cut frame", Bytes(enc.frame.begin(), enc.frame.end() - 1), 2000, QUOR_error_truncated},
        {"small destination", enc.frame, data.size() - 1, QUOR_error_dst_too_small},
    };
    for (const auto& c : cases) {
        OneShot d = oneShotDecompress(c.src, c.capacity);
        ASSERT_TRUE(QUOR_isError(d.result)) << c.name;
        // For empty input the test insists on failure but leaves the choice of code open.
        if (c.code != QUOR_error_none) {
            EXPECT_EQ(QUOR_getErrorCode(d.result), c.code) << c.name << ": " << QUOR_getErrorName(d.result);
        }
    }
}

TEST(QuorFrame, IsFrameLooksAtTheMagic) {
    const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
    // Differs from the real magic only in its fourth byte, so a test that compared fewer bytes
    // would accept it.
    const unsigned char other[] = {0x28, 0xB5, 0x2F, 0xFE, 0x00};
    EXPECT_TRUE(QUOR_isFrame(magic, 4));
    EXPECT_TRUE(QUOR_isFrame(magic, sizeof magic));
    EXPECT_FALSE(QUOR_isFrame(magic, 3)) << "three bytes do not make a magic number";
    EXPECT_FALSE(QUOR_isFrame(other, sizeof other));
    // With a size of 0 the pointer may be null, so the answer has to come from the size before
    // anything is read.
    EXPECT_FALSE(QUOR_isFrame(nullptr, 0));
    Encoded enc = oneShotCompress(corpusSlice(100), QUOR_defaultCLevel());
    ASSERT_TRUE(enc.ok());
    EXPECT_TRUE(QUOR_isFrame(enc.frame.data(), enc.frame.size()));
}

TEST(QuorFrame, ContentSizeOfBadHeadersIsAnError) {
    const unsigned char other[] = {0x28, 0xB5, 0x2F, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(QUOR_getFrameContentSize(other, sizeof other), QUOR_CONTENTSIZE_ERROR);
    // The last argument pledges the content size, which puts 5000 in the header for the queries
    // below to find.
    Encoded enc = streamCompress(corpusSlice(5000), 1, {}, nullptr, 5000);
    ASSERT_TRUE(enc.ok());
    // Any prefix shorter than the smallest header must be reported as an error, including the
    // empty one at n = 0.
    for (std::size_t n = 0; n < QUOR_FRAMEHEADERSIZE_MIN; ++n)
        EXPECT_EQ(QUOR_getFrameContentSize(enc.frame.data(), n), QUOR_CONTENTSIZE_ERROR) << "header cut to " << n;
    EXPECT_EQ(QUOR_getFrameContentSize(enc.frame.data(), enc.frame.size()), 5000u);
    // The longest possible header is enough to learn the size; the caller need not hold the whole
    // frame.
    EXPECT_EQ(QUOR_getFrameContentSize(enc.frame.data(), QUOR_FRAMEHEADERSIZE_MAX), 5000u);
    Bytes damaged = enc.frame;
    // Flips one bit in the header. The outcome may be an error or some other size, so the check
    // only rules out the original 5000.
    damaged[5] ^= 0x40;
    EXPECT_NE(QUOR_getFrameContentSize(damaged.data(), damaged.size()), 5000u) << "a damaged header went unnoticed";
}

TEST(QuorMemory, MallocAndFreeGoThroughTheRecord) {
    CountingAllocator counter;
    void* p = QUOR_malloc(100, counter.mem());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counter.liveBytes, 100u);
    QUOR_free(p, counter.mem());
    // Freeing null must be harmless. If it were passed on and counted as a block the allocator
    // never handed out, unknownFrees would not stay 0.
    QUOR_free(nullptr, counter.mem());
    EXPECT_EQ(counter.liveBlocks(), 0u);
    EXPECT_EQ(counter.unknownFrees, 0u);

    // A value-initialised record names no allocator functions, and allocation must still work.
    // Filling all 100 bytes lets a memory checker notice a block that is too short.
    void* q = QUOR_malloc(100, QUOR_customMem{});
    ASSERT_NE(q, nullptr);
    std::memset(q, 0xAB, 100);
    QUOR_free(q, QUOR_customMem{});
    QUOR_free(nullptr, QUOR_customMem{});
}

TEST(QuorMemory, RecommendedStreamBuffersAreUsable) {
    EXPECT_GT(QUOR_CStreamInSize(), 0u);
    EXPECT_GT(QUOR_CStreamOutSize(), 0u);
    EXPECT_GT(QUOR_DStreamInSize(), 0u);
    EXPECT_GT(QUOR_DStreamOutSize(), 0u);
    // Two output buffers of the recommended size therefore hold, up to rounding, the worst case
    // for one full input buffer.
    EXPECT_GE(QUOR_CStreamOutSize(), QUOR_compressBound(QUOR_CStreamInSize()) / 2);
}

// ---- the bound ---------------------------------------------------------------------------

TEST(QuorBound, NeverAboveZlibsBound) {
    auto zlib_bound = SYSTEM_ZLIB(compressBound);
    // Checks every size from 0 through 70000, which passes the 64 KiB mark, so a step in either
    // formula cannot hide between samples. Past that, only powers of two and their neighbours are
    // tried.
    for (std::size_t n = 0; n <= 70000; ++n) {
        std::size_t bound = QUOR_compressBound(n);
        ASSERT_FALSE(QUOR_isError(bound)) << n;
        ASSERT_LE(bound, zlib_bound(n)) << n;
    }
    // Shifting by up to 40 needs a 64-bit size_t.
    for (int shift = 17; shift <= 40; ++shift) {
        for (std::size_t n : {(std::size_t(1) << shift) - 1, std::size_t(1) << shift, (std::size_t(1) << shift) + 1}) {
            std::size_t bound = QUOR_compressBound(n);
            ASSERT_FALSE(QUOR_isError(bound)) << n;
            EXPECT_LE(bound, zlib_bound(n)) << n;
            // The bound must exceed the input, because data that does not compress still needs
            // room for its framing.
            EXPECT_GT(bound, n) << n;
        }
    }
}

// Sizes around every power of two up to 2^max_k: block edges wherever the codec puts them.
std::vector<std::size_t> edge_sizes(int max_k) {
    std::vector<std::size_t> sizes = {0, 1, 2, 3};
    // Adding -1L to an unsigned size wraps to the value one below, as intended. For max_k = 3 this
    // adds 3, 4, 5 and 7, 8, 9 to the starting 0 to 3.
    for (int k = 2; k <= max_k; ++k)
        for (long d : {-1L, 0L, 1L}) sizes.push_back((std::size_t(1) << k) + d);
    // The 3 from k = 2 repeats one of the starting sizes; std::unique removes only adjacent
    // duplicates, so the sort must come first.
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

// Random data is the worst case for every engine; the frame must still fit the bound, and one
// compressStream call with all the input then endStream into that much room completes it.
// Sizes up to 2^17 at every level, up to 2^20 at one level of each engine (LZMA2 levels under a
// slow checker: up to 2^15).
TEST(QuorBound, HoldsForIncompressibleDataAtEveryLevel) {
    const std::vector<int> representative = representativeLevels();
    // The shift binds tighter than the bitwise or, giving 2^20 + 1 bytes: exactly the largest size
    // that edge_sizes(20) asks for, so no n reads past the end.
    const Bytes random = randomBytes(std::size_t(1) << 20 | 1, 7);
    // One stream serves all levels and sizes, so this also shows that QUOR_initCStream fully
    // restarts a stream whose last frame is finished.
    QUOR_CStream* zcs = QUOR_createCStream();
    ASSERT_NE(zcs, nullptr);
    for (int level : allLevels()) {
        bool large = std::find(representative.begin(), representative.end(), level) != representative.end();
        const bool sampled = underSlowChecker() && isLzma2Level(level);
        // The slow-checker limit takes precedence: an LZMA2 level stops at 2^15 there even if it
        // is a representative one.
        const int max_k = sampled ? 15 : large ? 20 : 17;
        for (std::size_t n : edge_sizes(max_k)) {
            SCOPED_TRACE("level " + std::to_string(level) + " size " + std::to_string(n));
            std::size_t bound = QUOR_compressBound(n);
            // Sized to the bound exactly, with no slack, so a frame even one byte longer has to be
            // reported as an error.
            Bytes frame(bound);
            std::size_t r = QUOR_compress(frame.data(), frame.size(), random.data(), n, level);
            ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);

            ASSERT_FALSE(QUOR_isError(QUOR_initCStream(zcs, level)));
            // Streaming overwrites the one-shot frame in the same buffer, so the decompression
            // below checks the streamed frame; the one-shot frame is checked only for success.
            QUOR_outBuffer out{frame.data(), frame.size(), 0};
            QUOR_inBuffer in{random.data(), n, 0};
            r = QUOR_compressStream(zcs, &out, &in);
            ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
            ASSERT_EQ(in.pos, n);
            // Zero means that the frame is complete and fully written out. A non-zero result that
            // is not an error means that output is still waiting for room.
            r = QUOR_endStream(zcs, &out);
            ASSERT_EQ(r, 0u) << (QUOR_isError(r) ? QUOR_getErrorName(r) : "frame not finished within the bound");
            OneShot back = oneShotDecompress(Bytes(frame.begin(), frame.begin() + out.pos), n);
            ASSERT_FALSE(QUOR_isError(back.result)) << QUOR_getErrorName(back.result);
            ASSERT_TRUE(sameBytes(Bytes(random.begin(), random.begin() + n), back.out));
        }
    }
    QUOR_freeCStream(zcs);
}

// Every size up to a few blocks of the smallest kind, pledged and not: the frame layouts change
// with the size (single-block frames, small blocks for small pledges), and each must fit. (Under
// a slow checker, every 37th size at LZMA2 levels.)
TEST(QuorBound, HoldsForEverySmallSizePledgedOrNot) {
    const Bytes random = randomBytes(5000, 9);
    const Bytes text = corpusSlice(5000);
    QUOR_CStream* zcs = QUOR_createCStream();
    ASSERT_NE(zcs, nullptr);
    Bytes frame(QUOR_compressBound(random.size()));
    for (int level : representativeLevels()) {
        for (const Bytes* data : {&random, &text}) {
            // With a step of 37 the sizes run 0, 37, 74 and so on up to 4995.
            const std::size_t step = underSlowChecker() && isLzma2Level(level) ? 37 : 1;
            for (std::size_t n = 0; n <= data->size(); n += step) {
                // The same pledge goes to QUOR_getParams and to the stream, so the parameters are
                // chosen for the size that the frame will declare.
                for (unsigned long long pledged : {static_cast<unsigned long long>(n), QUOR_CONTENTSIZE_UNKNOWN}) {
                    ASSERT_FALSE(QUOR_isError(
                        QUOR_initCStream_advanced(zcs, nullptr, 0, QUOR_getParams(level, pledged, 0), pledged)));
                    // The buffer was allocated for 5000 bytes of input, but the stream is told of
                    // only the bound for n. Passing frame.size() would let small frames overrun
                    // their own bound unnoticed.
                    QUOR_outBuffer out{frame.data(), QUOR_compressBound(n), 0};
                    QUOR_inBuffer in{data->data(), n, 0};
                    std::size_t r = QUOR_compressStream(zcs, &out, &in);
                    ASSERT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
                    r = QUOR_endStream(zcs, &out);
                    ASSERT_EQ(r, 0u) << "level " << level << ", " << n << " bytes" << (pledged == n ? " pledged" : "")
                                     << ": " << (QUOR_isError(r) ? QUOR_getErrorName(r) : "does not fit the bound");
                }
            }
        }
    }
    QUOR_freeCStream(zcs);
}

// Each flush that emits a block may add a block header and a decoded-size field (6 bytes), the
// first one 5 more when it splits what would have been a single-block frame (a block-size byte
// and a dictionary id), and a frame that ends right after a flush an end mark (3 bytes). LZMA2
// blocks are never stored raw: each also carries LZMA2's chunk headers, at most 6 bytes for
// every 32 KiB of it or part of it.
std::size_t lzma2ChunkAllowance(std::size_t n, const std::vector<std::size_t>& flushes) {
    std::size_t allowance = 0, start = 0;
    // Runs once more than there are flushes, to count the part between the last flush and the end
    // of the data.
    for (std::size_t i = 0; i <= flushes.size(); ++i) {
        std::size_t end = i < flushes.size() ? flushes[i] : n;
        // Adding 32767 rounds the division up, so a part of a single byte is charged a whole chunk
        // header and an empty part nothing.
        allowance += 6 * ((end - start + 32767) / 32768);
        start = end;
    }
    return allowance;
}

TEST(QuorBound, FlushesStayWithinTheirAllowance) {
    const Bytes random = randomBytes(70000, 4);
    const Bytes dict = corpusSlice(114);
    for (int level : representativeLevels()) {
        for (std::size_t n : {std::size_t(455), std::size_t(5000), std::size_t(70000)}) {
            // The first spacing gives one flush late in the data: 455, 5000 and 70000 bytes are
            // flushed at 325, 3571 and 50000. The second gives 4 flushes for 5000 bytes, 69 for
            // 70000 and none for 455, which covers the unflushed case.
            for (std::size_t every : {n * 5 / 7, std::size_t(1000)}) {
                // The cast gives both list elements one pointer type, without which the loop's
                // list could not be deduced. Null stands for no dictionary.
                for (const Bytes* d : {static_cast<const Bytes*>(nullptr), &dict}) {
                    for (unsigned long long pledged : {static_cast<unsigned long long>(n), QUOR_CONTENTSIZE_UNKNOWN}) {
                        FlushPlan plan;
                        // Stops short of n, so some data always follows the last flush.
                        for (std::size_t at = every; at < n; at += every) plan.at.push_back(at);
                        const Bytes data(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(n));
                        Encoded enc = streamCompress(data, level, {4, 1 << 15}, d, pledged, plan);
                        ASSERT_TRUE(enc.ok());
                        const std::size_t flushes = plan.at.size();
                        // The method is looked up with the same level and pledge as the
                        // compression, so that the extra allowance goes only to frames made with
                        // LZMA2.
                        const bool lzma2 = QUOR_getParams(level, pledged, 0).method == QUOR_METHOD_LZMA2;
                        // For 5000 bytes with 4 flushes this allows 24 + 5 + 3 = 32 bytes over the
                        // bound, and 30 more for LZMA2's five parts.
                        EXPECT_LE(enc.frame.size(), QUOR_compressBound(n) + 6 * flushes + (flushes ? 5 : 0) + 3 +
                                                        (lzma2 ? lzma2ChunkAllowance(n, plan.at) : 0))
                            << "level " << level << ", " << n << " bytes, " << flushes << " flushes"
                            << (d ? ", dictionary" : "") << (pledged == n ? ", pledged" : "");
                    }
                }
            }
        }
    }
}

// ---- one-shot round trips ----------------------------------------------------------------

TEST(QuorOneShot, RoundTripsEveryInputAtEveryLevel) {
    for (const Sample* c : roundTripInputs()) {
        for (int level : allLevels()) {
            SCOPED_TRACE(c->name + " level " + std::to_string(level));
            // The input may be shortened for this level, so all later sizes and comparisons use
            // data and not c->data.
            const Bytes data = inputAt(c->data, level);
            Encoded enc = oneShotCompress(data, level);
            ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
            EXPECT_LE(enc.frame.size(), QUOR_compressBound(data.size()));
            // The destination is exactly as large as the content, so decompression may not ask for
            // spare room.
            OneShot back = oneShotDecompress(enc.frame, data.size());
            ASSERT_FALSE(QUOR_isError(back.result)) << QUOR_getErrorName(back.result);
            EXPECT_EQ(back.result, data.size());
            ASSERT_TRUE(sameBytes(data, back.out));
        }
    }
}

TEST(QuorOneShot, CompressesCompressibleData) {
    // English text has redundancy that every compressing level should find. From level 1 up, the
    // frame must come out below three quarters of the input.
    const Bytes& text = corpusFile("alice29.txt");
    for (int level : allLevels()) {
        if (level == 0) continue;
        Encoded enc = oneShotCompress(text, level);
        ASSERT_TRUE(enc.ok());
        // The fastest levels trade most of the ratio for speed; they still gain something.
        EXPECT_LT(enc.frame.size(), level < 1 ? text.size() : text.size() * 3 / 4) << "level " << level;
    }
}

TEST(QuorOneShot, TooSmallDestinationIsAnError) {
    const Bytes data = corpusSlice(100000);
    for (int level : representativeLevels()) {
        SCOPED_TRACE("level " + std::to_string(level));
        Encoded enc = oneShotCompress(data, level);
        ASSERT_TRUE(enc.ok());
        // One byte less than this level needed for the same data, the tightest destination that
        // must fail.
        Bytes small(enc.frame.size() - 1);
        EXPECT_TRUE(QUOR_isError(QUOR_compress(small.data(), small.size(), data.data(), data.size(), level)));
        // Tries no room at all, room that runs out midway, and room that lacks only the last byte.
        for (std::size_t capacity : {std::size_t(0), data.size() / 2, data.size() - 1})
            EXPECT_TRUE(QUOR_isError(oneShotDecompress(enc.frame, capacity).result)) << "capacity " << capacity;
    }
}

TEST(QuorOneShot, WritesTheFrameOfAStreamGivenTheWholeInputWithItsSize) {
    // A one-shot call codes its blocks where they lie in src; a stream copies them into its block
    // buffer first. The frames must still be the same: single-block frames, one full block, and
    // blocks whose history crosses a block stored raw (incompressible) and a partial last block.
    // Not for stored frames of several blocks: a stored stream writes each block from its input
    // before it knows which one is last, and ends the frame with an end mark.
    for (int level : allLevels()) {
        const std::size_t block = std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
        const bool slow = level > 10;  // (LZMA2 levels above the fastest: one-block sizes only)
        for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(3000), block, block + 1, 3 * block + 777}) {
            if ((level == 0 || slow) && size > block + 1) continue;
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes");
            Bytes data = corpusSlice(size);
            if (size > 2 * block) {
                const Bytes noise = randomBytes(block);
                std::copy(noise.begin(), noise.end(), data.begin() + static_cast<std::ptrdiff_t>(block));
            }
            const Encoded once = oneShotCompress(data, level);
            const Encoded streamed =
                streamCompress(data, level, Windows{std::max<std::size_t>(size, 1), QUOR_compressBound(size)}, nullptr,
                               size);
            ASSERT_TRUE(once.ok() && streamed.ok());
            EXPECT_TRUE(sameBytes(streamed.frame, once.frame));
        }
    }
}

TEST(QuorOneShot, DecompressConcatenatesFramesBackToBack) {
    // c stays empty: its frame adds bytes to frames but nothing to expected, so the decoder has to
    // step over a frame without content and carry on.
    const Bytes a = corpusSlice(70000), b = randomBytes(3000), c;
    Bytes frames, expected;
    // Neighbouring frames use different levels, so nothing about one frame's settings may leak
    // into the next.
    for (auto [data, level] : {std::pair{&a, 1}, std::pair{&b, QUOR_maxCLevel()}, std::pair{&c, 0},
                               std::pair{&a, QUOR_defaultCLevel()}}) {
        Encoded enc = oneShotCompress(*data, level);
        ASSERT_TRUE(enc.ok());
        frames.insert(frames.end(), enc.frame.begin(), enc.frame.end());
        expected.insert(expected.end(), data->begin(), data->end());
    }
    // A single call must return the contents of all four frames joined in order, 70000 + 3000 + 0
    // + 70000 = 143000 bytes.
    OneShot back = oneShotDecompress(frames, expected.size());
    ASSERT_FALSE(QUOR_isError(back.result)) << QUOR_getErrorName(back.result);
    EXPECT_TRUE(sameBytes(expected, back.out));
}

TEST(QuorOneShot, TrailingGarbageIsAnError) {
    const Bytes data = corpusSlice(1000);
    Encoded enc = oneShotCompress(data, 1);
    ASSERT_TRUE(enc.ok());
    // The last two tails are the first two bytes and the whole of the frame magic. A decoder may
    // take them for the start of another frame, so for them any error will do.
    const struct {
        Bytes tail;
        bool frame_start;  // the tail begins like a frame, so it may count as a cut one
    } tails[] = {{{0}, false}, {Bytes(64, 0xEE), false}, {{0x28, 0xB5}, true}, {{0x28, 0xB5, 0x2F, 0xFD}, true}};
    for (const auto& t : tails) {
        Bytes src = enc.frame;
        src.insert(src.end(), t.tail.begin(), t.tail.end());
        // The 100 spare bytes keep the destination from being the reason for failure, leaving the
        // tail as the only fault.
        std::size_t r = oneShotDecompress(src, data.size() + 100).result;
        ASSERT_TRUE(QUOR_isError(r)) << t.tail.size() << " bytes after";
        if (!t.frame_start) {
            EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_trailing_data) << QUOR_getErrorName(r);
        }
    }
}

}  // namespace
