// The process-wide switches, the stream-kind query, the version queries and the little-endian
// read of the frame test.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/system_zlib.h"
#include "switch/byte_order.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the process-wide compression switch and decompression type by setting each one, reading
// it back and watching what compress and inflate then do. Both settings outlive a test, so the
// fixture puts them back to 1 and KLEX_AUTO, the same state the first test expects of a fresh
// process. The tests on this fixture rely on that starting point: some call compress without
// turning QUOR on themselves.
class Switches : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT ends a test early, so a half-finished loop leaves no changed
    // setting behind.
    void TearDown() override {
        KLEX_useQUORcompression(1);
        KLEX_setDecompressionType(KLEX_AUTO);
    }
};

// Defined first: run alone (as CTest runs it) or at the head of the program, it sees the
// process as loaded.
TEST_F(Switches, FreshProcessCompressesToQuorAndDecidesDecompressionByData) {
    EXPECT_EQ(KLEX_isUsingQUORcompression(), 1);
    EXPECT_EQ(KLEX_getDecompressionType(), KLEX_AUTO);
}

// Tells the format from the output itself, not from the switch: the first four bytes, read as
// little-endian, must equal the QUOR magic number. The length test comes first so that a shorter
// result counts as not QUOR.
bool compressesToQuor() {
    const unsigned char input[] = "a few bytes to compress, a few bytes to compress";
    unsigned char out[256];
    uLongf length = sizeof out;
    EXPECT_EQ(compress(out, &length, input, sizeof input), Z_OK);
    return length >= 4 && MEM_readLE32(out) == QUOR_MAGICNUMBER;
}

TEST_F(Switches, CompressionSwitchKeepsTheValueAsGivenAndTestsItForNonzero) {
    // 5 and -3 would come back as 1 if the setter reduced its argument to a flag. The zeros follow
    // nonzero values, so each has to turn QUOR off again.
    for (int value : {5, 0, 1, -3, 0}) {
        SCOPED_TRACE(value);
        KLEX_useQUORcompression(value);
        EXPECT_EQ(KLEX_isUsingQUORcompression(), value);
        EXPECT_EQ(compressesToQuor(), value != 0);
    }
}

// KLEX_decompress_type, as declared, holds 0 and 1 only: in C++ any other value in it is
// undefined, and the sanitized build stops at it; 7 is tried in the other builds only.
#ifdef KLEX_SANITIZED
constexpr int kDecompressionTypeValues[] = {KLEX_FORCE_ZLIB, KLEX_AUTO};
#else
constexpr int kDecompressionTypeValues[] = {KLEX_FORCE_ZLIB, KLEX_AUTO, 7};
#endif

TEST_F(Switches, DecompressionTypeKeepsTheValueAsGiven) {
    for (int value : kDecompressionTypeValues) {
        SCOPED_TRACE(value);
        KLEX_setDecompressionType(static_cast<KLEX_decompress_type>(value));
        EXPECT_EQ(KLEX_getDecompressionType(), value);
        EXPECT_TRUE(compressesToQuor()) << "the decompression type moved the compression switch";
    }
}

TEST_F(Switches, AnyNonzeroDecompressionTypeDecidesByTheData) {
    const std::string text(2000, 'q');
    unsigned char frame[512];
    uLongf frameSize = sizeof frame;
    // The frame is made once, before the loop, so each decompression type is given identical
    // bytes.
    ASSERT_EQ(compress(frame, &frameSize, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
    for (int value : kDecompressionTypeValues) {
        SCOPED_TRACE(value);
        KLEX_setDecompressionType(static_cast<KLEX_decompress_type>(value));
        z_stream strm;
        std::memset(&strm, 0, sizeof strm);
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        // One byte more than the 2000 expected: output that ran too long would raise total_out to
        // 2001 and fail the comparison.
        std::string out(text.size() + 1, '\0');
        strm.next_in = frame;
        strm.avail_in = static_cast<uInt>(frameSize);
        strm.next_out = reinterpret_cast<Bytef*>(out.data());
        strm.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&strm, Z_NO_FLUSH);
        if (value != 0) {
            EXPECT_EQ(rc, Z_STREAM_END);
            EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), 1);
            EXPECT_EQ(out.substr(0, strm.total_out), text);
        } else {
            EXPECT_EQ(rc, Z_DATA_ERROR) << "zlib alone does not read QUOR frames";
            EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), 0);
        }
        // Reached on both branches, so ending the stream must succeed even after inflate returned
        // Z_DATA_ERROR.
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

TEST_F(Switches, QuorDecompressionQueryReadsOnlyTheStreamMarker) {
    EXPECT_EQ(KLEX_isUsingQUORdecompression(nullptr), 0);
    const struct {
        unsigned long reserved;
        int expected;
    } markers[] = {{KLEX_ZLIB_STREAM, 0}, {KLEX_QUOR_STREAM, 1}, {KLEX_UNKNOWN_STREAM, 0}, {3, 0}, {~0ul, 0}};
    // The expected answers don't depend on the type, so repeating the table under each one shows
    // that the global setting has no say.
    for (int type : kDecompressionTypeValues) {
        KLEX_setDecompressionType(static_cast<KLEX_decompress_type>(type));
        for (const auto& marker : markers) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(marker.reserved));
            z_stream strm;
            // The stream is never initialised; only reserved differs between rounds, so the answer
            // can come from nothing else.
            std::memset(&strm, 0, sizeof strm);
            strm.reserved = marker.reserved;
            EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), marker.expected);
            EXPECT_EQ(KLEX_isUsingQUORdecompression(nullptr), 0);
        }
    }
}

TEST_F(Switches, VersionQueries) {
    EXPECT_STREQ(quorVersion(), "1.3.4");
    // Compared with the loaded system library instead of a fixed string, so the test holds for
    // whichever zlib is installed.
    EXPECT_STREQ(zlibVersion(), SYSTEM_ZLIB(zlibVersion)());
    EXPECT_EQ(zlibCompileFlags(), SYSTEM_ZLIB(zlibCompileFlags)());
}

TEST(MemReadLE32, ReadsLittleEndianAtEveryAlignment) {
    const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
    const unsigned char counting[] = {0x01, 0x02, 0x03, 0x04};
    // Eight consecutive offsets cover each address remainder modulo 8. The last read ends at byte
    // 11 of 16, and the 0xEE filler would show up in the result if a read strayed to neighbouring
    // bytes.
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        std::vector<unsigned char> buffer(16, 0xEE);
        std::memcpy(buffer.data() + offset, magic, 4);
        EXPECT_EQ(MEM_readLE32(buffer.data() + offset), 0xFD2FB528u);
        std::memcpy(buffer.data() + offset, counting, 4);
        EXPECT_EQ(MEM_readLE32(buffer.data() + offset), 0x04030201u);
    }
}

}  // namespace
