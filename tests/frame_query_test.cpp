// The frame walk (QUOR_getFrameInfo, QUOR_walkFrame): frames the library writes, of every method
// and shape, are measured as they are; cut or damaged ones give the named error, and the walk
// reads nothing outside the bytes it is given.
#include <quor.h>

#include "support/quor_frame_bytes.h"
#include "support/quor_stream_drivers.h"
#include "support/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::Encoded;
using testing_support::FlushPlan;
using testing_support::sampleText;
using testing_support::streamCompress;
using testing_support::Windows;

constexpr unsigned long long kUnknown = QUOR_CONTENTSIZE_UNKNOWN;
constexpr std::size_t kMiB = std::size_t{1} << 20;

Bytes oneShot(const Bytes& data, int level, unsigned workers = 0) {
    Bytes frame(QUOR_compressBound(data.size()));
    std::size_t r = QUOR_compress_advanced(frame.data(), frame.size(), data.data(), data.size(), level, workers, {});
    EXPECT_FALSE(QUOR_isError(r)) << QUOR_getErrorDescription(r);
    frame.resize(QUOR_isError(r) ? 0 : r);
    return frame;
}

Bytes streamed(const Bytes& data, int level, const Bytes* dict = nullptr, const FlushPlan& flushes = {}) {
    Encoded enc = streamCompress(data, level, Windows{}, dict, kUnknown, flushes);
    EXPECT_TRUE(enc.ok()) << QUOR_getErrorDescription(enc.error);
    return enc.frame;
}

// A stream frame with the given parameters changed by `adjust` (fields QUOR_getParams has no
// argument for).
template <typename Adjust>
Bytes streamedWith(const Bytes& data, int level, Adjust adjust) {
    QUOR_CStream* zcs = QUOR_createCStream();
    QUOR_parameters params = QUOR_getParams(level, kUnknown, 0);
    adjust(params);
    EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, params, kUnknown)));
    Encoded enc = testing_support::streamFrame(zcs, data, Windows{});
    QUOR_freeCStream(zcs);
    EXPECT_TRUE(enc.ok());
    return enc.frame;
}

unsigned methodOf(int level) { return QUOR_getParams(level, kUnknown, 0).method; }

// Walks `frame` a header at a time, each step given only its window (QUOR_FRAMEHEADERSIZE_MAX
// bytes, fewer at the end) in an allocation of its own, so that a read past it is caught. A walk
// that moves past the end of `frame` is truncated, as QUOR_getFrameInfo() says.
QUOR_ErrorCode walkInWindows(const Bytes& frame, QUOR_frameInfo& info, std::vector<std::size_t>* headerAt = nullptr) {
    info = QUOR_frameInfo{};
    while (!info.complete) {
        const std::size_t at = info.compressedSize;
        if (at > frame.size()) return QUOR_error_truncated;
        if (headerAt != nullptr) headerAt->push_back(at);
        const std::size_t n = std::min<std::size_t>(QUOR_FRAMEHEADERSIZE_MAX, frame.size() - at);
        const Bytes window(frame.begin() + static_cast<std::ptrdiff_t>(at),
                           frame.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::size_t step = QUOR_walkFrame(&info, window.data(), window.size());
        if (QUOR_isError(step)) return QUOR_getErrorCode(step);
        if (info.compressedSize != at + step) {
            ADD_FAILURE() << "the walk moved its position by another count than it returned";
            return QUOR_error_generic;
        }
    }
    if (info.compressedSize > frame.size()) return QUOR_error_truncated;
    EXPECT_EQ(QUOR_walkFrame(&info, nullptr, 0), 0u) << "a complete walk moved on";
    return QUOR_error_none;
}

void expectSameInfo(const QUOR_frameInfo& a, const QUOR_frameInfo& b) {
    EXPECT_EQ(a.compressedSize, b.compressedSize);
    EXPECT_EQ(a.contentSize, b.contentSize);
    EXPECT_EQ(a.recordedContentSize, b.recordedContentSize);
    EXPECT_EQ(a.blockCount, b.blockCount);
    EXPECT_EQ(a.freshStartCount, b.freshStartCount);
    EXPECT_EQ(a.headerSize, b.headerSize);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.singleBlock, b.singleBlock);
    EXPECT_EQ(a.checksumFlag, b.checksumFlag);
    EXPECT_EQ(a.marksFreshStarts, b.marksFreshStarts);
    EXPECT_EQ(a.blockSize, b.blockSize);
    EXPECT_EQ(a.lzma2DictSize, b.lzma2DictSize);
    EXPECT_EQ(a.dictID, b.dictID);
    EXPECT_EQ(a.complete, b.complete);
}

