// The rest of zlib's interface: uncompress2 reads the first QUOR frame (reporting its length) and
// passes everything else to zlib; the checksum variants and zError give zlib's answers.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/sample_streams.h"
#include "support/system_zlib.h"

#include <string>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::quorFrame;

Bytes sampleText() { return testing_support::sampleText(30000); }

// Window bits of 15 ask for the zlib wrapper, so this input starts with a zlib header and not with
// a QUOR frame.
Bytes zlibStream(const Bytes& data) { return testing_support::zlibCompressed(data, 15); }

// Both lengths go in and out: before the call they hold the room and the input size, afterwards
// what the function reports.
struct Uncompress2Result {
    int status;
    uLongf destLen;
    uLong sourceLen;
    Bytes output;
};

// Taking the function as a parameter lets one helper run libklex and the system zlib on identical
// arguments.
Uncompress2Result uncompress2With(decltype(&z_uncompress2) function, const Bytes& input, size_t capacity) {
    Uncompress2Result result{0, capacity, input.size(), Bytes(capacity)};
    result.status = function(result.output.data(), &result.destLen, input.data(), &result.sourceLen);
    // On failure the output is emptied, so comparing two failed results compares only their status
    // and lengths. destLen still holds the reported count.
    result.output.resize(result.status == Z_OK ? result.destLen : 0);
    return result;
}

TEST(Uncompress2, ReadsTheFirstQuorFrameAndReportsItsLength) {
    const Bytes data = sampleText();
    const Bytes frame = quorFrame(data);
    Bytes input = frame;
    // With only 10 spare bytes of room, decoding this second frame of 100 bytes as well would not
    // fit, and sourceLen would pass frame.size().
    const Bytes more = quorFrame(Bytes(100, 'x'));
    input.insert(input.end(), more.begin(), more.end());

    const Uncompress2Result result = uncompress2With(z_uncompress2, input, data.size() + 10);
    EXPECT_EQ(result.status, Z_OK);
    EXPECT_EQ(result.sourceLen, frame.size());
    EXPECT_EQ(result.output, data);
}

