// One-shot calls and checksums: z_compress/z_compress2 follow the compression switch,
// z_uncompress follows the data, the checksums are always the system zlib's.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/corpus.h"
#include "support/quor_frame_bytes.h"
#include "support/system_zlib.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using testing_support::corpusFile;
using testing_support::startsWithQuorMagic;

// Loaded once, on the first call, and shared by reference, so a test that wants altered bytes has
// to copy first.
const Bytes& text() {
    static const Bytes data = corpusFile("alice29.txt", 120000);
    return data;
}

// Compresses with z_compress2 (level given) or z_compress (level absent) into a buffer of
// exactly compressBound bytes; returns the output, failing the test on any other status.
Bytes compressed(const Bytes& input, std::optional<int> level = std::nullopt) {
    // The bound depends on the compression switch, so it is asked for here, under the same setting
    // as the call that follows, and not passed in by the test.
    uLongf length = compressBound(input.size());
    Bytes out(length);
    const int rc = level ? compress2(out.data(), &length, input.data(), input.size(), *level)
                         : compress(out.data(), &length, input.data(), input.size());
    EXPECT_EQ(rc, Z_OK);
    // The status check above does not stop the function, so a failed call has to return something
    // definite: an empty vector, never a buffer with an unwritten tail.
    out.resize(rc == Z_OK ? length : 0);
    return out;
}

// What z_uncompress gives back for `data`, with room for `capacity` bytes.
Bytes uncompressed(const Bytes& data, size_t capacity, int expectedStatus = Z_OK) {
    // The call is told of `capacity` bytes although the buffer holds one more. A capacity of 0
    // therefore really means no room, even though the pointer is valid.
    uLongf length = capacity;
    Bytes out(capacity + 1);  // never empty, so data() is a real buffer
    EXPECT_EQ(uncompress(out.data(), &length, data.data(), data.size()), expectedStatus);
    // When a failure is expected the result is empty; tests that look at the partial output call
    // uncompress themselves.
    out.resize(expectedStatus == Z_OK ? length : 0);
    return out;
}

// The switches are library state that outlives a test. TearDown runs even after a failed ASSERT,
// so each test starts with QUOR compression on and automatic decompression, and the tests rely on
// that without setting it.
class OneShot : public ::testing::Test {
protected:
    void TearDown() override {
        KLEX_useQUORcompression(1);
        KLEX_setDecompressionType(KLEX_AUTO);
    }
};

TEST_F(OneShot, QuorFramesReadBackThroughBothApis) {
    // The empty sample must still give a frame with the magic, and it is read back with a capacity
    // of 0.
    const Bytes samples[] = {{}, {'a'}, text(), corpusFile("fireworks.jpeg", 50000)};
    for (const Bytes& input : samples) {
        SCOPED_TRACE(input.size());
        // The absent level goes through z_compress. Level 0, which means stored data to zlib, and
        // -1, its default marker, must write QUOR frames here as well.
        for (std::optional<int> level : {std::optional<int>{}, std::optional<int>{1}, std::optional<int>{19},
                                         std::optional<int>{0}, std::optional<int>{-1}}) {
            SCOPED_TRACE(level ? std::to_string(*level) : "z_compress");
            const Bytes frame = compressed(input, level);
            ASSERT_TRUE(startsWithQuorMagic(frame));
            EXPECT_EQ(uncompressed(frame, input.size()), input);
            // Decoding with the codec itself shows that the frame is an ordinary one, not
            // something only libklex can read. The spare byte keeps the buffer non-empty for the
            // empty sample, and the returned size must leave it out.
            Bytes content(input.size() + 1);
            EXPECT_EQ(QUOR_decompress(content.data(), content.size(), frame.data(), frame.size()),
                      input.size());
            content.resize(input.size());
            EXPECT_EQ(content, input);
        }
    }
}

TEST_F(OneShot, LevelsReachTheCodecUnchanged) {
    const Bytes& input = text();
    struct Case {
        std::optional<int> compress2Level;  // absent: z_compress
        int quorLevel;
    };
    // Z_DEFAULT_COMPRESSION is -1, so it must become the codec's default level and not be handed
    // over as -1. The positive levels pass through as they are, including 19, which lies above
    // zlib's highest level of 9.
    const Case cases[] = {{std::nullopt, QUOR_defaultCLevel()}, {Z_DEFAULT_COMPRESSION, QUOR_defaultCLevel()},
                          {1, 1}, {9, 9}, {19, 19}, {-1, QUOR_defaultCLevel()}};
    Bytes expected(QUOR_compressBound(input.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quorLevel);
        // The codec returns either a size or an error code in the same size_t, so the value must
        // pass QUOR_isError before it is used as a length. The buffer is reused between cases,
        // which is why only its first `size` bytes are compared.
        const size_t size =
            QUOR_compress(expected.data(), expected.size(), input.data(), input.size(), c.quorLevel);
        ASSERT_FALSE(QUOR_isError(size));
        EXPECT_EQ(compressed(input, c.compress2Level), Bytes(expected.begin(), expected.begin() + size));
    }
}