// What a frame the library wrote must be found to hold. A block count of 0 is not checked; the
// fresh starts are every block (allFresh) or lie in [freshMin, freshMax].
struct ValidFrame {
    std::string name;
    Bytes frame;
    std::size_t content;
    unsigned method;
    bool single;
    bool recorded;
    unsigned long long blocks = 0;
    bool marks = false;
    bool allFresh = false;
    unsigned long long freshMin = 0, freshMax = 0;
    unsigned checksum = 1;
    unsigned dictID = 0;
};

std::vector<ValidFrame> validFrames() {
    const Bytes small = sampleText(5000);
    const Bytes large = sampleText(3 * kMiB + 1000);
    const Bytes dict = sampleText(4096);
    std::vector<ValidFrame> frames;
    frames.push_back({"empty", oneShot({}, 6), 0, QUOR_METHOD_STORED, true, true, 1});
    const Bytes noise = testing_support::randomBytes(3000);
    frames.push_back(
        {"incompressible, stored whole", oneShot(noise, 6), noise.size(), QUOR_METHOD_STORED, true, true, 1});
    for (int level : {-1, 0, 1, 6, 10}) {
        const std::string at = " at level " + std::to_string(level);
        const unsigned method = methodOf(level);
        // libdeflate codes every block that needs no history afresh, and marks it, with no workers.
        const bool libdeflate = level == 6;
        frames.push_back({"one-shot single block" + at, oneShot(small, level), small.size(), method, true, true, 1});
        frames.push_back({"one-shot blocks" + at, oneShot(large, level), large.size(), method, false, true, 0,
                          libdeflate, libdeflate});
        frames.push_back({"stream, size unknown" + at, streamed(large, level), large.size(), method, false, false, 0,
                          libdeflate, libdeflate});
        // Three flushed blocks and the empty block that ends a frame after a flush; only the
        // first needs no history.
        frames.push_back({"flushed blocks" + at, streamed(small, level, nullptr, FlushPlan{{1000, 2000, 5000}, {}}),
                          small.size(), method, false, false, 4, libdeflate, false, libdeflate ? 1u : 0u,
                          libdeflate ? 1u : 0u});
    }
    // With workers, ISA-L blocks begin afresh once 1 MiB has passed since the last fresh start.
    frames.push_back({"workers' fresh starts", oneShot(large, 1, 4), large.size(), QUOR_METHOD_DEFLATE, false, true, 0,
                      true, false, 3, 4});
    ValidFrame withDict{"dictionary", streamed(large, 1, &dict), large.size(), QUOR_METHOD_DEFLATE, false, false};
    withDict.dictID = QUOR_getDictIDFromDict(dict.data(), dict.size());
    frames.push_back(withDict);
    ValidFrame noChecksum{"no checksum", streamedWith(large, 1, [](QUOR_parameters& p) { p.checksumFlag = 0; }),
                          large.size(),  QUOR_METHOD_DEFLATE,
                          false,         false};
    noChecksum.checksum = 0;
    frames.push_back(noChecksum);
    return frames;
}

