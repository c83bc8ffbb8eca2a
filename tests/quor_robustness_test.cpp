// libquor's decoder on bad input: corrupt, truncated and hostile frames get an error, never a
// crash, a stall or wrong output passed as good, and the memory limit holds whatever a header
// asks for.
#include <quor.h>

#include <string>

#include "quor_test_support.h"

namespace {

using namespace quor_test;

struct SmallFrame {
    std::string name;
    Bytes data;
    Bytes frame;
    const Bytes* dict = nullptr;
};

const Bytes& shared_dict() {
    static const Bytes dict = text_slice(2000, "lcet10.txt");
    return dict;
}

// Small frames of every kind: one per engine in one block and in several (flushes end blocks,
// so block headers and decoded-size fields are there to damage), stored, empty, pledged, with a
// dictionary, and one whose data does not compress.
const std::vector<SmallFrame>& small_frames() {
    static const std::vector<SmallFrame> frames = [] {
        std::vector<SmallFrame> made;
        const Bytes text = text_slice(300);
        const Bytes longer = text_slice(600, "asyoulik.txt");
        auto add = [&](std::string name, const Bytes& data, int level, const Bytes* dict, unsigned long long pledged,
                       const FlushPlan& flushes = {}) {
            Encoded enc = stream_compress(data, level, {}, dict, pledged, flushes);
            EXPECT_TRUE(enc.ok()) << name << ": " << QUOR_getErrorName(enc.error);
            if (!flushes.at.empty()) {
                EXPECT_FALSE(enc.frame.at(4) & 0x04) << name << ": expected several blocks";
            }
            made.push_back({std::move(name), data, enc.frame, dict});
        };
        for (int level : representative_levels()) {
            add("text level " + std::to_string(level), text, level, nullptr, QUOR_CONTENTSIZE_UNKNOWN);
            add("blocks level " + std::to_string(level), longer, level, nullptr, QUOR_CONTENTSIZE_UNKNOWN,
                FlushPlan{{200, 400}, nullptr});
        }
        add("empty", {}, QUOR_defaultCLevel(), nullptr, QUOR_CONTENTSIZE_UNKNOWN);
        add("pledged", text, QUOR_defaultCLevel(), nullptr, text.size());
        add("dictionary", text, QUOR_defaultCLevel(), &shared_dict(), QUOR_CONTENTSIZE_UNKNOWN);
        add("random", random_bytes(200), 1, nullptr, QUOR_CONTENTSIZE_UNKNOWN);
        return made;
    }();
    return frames;
}

// Decodes a damaged copy both ways; each either fails or yields exactly the original.
void expect_error_or_original(const SmallFrame& f, const Bytes& damaged, const std::string& what) {
    if (f.dict == nullptr) {
        OneShot one = oneshot_decompress(damaged, f.data.size() + 64);
        if (!QUOR_isError(one.result)) {
            ASSERT_TRUE(same_bytes(f.data, one.out)) << what << ": QUOR_decompress";
        }
    }
    // Small windows, so that every stage of the decoder meets the damage split across calls.
    for (Windows w : {Windows{7, 5}}) {
        Decoded dec = stream_decompress(damaged, w, f.dict);
        ASSERT_FALSE(dec.stuck) << what << ": stalled, " << describe(w);
        if (dec.complete()) {
            ASSERT_TRUE(same_bytes(f.data, dec.out)) << what << ": decompressStream, " << describe(w);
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
        ASSERT_TRUE(QUOR_isError(oneshot_decompress(cut, data.size()).result)) << "cut to " << length;
    }
    Decoded dec = stream_decompress(cut, {}, dict);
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
    Bytes data = text_slice(300000, "html_x_4");
    Bytes noise = random_bytes(50000);
    std::copy(noise.begin(), noise.end(), data.begin() + 100000);
    for (int level : representative_levels()) {
        SCOPED_TRACE("level " + std::to_string(level));
        Encoded enc = stream_compress(data, level);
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
        Bytes src = random_bytes(4 + rng() % 300, static_cast<std::uint32_t>(i));
        const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
        std::copy(std::begin(magic), std::end(magic), src.begin());
        ASSERT_TRUE(QUOR_isError(QUOR_decompress(out.data(), out.size(), src.data(), src.size()))) << "input " << i;
        Decoded dec = stream_decompress(src);
        ASSERT_FALSE(dec.complete()) << "input " << i;
        ASSERT_FALSE(dec.stuck) << "input " << i;
    }
}

TEST(QuorGarbage, InputWithoutTheMagicIsRefusedAtOnce) {
    const Bytes text = text_slice(1000);
    Decoded dec = stream_decompress(text, {1 << 16, 1 << 16});
    EXPECT_TRUE(dec.failed());
    EXPECT_TRUE(dec.out.empty());
    Bytes out(1000);
    EXPECT_TRUE(QUOR_isError(QUOR_decompress(out.data(), out.size(), text.data(), text.size())));
}

// ---- the memory limit --------------------------------------------------------------------

// Peak memory of a decompression stream with this limit decoding src, and its last result.
struct LimitedDecode {
    std::size_t peak;
    Decoded dec;
};
LimitedDecode decode_with_limit(const Bytes& src, std::size_t limit) {
    CountingAllocator a;
    QUOR_DStream* zds = QUOR_createDStream_advanced(a.mem());
    EXPECT_NE(zds, nullptr);
    EXPECT_FALSE(QUOR_isError(QUOR_setDStreamMemoryLimit(zds, limit)));
    EXPECT_FALSE(QUOR_isError(QUOR_initDStream(zds)));
    Decoded dec = stream_decode(zds, src.data(), src.size(), {});
    QUOR_freeDStream(zds);
    EXPECT_EQ(a.live_blocks(), 0u);
    return {a.peak_bytes, dec};
}

// What a decompression stream needs for itself, whatever the frame: measured on an empty frame
// pledged empty, which asks for the least.
std::size_t fixed_decoder_memory() {
    Encoded empty = stream_compress({}, 0, {}, nullptr, 0);
    EXPECT_TRUE(empty.ok());
    return decode_with_limit(empty.frame, std::size_t(1) << 30).peak;
}

TEST(QuorMemoryLimit, FrameNeedingMoreThanTheLimitIsRefused) {
    const int level = QUOR_maxCLevel();
    const std::size_t block = std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
    const Bytes data = text_slice(2 * block + 1, "lcet10.txt");
    Encoded enc = stream_compress(data, level);
    ASSERT_TRUE(enc.ok());
    const std::size_t fixed = fixed_decoder_memory();

    LimitedDecode refused = decode_with_limit(enc.frame, block / 2);
    EXPECT_EQ(QUOR_getErrorCode(refused.dec.result), QUOR_error_memory_limit)
        << "a frame of " << block << "-byte blocks within " << block / 2 << ": " << QUOR_getErrorName(refused.dec.result);
    EXPECT_TRUE(refused.dec.out.empty());
    EXPECT_LE(refused.peak, fixed) << "allocated for a frame it then refused";

    for (std::size_t limit : {std::size_t(1) << 30, std::size_t(0)}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " (0: the default)");
        LimitedDecode allowed = decode_with_limit(enc.frame, limit);
        ASSERT_TRUE(allowed.dec.complete()) << QUOR_getErrorName(allowed.dec.result);
        EXPECT_TRUE(same_bytes(data, allowed.dec.out));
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
        LimitedDecode d = decode_with_limit(frame, limit);
        EXPECT_FALSE(d.dec.stuck) << "checksum value " << value;
        if (d.dec.complete() && original) {
            EXPECT_TRUE(same_bytes(*original, d.dec.out)) << "checksum value " << value;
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
    const Bytes data = text_slice(3000);
    Bytes frame;
    void SetUp() override {
        Encoded enc = stream_compress(data, 1, {}, nullptr, QUOR_CONTENTSIZE_UNKNOWN, FlushPlan{{1500}, nullptr});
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
    const Bytes data = text_slice(2000);
    Encoded enc = stream_compress(data, 1, {}, nullptr, data.size());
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