// Regression: every QUOR-side failure was Z_STREAM_ERROR, so a program that grows its buffer on
// Z_BUF_ERROR failed on QUOR data. The answers are zlib's, and *destLen is the bytes written.
TEST_F(OneShot, RegressionQuorSideFailuresAnswerZlibsCodes) {
    const Bytes& input = text();
    const Bytes frame = compressed(input);

    // Half of a frame known to hold this text at the default level, so the output cannot fit.
    Bytes small(frame.size() / 2);
    uLongf length = small.size();
    EXPECT_EQ(compress(small.data(), &length, input.data(), input.size()), Z_BUF_ERROR);
    EXPECT_EQ(compress2(small.data(), &length, input.data(), input.size(), 5), Z_BUF_ERROR);

    Bytes damaged = frame;
    // XOR with a non-zero value is certain to change a byte, whatever it held. One change falls in
    // the middle of the frame and one on its last byte.
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() - 1] ^= 0x55;
    const struct {
        const char* name;
        Bytes data;
        size_t room;
        int expected;
    } cases[] = {
        {"destination too small", frame, input.size() - 1, Z_BUF_ERROR},
        {"no destination at all", frame, 0, Z_BUF_ERROR},
        {"damaged", damaged, input.size() + 16, Z_DATA_ERROR},
        // With room to spare, as zlib tells a truncated stream from a destination too small.
        {"truncated", Bytes(frame.begin(), frame.end() - 3), input.size() + 16, Z_DATA_ERROR},
        {"the magic alone", Bytes(frame.begin(), frame.begin() + 4), input.size() + 16, Z_DATA_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The spare byte gives the case with no room a real pointer, while `length` still tells
        // the call that it has 0 bytes.
        Bytes out(c.room + 1);
        length = c.room;
        EXPECT_EQ(uncompress(out.data(), &length, c.data.data(), c.data.size()), c.expected);
        EXPECT_LE(length, c.room);
        // Damaged blocks may decode to wrong bytes before the damage shows, as with zlib.
        if (c.data != damaged) {
            // Whatever was written before the failure must be a prefix of the content, as a caller
            // may use the first *destLen bytes.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length), input.begin()))
                << "*destLen counts bytes that are not the content";
        }
    }
}

// Grows the buffer while uncompress answers Z_BUF_ERROR, as programs written for zlib do.
TEST_F(OneShot, GrowingBufferLoopReadsQuorFrames) {
    const Bytes& input = text();
    const Bytes frame = compressed(input);
    Bytes out(16);
    uLongf length = out.size();
    int rc;
    // Any status but Z_BUF_ERROR ends the loop. A truncated frame therefore has to answer
    // Z_DATA_ERROR: with Z_BUF_ERROR a loop like this would grow its buffer without end.
    while ((rc = uncompress(out.data(), &length, frame.data(), frame.size())) == Z_BUF_ERROR) {
        out.resize(out.size() * 2);
        // uncompress overwrites `length`, so the full new size must be set before each retry.
        // Doubling from 16, a text of 120000 bytes would fit after 13 steps, at 131072.
        length = out.size();
    }
    ASSERT_EQ(rc, Z_OK);
    out.resize(length);
    EXPECT_EQ(out, input);
}

// The forced setting does not bind the one-shot call, which still goes by the data.
TEST_F(OneShot, ForcedZlibDecompressionStillReadsQuorFrames) {
    const Bytes frame = compressed(text());
    KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
    EXPECT_EQ(uncompressed(frame, text().size()), text());
}