TEST(FrameQuery, FramesOfEveryMethodAndShapeAreMeasured) {
    for (const ValidFrame& c : validFrames()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.frame.empty());
        // Bytes after the frame are left alone.
        Bytes followed = c.frame;
        followed.insert(followed.end(), c.frame.begin(), c.frame.end());
        QUOR_frameInfo info{};
        ASSERT_EQ(QUOR_getFrameInfo(followed.data(), followed.size(), &info), c.frame.size())
            << QUOR_getErrorDescription(QUOR_getFrameInfo(followed.data(), followed.size(), nullptr));
        EXPECT_EQ(info.complete, 1u);
        EXPECT_EQ(info.compressedSize, c.frame.size());
        EXPECT_EQ(info.contentSize, c.content);
        EXPECT_EQ(info.recordedContentSize, c.recorded ? c.content : kUnknown);
        EXPECT_EQ(info.recordedContentSize, QUOR_getFrameContentSize(c.frame.data(), c.frame.size()));
        EXPECT_EQ(info.method, c.method);
        EXPECT_EQ(info.singleBlock, c.single ? 1u : 0u);
        EXPECT_EQ(info.checksumFlag, c.checksum);
        EXPECT_EQ(info.dictID, c.dictID);
        EXPECT_EQ(info.dictID, QUOR_getDictIDFromFrame(c.frame.data(), c.frame.size()));
        EXPECT_EQ(info.lzma2DictSize != 0, c.method == QUOR_METHOD_LZMA2);
        EXPECT_EQ(info.marksFreshStarts != 0, c.marks);
        if (c.allFresh) {
            EXPECT_EQ(info.freshStartCount, info.blockCount);
        } else {
            EXPECT_GE(info.freshStartCount, c.freshMin);
            EXPECT_LE(info.freshStartCount, c.freshMax);
        }
        if (c.blocks != 0) {
            EXPECT_EQ(info.blockCount, c.blocks);
        }
        // No block holds more than the block size, so there are at least this many.
        EXPECT_GE(info.blockCount * info.blockSize, info.contentSize);
        EXPECT_GE(info.headerSize, unsigned{QUOR_FRAMEHEADERSIZE_MIN});
        EXPECT_LE(info.headerSize, unsigned{QUOR_FRAMEHEADERSIZE_MAX});

        QUOR_frameInfo walked{};
        EXPECT_EQ(walkInWindows(c.frame, walked), QUOR_error_none);
        expectSameInfo(walked, info);
        EXPECT_EQ(QUOR_getFrameInfo(c.frame.data(), c.frame.size(), nullptr), c.frame.size());
    }
}

