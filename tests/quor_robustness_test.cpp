// libquor's decoder on bad input: corrupt, truncated and garbled frames get an error, never a
// crash, a stall or wrong output passed as good. (What a hostile header may make it allocate is
// in memory_limit_test.cpp.)
#include <quor.h>

#include <string>

#include "support/corpus.h"
#include "support/quor_levels.h"
#include "support/quor_stream_drivers.h"

namespace {

using namespace testing_support;

struct SmallFrame {
    std::string name;
    Bytes data;
    Bytes frame;
    const Bytes* dict = nullptr;
};

const Bytes& shared_dict() {
    static const Bytes dict = corpusSlice(2000, "lcet10.txt");
    return dict;
}

// Small frames of every kind: one per engine in one block and in several (flushes end blocks,
// so block headers and decoded-size fields are there to damage), stored, empty, pledged, with a
// dictionary, and one whose data does not compress.
const std::vector<SmallFrame>& small_frames() {
    static const std::vector<SmallFrame> frames = [] {
        std::vector<SmallFrame> made;
        const Bytes text = corpusSlice(300);
        const Bytes longer = corpusSlice(600, "asyoulik.txt");
        auto add = [&](std::string name, const Bytes& data, int level, const Bytes* dict, unsigned long long pledged,
                       const FlushPlan& flushes = {}) {
            Encoded enc = streamCompress(data, level, {}, dict, pledged, flushes);
            EXPECT_TRUE(enc.ok()) << name << ": " << QUOR_getErrorName(enc.error);
            if (!flushes.at.empty()) {
                EXPECT_FALSE(enc.frame.at(4) & 0x04) << name << ": expected several blocks";
            }
            made.push_back({std::move(name), data, enc.frame, dict});
        };
        for (int level : representativeLevels()) {
            add("text level " + std::to_string(level), text, level, nullptr, QUOR_CONTENTSIZE_UNKNOWN);
            add("blocks level " + std::to_string(level), longer, level, nullptr, QUOR_CONTENTSIZE_UNKNOWN,
                FlushPlan{{200, 400}, nullptr});
        }
        add("empty", {}, QUOR_defaultCLevel(), nullptr, QUOR_CONTENTSIZE_UNKNOWN);
        add("pledged", text, QUOR_defaultCLevel(), nullptr, text.size());
        add("dictionary", text, QUOR_defaultCLevel(), &shared_dict(), QUOR_CONTENTSIZE_UNKNOWN);
        add("random", randomBytes(200), 1, nullptr, QUOR_CONTENTSIZE_UNKNOWN);
        return made;
    }();
    return frames;
}

// Decodes a damaged copy both ways; each either fails or yields exactly the original.
void expect_error_or_original(const SmallFrame& f, const Bytes& damaged, const std::string& what) {
    if (f.dict == nullptr) {
        OneShot one = oneShotDecompress(damaged, f.data.size() + 64);
        if (!QUOR_isError(one.result)) {
            ASSERT_TRUE(sameBytes(f.data, one.out)) << what << ": QUOR_decompress";
        }
    }
    // Small windows, so that every stage of the decoder meets the damage split across calls.
    for (Windows w : {Windows{7, 5}}) {
        Decoded dec = streamDecompress(damaged, w, f.dict);
        ASSERT_FALSE(dec.stuck) << what << ": stalled, " << describe(w);
        if (dec.complete()) {
            ASSERT_TRUE(sameBytes(f.data, dec.out)) << what << ": decompressStream, " << describe(w);
        }
    }
}

TEST(QuorCorrupt, EveryFlippedBitOrByteIsCaughtOrHarmless) {
    for (const SmallFrame& f : small_frames()) {
        SCOPED_TRACE(f.name + ", frame of " + std::to_string(f.frame.size()) + " bytes");
        for (std::size_t i = 0; i < f.frame.size(); ++i) {
            for (unsigned mask : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u, 0x40u, 0x80u, 0xFFu}) {
                Bytes damaged = f.frame;
                damaged[i] ^= static_cast<unsigned char>(mask);
                ASSERT_NO_FATAL_FAILURE(
                    expect_error_or_original(f, damaged, "byte " + std::to_string(i) + " ^ " + std::to_string(mask)));
            }
        }
    }
}

// A cut frame never decodes as complete; what a stream delivers before the cut is the start
// of the original.
void expect_truncations_rejected(const Bytes& data, const Bytes& frame, const Bytes* dict, std::size_t length) {
    const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
    if (dict == nullptr) {
        ASSERT_TRUE(QUOR_isError(oneShotDecompress(cut, data.size()).result)) << "cut to " << length;
    }
    Decoded dec = streamDecompress(cut, {}, dict);
    ASSERT_FALSE(dec.complete()) << "cut to " << length << " decoded as complete";
    ASSERT_LE(dec.out.size(), data.size());
    ASSERT_TRUE(std::equal(dec.out.begin(), dec.out.end(), data.begin())) << "cut to " << length << ": wrong bytes";
}

TEST(QuorTruncated, SmallFramesCutAtEveryLengthAreIncomplete) {
    for (const SmallFrame& f : small_frames()) {
        SCOPED_TRACE(f.name);
        for (std::size_t length = 0; length < f.frame.size(); ++length)
            ASSERT_NO_FATAL_FAILURE(expect_truncations_rejected(f.data, f.frame, f.dict, length));
    }
}

TEST(QuorTruncated, LargeFramesCutNearEveryPartAreIncomplete) {
    Bytes data = corpusSlice(300000, "html_x_4");
    Bytes noise = randomBytes(50000);
    std::copy(noise.begin(), noise.end(), data.begin() + 100000);
    for (int level : representativeLevels()) {
        SCOPED_TRACE("level " + std::to_string(level));
        Encoded enc = streamCompress(data, level);
        ASSERT_TRUE(enc.ok());
        const std::size_t size = enc.frame.size();
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n < 64 && n < size; ++n) lengths.push_back(n);
        for (std::size_t n = 64; n + 64 < size; n += 4999) lengths.push_back(n);
        for (std::size_t n = size > 64 ? size - 64 : 0; n < size; ++n) lengths.push_back(n);
        for (std::size_t length : lengths)
            ASSERT_NO_FATAL_FAILURE(expect_truncations_rejected(data, enc.frame, nullptr, length));
    }
}

TEST(QuorGarbage, RandomBytesAfterTheMagicAreRejected) {
    std::mt19937 rng(11);
    Bytes out(1 << 16);
    for (int i = 0; i < 3000; ++i) {
        Bytes src = randomBytes(4 + rng() % 300, static_cast<std::uint32_t>(i));
        const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
        std::copy(std::begin(magic), std::end(magic), src.begin());
        ASSERT_TRUE(QUOR_isError(QUOR_decompress(out.data(), out.size(), src.data(), src.size()))) << "input " << i;
        Decoded dec = streamDecompress(src);
        ASSERT_FALSE(dec.complete()) << "input " << i;
        ASSERT_FALSE(dec.stuck) << "input " << i;
    }
}

TEST(QuorGarbage, InputWithoutTheMagicIsRefusedAtOnce) {
    const Bytes text = corpusSlice(1000);
    Decoded dec = streamDecompress(text, {1 << 16, 1 << 16});
    EXPECT_TRUE(dec.failed());
    EXPECT_TRUE(dec.out.empty());
    Bytes out(1000);
    EXPECT_TRUE(QUOR_isError(QUOR_decompress(out.data(), out.size(), text.data(), text.size())));
}

}  // namespace