TEST_F(OneShot, SwitchOffWritesTheSystemZlibsStreams) {
    const Bytes& input = text();
    KLEX_useQUORcompression(0);
    // -2 is a marker local to this loop, chosen apart from Z_DEFAULT_COMPRESSION, which is -1 and
    // goes through z_compress2.
    for (int level : {-2 /* z_compress */, Z_DEFAULT_COMPRESSION, 0, 1, 9}) {
        SCOPED_TRACE(level);
        uLongf length = SYSTEM_ZLIB(compressBound)(input.size());
        Bytes reference(length);
        const int rc =
            level == -2
                ? SYSTEM_ZLIB(compress)(reference.data(), &length, input.data(), input.size())
                : SYSTEM_ZLIB(compress2)(reference.data(), &length, input.data(), input.size(), level);
        ASSERT_EQ(rc, Z_OK);
        reference.resize(length);
        const Bytes mine = level == -2 ? compressed(input) : compressed(input, level);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole buffers.
        EXPECT_TRUE(mine == reference) << "differs from the system zlib's output";
        // Reading must not depend on the compression switch, so the same stream is decoded under
        // both settings.
        for (int quor : {0, 1}) {
            KLEX_useQUORcompression(quor);
            EXPECT_EQ(uncompressed(mine, input.size()), input);
        }
        // The inner loop ends with the switch on. Without this line the next level, and the checks
        // after the loop, would compress to QUOR frames.
        KLEX_useQUORcompression(0);
    }

    // zlib's own answers, unlike the QUOR side's.
    Bytes small(100);
    uLongf length = small.size();
    EXPECT_EQ(compress(small.data(), &length, input.data(), input.size()), Z_BUF_ERROR);
    Bytes damaged = compressed(input);
    // The first two bytes, read as a big-endian number, must be a multiple of 31. Flipping the
    // lowest bit shifts the number by one: 0x789C is 996 * 31, while 0x789D leaves a remainder of
    // 1.
    damaged[1] ^= 0x01;  // header check
    uncompressed(damaged, input.size(), Z_DATA_ERROR);
}

TEST_F(OneShot, BoundFollowsTheSwitch) {
    for (uLong size : {0ul, 1ul, 1000ul, 65536ul, 10000000ul}) {
        SCOPED_TRACE(size);
        KLEX_useQUORcompression(1);
        EXPECT_EQ(compressBound(size), QUOR_compressBound(size));
        KLEX_useQUORcompression(0);
        EXPECT_EQ(compressBound(size), SYSTEM_ZLIB(compressBound)(size));
    }
}

TEST_F(OneShot, ChecksumsAreZlibsWhateverTheSwitches) {
    const Bytes& input = text();
    // 1 and 0 are the starting values of Adler-32 and CRC-32.
    const uLong adler = SYSTEM_ZLIB(adler32)(1, input.data(), static_cast<uInt>(input.size()));
    const uLong crc = SYSTEM_ZLIB(crc32)(0, input.data(), static_cast<uInt>(input.size()));
    for (int quor : {0, 1}) {
        for (KLEX_decompress_type type : {KLEX_FORCE_ZLIB, KLEX_AUTO}) {
            SCOPED_TRACE(std::to_string(quor) + "/" + std::to_string(type));
            KLEX_useQUORcompression(quor);
            KLEX_setDecompressionType(type);
            EXPECT_EQ(adler32(1, input.data(), static_cast<uInt>(input.size())), adler);
            EXPECT_EQ(crc32(0, input.data(), static_cast<uInt>(input.size())), crc);
            // A null buffer asks for the starting value, and the checksum passed in is ignored,
            // which is why 12345 gives 0.
            EXPECT_EQ(adler32(0, nullptr, 0), 1u);
            EXPECT_EQ(crc32(12345, nullptr, 0), 0u);
            // Running values continue across calls.
            const uInt half = static_cast<uInt>(input.size() / 2);
            EXPECT_EQ(crc32(crc32(0, input.data(), half), input.data() + half,
                            static_cast<uInt>(input.size()) - half),
                      crc);
            // The system zlib is loaded apart for the comparison, so compare the tables' contents.
            EXPECT_EQ(std::memcmp(get_crc_table(), SYSTEM_ZLIB(get_crc_table)(), 256 * sizeof(z_crc_t)), 0);
        }
    }
}

}  // namespace

