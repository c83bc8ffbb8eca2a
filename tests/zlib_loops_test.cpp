// The loops of zlib's own example program, as many programs copy them: deflate in 16 KiB chunks
// until Z_STREAM_END, inflate in 16 KiB chunks, calling again while the output fills, until the
// stream ends. They rely on zlib's contract: Z_STREAM_END repeated once the stream has ended, and
// no Z_OK where nothing can be done. Sizes just around multiples of the chunk hit both edges.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/samples.h"


#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kChunk = 16384;

// A memory "file" read in chunks, as fread reads one.
struct Source {
    const Bytes& data;
    std::size_t pos = 0;
    std::size_t read(unsigned char* to) {
        const std::size_t n = std::min(kChunk, data.size() - pos);
        if (n != 0) std::memcpy(to, data.data() + pos, n);
        pos += n;
        return n;
    }
    bool atEnd() const { return pos == data.size(); }
};

// zlib's example def(): Z_FINISH with the last chunk; every other status than Z_OK, Z_BUF_ERROR
// and the final Z_STREAM_END fails.
int def(const Bytes& input, Bytes& output) {
    z_stream strm{};
    if (deflateInit(&strm, Z_DEFAULT_COMPRESSION) != Z_OK) return Z_STREAM_ERROR;
    Source source{input};
    unsigned char in[kChunk], out[kChunk];
    int flush, ret = Z_OK;
    do {
        strm.avail_in = static_cast<uInt>(source.read(in));
        flush = source.atEnd() ? Z_FINISH : Z_NO_FLUSH;
        strm.next_in = in;
        do {
            strm.avail_out = kChunk;
            strm.next_out = out;
            ret = deflate(&strm, flush);
            if (ret == Z_STREAM_ERROR) return ret;
            output.insert(output.end(), out, out + (kChunk - strm.avail_out));
        } while (strm.avail_out == 0);
        if (strm.avail_in != 0) return Z_STREAM_ERROR;
    } while (flush != Z_FINISH);
    deflateEnd(&strm);
    return ret == Z_STREAM_END ? Z_OK : Z_STREAM_ERROR;
}

// zlib's example inf().
int inf(const Bytes& input, Bytes& output) {
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) return Z_STREAM_ERROR;
    Source source{input};
    unsigned char in[kChunk], out[kChunk];
    int ret = Z_OK;
    do {
        strm.avail_in = static_cast<uInt>(source.read(in));
        if (strm.avail_in == 0) break;
        strm.next_in = in;
        do {
            strm.avail_out = kChunk;
            strm.next_out = out;
            ret = inflate(&strm, Z_NO_FLUSH);
            switch (ret) {
            case Z_STREAM_ERROR:
            case Z_NEED_DICT:
            case Z_DATA_ERROR:
            case Z_MEM_ERROR:
                inflateEnd(&strm);
                return ret == Z_NEED_DICT ? Z_DATA_ERROR : ret;
            }
            output.insert(output.end(), out, out + (kChunk - strm.avail_out));
        } while (strm.avail_out == 0);
    } while (ret != Z_STREAM_END);
    inflateEnd(&strm);
    return ret == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
}

Bytes sample(std::size_t size, bool text) {
    const auto seed = static_cast<std::uint32_t>(size);
    return text ? testing_support::randomLetters(size, "the quick brown fox ", seed) : testing_support::randomBytes(size, seed);
}

class ExampleLoops : public testing::TestWithParam<bool> {
protected:
    void TearDown() override { KLEX_useQUORcompression(1); }
};

// Regression: with the content a multiple of the chunk, the last inflate call came after the end
// with the output full; it answered Z_OK, and the loop reported Z_DATA_ERROR on valid data.
TEST_P(ExampleLoops, RegressionRoundTripEverySizeAroundMultiplesOfTheChunk) {
    KLEX_useQUORcompression(GetParam() ? 1 : 0);
    for (bool text : {true, false}) {
        for (std::size_t multiple = 0; multiple <= 3; ++multiple) {
            for (int delta : {-1, 0, 1}) {
                if (multiple == 0 && delta < 0) continue;
                const std::size_t size = static_cast<std::size_t>(static_cast<long>(multiple * kChunk) + delta);
                SCOPED_TRACE(std::to_string(size) + (text ? " bytes of text" : " random bytes"));
                const Bytes input = sample(size, text);
                Bytes packed, unpacked;
                ASSERT_EQ(def(input, packed), Z_OK);
                ASSERT_EQ(inf(packed, unpacked), Z_OK);
                EXPECT_TRUE(unpacked == input);
            }
        }
    }
}

// Compressed data whose size is a multiple of the chunk: the last input chunk is full.
TEST_P(ExampleLoops, CompressedSizeAMultipleOfTheChunk) {
    KLEX_useQUORcompression(GetParam() ? 1 : 0);
    for (std::size_t size = kChunk - 64; size < kChunk + 64; ++size) {
        const Bytes input = sample(size, false);
        Bytes packed;
        ASSERT_EQ(def(input, packed), Z_OK);
        if (packed.size() % kChunk != 0) continue;
        SCOPED_TRACE(size);
        Bytes unpacked;
        ASSERT_EQ(inf(packed, unpacked), Z_OK);
        EXPECT_TRUE(unpacked == input);
        return;
    }
    GTEST_SKIP() << "no size in the range compresses to a multiple of the chunk";
}

INSTANTIATE_TEST_SUITE_P(BothSides, ExampleLoops, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "quor" : "zlib"; });

}  // namespace