// zlib's answers for a QUOR frame that cannot be read whole: Z_BUF_ERROR for a destination too
// small, Z_DATA_ERROR for damage or truncation, with both lengths counting what was done.
TEST(Uncompress2, QuorFailuresGetZlibsAnswersAndCounts) {
    const Bytes data = sampleText();
    const Bytes frame = quorFrame(data);
    Bytes damaged = frame;
    // One bit flips in the middle, so the frame keeps its length and its opening bytes and is
    // still recognised as QUOR.
    damaged[damaged.size() / 2] ^= 0x40;
    const Bytes truncated(frame.begin(), frame.end() - 5);
    struct Case {
        const char* name;
        const Bytes& input;
        size_t capacity;
        int status;
    } cases[] = {{"room too small", frame, data.size() - 1, Z_BUF_ERROR},
                 {"damaged", damaged, data.size(), Z_DATA_ERROR},
                 {"truncated", truncated, data.size(), Z_DATA_ERROR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uncompress2Result result = uncompress2With(z_uncompress2, c.input, c.capacity);
        EXPECT_EQ(result.status, c.status);
        // How far decoding gets before it meets the damage is not fixed, so the loop checks only
        // upper limits.
        EXPECT_LE(result.destLen, c.capacity);
        EXPECT_LE(result.sourceLen, c.input.size());
    }
    // One byte short of the full size, the count is exact: the destination is filled completely
    // before Z_BUF_ERROR.
    const Uncompress2Result tooSmall = uncompress2With(z_uncompress2, frame, data.size() - 1);
    EXPECT_EQ(tooSmall.destLen, data.size() - 1) << "the bytes written";
    Bytes followed = frame;
    followed.insert(followed.end(), {1, 2, 3});
    const Uncompress2Result first = uncompress2With(z_uncompress2, followed, data.size());
    EXPECT_EQ(first.status, Z_OK) << "bytes after the first frame are left alone";
    EXPECT_EQ(first.sourceLen, frame.size());
    EXPECT_EQ(first.destLen, data.size());
}

TEST(Uncompress2, ZlibDataGetsZlibsAnswers) {
    const Bytes data = sampleText();
    const Bytes packed = zlibStream(data);
    Bytes damaged = packed;
    damaged[damaged.size() / 2] ^= 0x40;
    Bytes trailing = packed;
    trailing.insert(trailing.end(), {1, 2, 3});
    for (const Bytes& input : {packed, damaged, trailing, Bytes(packed.begin(), packed.begin() + 10)}) {
        // Four inputs at two capacities make eight comparisons. Half the room can run out before
        // damage or truncation is noticed, so the expected status is taken from zlib and not
        // written down here.
        for (size_t capacity : {data.size(), data.size() / 2}) {
            const Uncompress2Result klex = uncompress2With(z_uncompress2, input, capacity);
            const Uncompress2Result zlib = uncompress2With(SYSTEM_ZLIB(uncompress2), input, capacity);
            EXPECT_EQ(klex.status, zlib.status);
            EXPECT_EQ(klex.destLen, zlib.destLen);
            EXPECT_EQ(klex.sourceLen, zlib.sourceLen);
            EXPECT_EQ(klex.output, zlib.output);
        }
    }
}

TEST(Uncompress2, NullLengthsAreRefusedWithoutACrash) {
    const Bytes frame = quorFrame(sampleText());
    Bytes out(10);
    uLongf destLen = out.size();
    uLong sourceLen = frame.size();
    // Each call nulls one pointer and keeps the others valid, so the refusal can come only from
    // that pointer.
    EXPECT_EQ(z_uncompress2(out.data(), nullptr, frame.data(), &sourceLen), Z_STREAM_ERROR);
    EXPECT_EQ(z_uncompress2(out.data(), &destLen, frame.data(), nullptr), Z_STREAM_ERROR);
    EXPECT_EQ(z_uncompress2(nullptr, &destLen, frame.data(), &sourceLen), Z_STREAM_ERROR);
}

TEST(ChecksumsAndMessages, GiveZlibsAnswers) {
    const Bytes data = sampleText();
    const auto* p = data.data();
    // The second part is measured as data.size() - half, so an odd size loses no byte: 30001 would
    // split into 15000 and 15001.
    const z_off_t half = static_cast<z_off_t>(data.size() / 2);
    // Each half starts from the initial value, 1 for Adler-32 and 0 for CRC-32, and not from the
    // other half's result. The combine functions need such independent checksums, plus the length
    // of the second half.
    const uLong a1 = z_adler32(1, p, half), a2 = z_adler32(1, p + half, data.size() - half);
    const uLong c1 = z_crc32(0, p, half), c2 = z_crc32(0, p + half, data.size() - half);
    EXPECT_EQ(z_adler32_z(1, p, data.size()), SYSTEM_ZLIB(adler32_z)(1, p, data.size()));
    EXPECT_EQ(z_crc32_z(0, p, data.size()), SYSTEM_ZLIB(crc32_z)(0, p, data.size()));
    // Combining the halves gives the checksum of the whole.
    EXPECT_EQ(z_adler32_combine(a1, a2, data.size() - half), z_adler32(1, p, data.size()));
    EXPECT_EQ(z_adler32_combine64(a1, a2, data.size() - half), z_adler32(1, p, data.size()));
    EXPECT_EQ(z_crc32_combine(c1, c2, data.size() - half), z_crc32(0, p, data.size()));
    EXPECT_EQ(z_crc32_combine64(c1, c2, data.size() - half), z_crc32(0, p, data.size()));
    // The generated operator depends only on the second length, so it can be reused for other
    // pairs whose second block is equally long.
    EXPECT_EQ(z_crc32_combine_op(c1, c2, z_crc32_combine_gen(data.size() - half)), z_crc32(0, p, data.size()));
    EXPECT_EQ(z_crc32_combine_gen64(12345), SYSTEM_ZLIB(crc32_combine_gen64)(12345));
    // The range runs from -6 to 2, taking in Z_OK and Z_STREAM_END as well as the errors. The
    // texts are compared, not the pointers.
    for (int err = Z_VERSION_ERROR; err <= Z_NEED_DICT; ++err) {
        EXPECT_STREQ(z_zError(err), SYSTEM_ZLIB(zError)(err));
    }
}

}  // namespace