// zlib streams that uncompress and uncompress2 decode at once: every answer, length and byte is
// the system zlib's, whether the stream is whole, followed by data, damaged, cut short, too big
// for the room, asks for a dictionary or names a window.
TEST_F(OneShot, ZlibStreamsAnswerAsTheSystemZlibs) {
    static const auto zCompress2 = SYSTEM_ZLIB(compress2);
    static const auto zUncompress = SYSTEM_ZLIB(uncompress);
    static const auto zUncompress2 = SYSTEM_ZLIB(uncompress2);
    // The real function behind the deflateInit2 macro, so the version and structure size that the
    // macro would add are passed by hand below.
    static const auto zDeflateInit2 = SYSTEM_ZLIB(deflateInit2_);
    static const auto zDeflateSetDictionary = SYSTEM_ZLIB(deflateSetDictionary);
    static const auto zDeflate = SYSTEM_ZLIB(deflate);
    static const auto zDeflateEnd = SYSTEM_ZLIB(deflateEnd);
    const Bytes& content = text();
    auto zlibStream = [&](int level, int windowBits, bool dictionary) {
        z_stream strm{};
        EXPECT_EQ(zDeflateInit2(&strm, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, int(sizeof strm)), Z_OK);
        // The dictionary is a piece of the content itself. The stream header then asks for it, and
        // the one-shot calls have no way to supply it.
        if (dictionary) zDeflateSetDictionary(&strm, content.data() + 5000, 2000);
        Bytes out(content.size() + 1000);
        strm.next_in = const_cast<Bytef*>(content.data());
        strm.avail_in = static_cast<uInt>(content.size());
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(zDeflate(&strm, Z_FINISH), Z_STREAM_END);
        out.resize(strm.total_out);
        zDeflateEnd(&strm);
        return out;
    };
    uLongf zLength = compressBound(content.size());
    Bytes plain(zLength);
    ASSERT_EQ(zCompress2(plain.data(), &zLength, content.data(), content.size(), 6), Z_OK);
    plain.resize(zLength);
    // In order: an ordinary stream, one with a 512-byte window, one of stored blocks, one that
    // needs a dictionary, and no input at all. With those added below, the traces number the
    // trailing data 5, the cut streams 6 and 7, the damaged ones 8 to 11 and the big window 12.
    std::vector<Bytes> inputs = {plain, zlibStream(1, 9, false), zlibStream(0, 15, false), zlibStream(6, 15, true), {}};
    Bytes trailing = plain;
    trailing.insert(trailing.end(), plain.begin(), plain.begin() + 100);
    inputs.push_back(trailing);
    // Losing one byte cuts into the four-byte Adler-32 at the end, so all the content can be
    // decoded but not confirmed. The 70-byte cut stops far earlier.
    inputs.emplace_back(plain.begin(), plain.end() - 1);
    inputs.emplace_back(plain.begin(), plain.begin() + 70);
    // Offsets 0 and 1 hit the header, 700 the compressed data, and size - 3 the stored Adler-32.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{700}, plain.size() - 3}) {
        Bytes damaged = plain;
        damaged[at] ^= 0x42;
        inputs.push_back(damaged);
    }
    Bytes bigWindow = plain;  // a window of 64 KiB, which zlib refuses
    bigWindow[0] = 0x88;
    // Makes the header check pass, so that the window size is the only thing to refuse: 0x8800 is
    // 34816, which leaves 3 modulo 31, and adding 28 gives 34844, or 1124 * 31.
    bigWindow[1] = static_cast<Bytef>(31 - (0x88 * 256) % 31);
    inputs.push_back(bigWindow);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Bytes& input = inputs[i];
        // Exact room, room to spare, one byte short, and far too little, since the status for a
        // faulty stream can depend on whether the output filled up first.
        for (std::size_t room : {content.size(), content.size() + 7, content.size() - 1, std::size_t{5000}}) {
            SCOPED_TRACE(testing::Message() << "input " << i << ", room " << room);
            Bytes mine(room + 1, 0), theirs(room + 1, 0);
            uLongf mineLength = room, theirLength = room;
            EXPECT_EQ(uncompress(mine.data(), &mineLength, input.data(), input.size()),
                      zUncompress(theirs.data(), &theirLength, input.data(), input.size()));
            EXPECT_EQ(mineLength, theirLength);
            EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), theirLength), 0);
            // uncompress2 takes the source length by pointer and writes back how much it used,
            // which is how the stream with trailing data shows where it ended.
            uLong mineTaken = input.size(), theirTaken = input.size();
            // The calls above overwrote both lengths with the bytes they produced, so the room has
            // to be set again.
            mineLength = theirLength = room;
            EXPECT_EQ(uncompress2(mine.data(), &mineLength, input.data(), &mineTaken),
                      zUncompress2(theirs.data(), &theirLength, input.data(), &theirTaken));
            EXPECT_EQ(mineLength, theirLength);
            EXPECT_EQ(mineTaken, theirTaken);
            EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), theirLength), 0);
        }
    }
}