// Every header the walk reads: where a cut lands in the frame matters to the error.
TEST(FrameQuery, EveryCutOfAFrameIsTruncated) {
    for (const ValidFrame& c : validFrames()) {
        SCOPED_TRACE(c.name);
        QUOR_frameInfo info{};
        std::vector<std::size_t> headers;
        ASSERT_EQ(walkInWindows(c.frame, info, &headers), QUOR_error_none);
        // Small frames at every length; large ones around each header and at the end.
        std::vector<std::size_t> cuts;
        if (c.frame.size() < 2000) {
            for (std::size_t n = 0; n < c.frame.size(); ++n) cuts.push_back(n);
        } else {
            for (std::size_t at : headers) {
                for (std::size_t d = 0; d < 12; ++d) {
                    if (at + d < c.frame.size()) cuts.push_back(at + d);
                }
                if (at > 0) cuts.push_back(at - 1);
            }
            cuts.push_back(c.frame.size() - 1);
        }
        for (std::size_t n : cuts) {
            SCOPED_TRACE(n);
            const Bytes cut(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(QUOR_getErrorCode(QUOR_getFrameInfo(cut.data(), cut.size(), nullptr)), QUOR_error_truncated);
            QUOR_frameInfo partial{};
            EXPECT_EQ(walkInWindows(cut, partial), QUOR_error_truncated);
        }
    }
}

// ---- damaged frames --------------------------------------------------------------------------

struct Damage {
    std::string name;
    Bytes frame;
    QUOR_ErrorCode error;
    unsigned long long blocksPassed = ~0ull;  // blocks the walk passed before it (~0: not checked)
};

// The fields of a block header as docs/frame-format.md lays them out.
std::uint32_t readLE24(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
void writeLE24(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::vector<std::size_t> headerPositions(const Bytes& frame) {
    QUOR_frameInfo info{};
    std::vector<std::size_t> at;
    EXPECT_EQ(walkInWindows(frame, info, &at), QUOR_error_none);
    return at;
}

// The frame with its header replaced by one that records `contentSize` (the block-size byte kept).
Bytes recordingSize(const Bytes& frame, std::uint8_t descriptor, unsigned long long contentSize) {
    QUOR_frameInfo info{};
    QUOR_getFrameInfo(frame.data(), frame.size(), &info);
    Bytes fields = {frame[5]};
    for (unsigned long long v = contentSize;; v >>= 7) {
        fields.push_back(static_cast<unsigned char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
    }
    Bytes out = testing_support::frameHeader(descriptor, fields);
    out.insert(out.end(), frame.begin() + info.headerSize, frame.end());
    return out;
}

std::vector<Damage> damages() {
    using namespace testing_support::quor_descriptor;
    const Bytes text = sampleText(300000);
    const Bytes stored = streamed(text, 0);                                    // raw blocks of 128 KiB
    const Bytes deflate = streamed(text, 1);                                   // compressed blocks, no marks
    const Bytes lzma2 = streamed(text, 10, nullptr, FlushPlan{{100000}, {}});  // one block would be a single block
    const Bytes single = oneShot(sampleText(5000), 1);
    const std::size_t first = headerPositions(stored)[1];  // the first block header
    std::vector<Damage> cases;
    auto add = [&](std::string name, Bytes frame, auto change, QUOR_ErrorCode error) {
        change(frame);
        cases.push_back({std::move(name), std::move(frame), error});
    };
    add(
        "magic", stored, [](Bytes& f) { f[0] ^= 1; }, QUOR_error_not_a_frame);
    add(
        "last magic byte", stored, [](Bytes& f) { f[3] ^= 1; }, QUOR_error_not_a_frame);
    add(
        "format version", stored, [](Bytes& f) { f[4] |= 0x40; }, QUOR_error_format_version);
    add(
        "block-size byte reserved bit", stored, [](Bytes& f) { f[5] |= 0x20; }, QUOR_error_unsupported_frame);
    add(
        "fresh starts in a stored frame", stored, [](Bytes& f) { f[5] |= 0x10; }, QUOR_error_unsupported_frame);
    add(
        "header checksum", stored, [](Bytes& f) { f[6] ^= 1; }, QUOR_error_header_checksum);
    add(
        "block type 3", stored, [&](Bytes& f) { f[first] |= 6; }, QUOR_error_corrupt_block);
    add(
        "raw block over the block size", stored,
        [&](Bytes& f) { writeLE24(f, first, (readLE24(f, first) & 7) | ((128u << 10) + 1) << 3); },
        QUOR_error_corrupt_block);
    add(
        "empty raw block before the last", stored, [&](Bytes& f) { writeLE24(f, first, 0); }, QUOR_error_corrupt_block);
    const std::size_t block = headerPositions(deflate)[1];
    add(
        "decoded-size reserved bit", deflate, [&](Bytes& f) { f[block + 5] |= 0x80; }, QUOR_error_corrupt_block);
    add(
        "fresh start in a frame that marks none", deflate, [&](Bytes& f) { f[block + 5] |= 0x40; },
        QUOR_error_corrupt_block);
    add(
        "decoded size 0", deflate, [&](Bytes& f) { writeLE24(f, block + 3, 0); }, QUOR_error_corrupt_block);
    add(
        "payload not smaller than its content", deflate,
        [&](Bytes& f) { writeLE24(f, block, (readLE24(f, block) & 7) | (readLE24(f, block + 3) & 0x1fffff) << 3); },
        QUOR_error_corrupt_block);
    const std::size_t lzmaBlock = headerPositions(lzma2)[1];
    add(
        "raw block in an LZMA2 frame", lzma2, [&](Bytes& f) { f[lzmaBlock] &= ~6; }, QUOR_error_corrupt_block);
    const std::size_t prefix = headerPositions(single)[1];  // the single block's compressed size
    add(
        "single block's compressed size not below its content", single,
        [&](Bytes& f) {
            // The content size, in the two bytes the compressed size takes.
            const auto content = static_cast<unsigned>(QUOR_getFrameContentSize(f.data(), f.size()));
            ASSERT_TRUE((f[prefix] & 0x80) != 0 && content < (1u << 14));
            f[prefix] = static_cast<unsigned char>(0x80 | (content & 0x7f));
            f[prefix + 1] = static_cast<unsigned char>(content >> 7);
        },
        QUOR_error_corrupt_block);
    add(
        "single block's compressed size not minimal", single, [&](Bytes& f) { f[prefix + 1] = 0; },
        QUOR_error_corrupt_block);
    const std::uint8_t storedDescriptor = kStored | kHasSize | kHasChecksum;
    cases.push_back({"content larger than recorded", recordingSize(stored, storedDescriptor, text.size() - 1),
                     QUOR_error_content_size});
    cases.push_back({"content smaller than recorded", recordingSize(stored, storedDescriptor, text.size() + 1),
                     QUOR_error_content_size});
    // Found at the first block, which already holds more: the rest of the frame is not read.
    cases.push_back({"content far larger than recorded", recordingSize(stored, storedDescriptor, 1000),
                     QUOR_error_content_size, 0});
    cases.push_back({"content far smaller than recorded", recordingSize(stored, storedDescriptor, 1ull << 40),
                     QUOR_error_content_size});
    return cases;
}

TEST(FrameQuery, DamagedHeadersGiveTheNamedError) {
    for (const Damage& c : damages()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QUOR_getErrorCode(QUOR_getFrameInfo(c.frame.data(), c.frame.size(), nullptr)), c.error);
        QUOR_frameInfo info{};
        EXPECT_EQ(walkInWindows(c.frame, info), c.error);
        // The walk stops before the damaged header: what it reports lies within the frame.
        EXPECT_EQ(info.complete, 0u);
        EXPECT_LT(info.compressedSize, c.frame.size());
        if (c.blocksPassed != ~0ull) {
            EXPECT_EQ(info.blockCount, c.blocksPassed);
        }
    }
}

TEST(FrameQuery, ArgumentsOutOfTheRules) {
    QUOR_frameInfo info{};
    EXPECT_EQ(QUOR_getErrorCode(QUOR_getFrameInfo(nullptr, 0, &info)), QUOR_error_truncated);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_getFrameInfo(nullptr, 10, &info)), QUOR_error_parameter_invalid);
    const Bytes frame = oneShot(sampleText(100), 1);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_walkFrame(nullptr, frame.data(), frame.size())), QUOR_error_parameter_invalid);
    info = QUOR_frameInfo{};
    EXPECT_EQ(QUOR_getErrorCode(QUOR_walkFrame(&info, nullptr, 5)), QUOR_error_parameter_invalid);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_walkFrame(&info, nullptr, 0)), QUOR_error_truncated);
    EXPECT_EQ(info.headerSize, 0u);  // nothing was taken: the walk can begin again
    ASSERT_EQ(QUOR_getFrameInfo(frame.data(), frame.size(), &info), frame.size());
    // A complete walk moves no further, whatever it is given.
    EXPECT_EQ(QUOR_walkFrame(&info, frame.data(), frame.size()), 0u);
    EXPECT_EQ(info.compressedSize, frame.size());
    // A stranger is no frame, from its first byte.
    const Bytes gzipStart = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(QUOR_getErrorCode(QUOR_getFrameInfo(gzipStart.data(), 1, nullptr)), QUOR_error_not_a_frame);
}

}  // namespace
