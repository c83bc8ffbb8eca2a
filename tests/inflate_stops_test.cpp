// inflate's block stops on QUOR frames: Z_BLOCK returns after the frame header and after each
// block but the last, once its content is delivered, and Z_TREES also after each block's header,
// with data_type set as zlib sets it (no unused bits, +64 in the last block, +128 between blocks,
// +256 after a header); the same calls on a zlib stream keep zlib's own answers.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/quor_levels.h"
#include "support/sample_streams.h"
#include "support/samples.h"
#include "support/system_zlib.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::zeroedStream;

constexpr size_t kContent = 300 * 1024;
constexpr size_t kFlushAt = 50 * 1024;

Bytes stopsInput() {
    return testing_support::toBytes(
        testing_support::noisyWordSample(kContent, 5, {"block ", "stop ", "tree ", "header ", "frame "}));
}

// A frame of the input with a sync flush at kFlushAt: its blocks are the flushed one, then full
// blocks of the level's size and the rest.
Bytes flushedFrame(int level, const Bytes& data) {
    z_stream strm = zeroedStream();
    EXPECT_EQ(deflateInit(&strm, level), Z_OK);
    if (level >= 17) {
        EXPECT_EQ(KLEX_setPledgedSrcSize(&strm, data.size()), Z_OK);
    }
    Bytes out(compressBound(data.size()) + 64);
    testing_support::offer(strm, data, kFlushAt, out);
    EXPECT_EQ(deflate(&strm, Z_SYNC_FLUSH), Z_OK);
    strm.avail_in = static_cast<uInt>(data.size() - kFlushAt);
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    deflateEnd(&strm);
    return out;
}

// Where the frame's blocks end in its content. (A stored frame writes blocks as the output has
// room: its stops are checked by their shape.)
std::vector<size_t> blockEnds(int level) {
    size_t blockSize = size_t{1} << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
    if (level >= 17) blockSize = std::min(blockSize, kContent);  // (the pledge)
    std::vector<size_t> ends;
    size_t start = 0;
    for (const size_t segmentEnd : {kFlushAt, kContent}) {
        for (size_t at = start; at < segmentEnd; at = std::min(at + blockSize, segmentEnd))
            ends.push_back(std::min(at + blockSize, segmentEnd));
        start = segmentEnd;
    }
    return ends;
}

struct Stop {
    int result;
    uLong totalOut;
    int dataType;
    bool operator==(const Stop&) const = default;
};

void PrintTo(const Stop& s, std::ostream* os) {
    *os << "{" << s.result << ", " << s.totalOut << ", " << s.dataType << "}";
}

// Decodes with `flush` until the end, all the input given at once and the output `window`
// bytes at a time; records every return that is a stop (data_type 128 or 256), that made no
// progress (zlib's after the header of an empty stored block) or that ends.
template <class Inflate>
std::vector<Stop> stopsOf(Inflate inflateFn, z_stream& strm, const Bytes& input, int flush, size_t window,
                          Bytes* decoded = nullptr) {
    std::vector<Stop> stops;
    Bytes out(window);
    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = static_cast<uInt>(input.size());
    for (int calls = 0, idle = 0; calls < 100000 && idle < 2; ++calls) {
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(window);
        const int result = inflateFn(&strm, flush);
        if (decoded != nullptr) decoded->insert(decoded->end(), out.begin(), out.end() - strm.avail_out);
        if (result != Z_OK || (strm.data_type & (128 | 256)) != 0) {
            stops.push_back({result, strm.total_out, strm.data_type & ~7});
        }
        if (result != Z_OK && result != Z_BUF_ERROR) break;
        idle = result == Z_BUF_ERROR ? idle + 1 : 0;
    }
    return stops;
}

// The stops' shape on a QUOR frame: after the header, then (with Z_TREES) each block's header,
// with 64 on the last, and every block's end but the last's, in order; then the end.
void expectStopsShape(const std::vector<Stop>& stops, int flush, size_t size) {
    ASSERT_GE(stops.size(), 2u);
    EXPECT_EQ(stops.front(), (Stop{Z_OK, 0, 128}));
    EXPECT_EQ(stops.back(), (Stop{Z_STREAM_END, size, 64}));
    bool lastSeen = false;
    for (size_t i = 1; i + 1 < stops.size(); ++i) {
        EXPECT_EQ(stops[i].result, Z_OK);
        EXPECT_LE(stops[i - 1].totalOut, stops[i].totalOut);
        const bool header = (stops[i].dataType & 256) != 0;
        EXPECT_EQ(header, flush == Z_TREES && i % 2 == 1) << i;
        EXPECT_FALSE(lastSeen) << "a stop after the last block's header";
        lastSeen = stops[i].dataType == 256 + 64;
    }
    if (flush == Z_TREES) {
        EXPECT_TRUE(lastSeen);
    }
}

class InflateStops : public testing::TestWithParam<int> {};

// Z_BLOCK and Z_TREES stop exactly at the frame's block boundaries, in any output window, and
// the content comes out whole.
TEST_P(InflateStops, AtEveryBlockBoundary) {
    const int level = GetParam();
    if (testing_support::sampledOut(level)) GTEST_SKIP();
    const Bytes data = stopsInput();
    const Bytes frame = flushedFrame(level, data);
    const std::vector<size_t> ends = blockEnds(level);
    for (const int flush : {Z_BLOCK, Z_TREES}) {
        if (level == 0) {
            z_stream strm = zeroedStream();
            ASSERT_EQ(inflateInit(&strm), Z_OK);
            expectStopsShape(stopsOf(z_inflate, strm, frame, flush, 1000), flush, kContent);
            inflateEnd(&strm);
            continue;
        }
        std::vector<Stop> expected = {{Z_OK, 0, 128}};
        size_t start = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            const bool last = i + 1 == ends.size();
            if (flush == Z_TREES) expected.push_back({Z_OK, start, 256 + (last ? 64 : 0)});
            if (!last) expected.push_back({Z_OK, ends[i], 128});
            start = ends[i];
        }
        expected.push_back({Z_STREAM_END, kContent, 64});
        for (const size_t window : {size_t{1} << 20, size_t{1000}}) {
            SCOPED_TRACE(std::string(flush == Z_BLOCK ? "Z_BLOCK" : "Z_TREES") + ", window " + std::to_string(window));
            z_stream strm = zeroedStream();
            ASSERT_EQ(inflateInit(&strm), Z_OK);
            Bytes decoded;
            EXPECT_EQ(stopsOf(z_inflate, strm, frame, flush, window, &decoded), expected);
            EXPECT_EQ(decoded == data, true);
            inflateEnd(&strm);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, InflateStops, testing::Values(-1, 0, 1, 2, 3, 6, 9, 12, 19),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                   : std::to_string(info.param);
                         });

// Without a stop flush data_type still tells the last block, and never a stop; a frame of one
// block stops after its header only.
TEST(InflateStops, DataTypeWithoutStopsAndSingleBlockFrames) {
    const Bytes data = stopsInput();
    const Bytes frame = flushedFrame(6, data);
    z_stream strm = zeroedStream();
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    const std::vector<Stop> none = stopsOf(z_inflate, strm, frame, Z_NO_FLUSH, 4096);
    EXPECT_EQ(none, (std::vector<Stop>{{Z_STREAM_END, kContent, 64}}));
    inflateEnd(&strm);

    const Bytes small(data.begin(), data.begin() + 5000);
    const Bytes single = testing_support::quorFrame(small);
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    EXPECT_EQ(stopsOf(z_inflate, strm, single, Z_TREES, 1 << 16),
              (std::vector<Stop>{{Z_OK, 0, 128}, {Z_OK, 0, 256 + 64}, {Z_STREAM_END, 5000, 64}}));
    inflateEnd(&strm);
}

// On a zlib stream the stops are zlib's own: the same answers, totals and data_type, call by
// call, and the same shape as on a QUOR frame (a stop after the header, 64 at the end).
TEST(InflateStops, ZlibStreamsStopAsWithZlib) {
    const Bytes data = stopsInput();
    Bytes zlibData;
    {
        z_stream z = zeroedStream();
        ASSERT_EQ(SYSTEM_ZLIB(deflateInit_)(&z, 6, ZLIB_VERSION, sizeof z), Z_OK);
        zlibData.resize(SYSTEM_ZLIB(deflateBound)(&z, data.size()) + 64);
        testing_support::offer(z, data, kFlushAt, zlibData);
        ASSERT_EQ(SYSTEM_ZLIB(deflate)(&z, Z_SYNC_FLUSH), Z_OK);
        z.avail_in = static_cast<uInt>(data.size() - kFlushAt);
        ASSERT_EQ(SYSTEM_ZLIB(deflate)(&z, Z_FINISH), Z_STREAM_END);
        zlibData.resize(z.total_out);
        SYSTEM_ZLIB(deflateEnd)(&z);
    }
    for (const int flush : {Z_BLOCK, Z_TREES}) {
        z_stream ours = zeroedStream(), theirs = zeroedStream();
        ASSERT_EQ(inflateInit(&ours), Z_OK);
        ASSERT_EQ(SYSTEM_ZLIB(inflateInit_)(&theirs, ZLIB_VERSION, sizeof theirs), Z_OK);
        const std::vector<Stop> expected = stopsOf(SYSTEM_ZLIB(inflate), theirs, zlibData, flush, 1000);
        EXPECT_EQ(stopsOf(z_inflate, ours, zlibData, flush, 1000), expected);
        ASSERT_GE(expected.size(), 2u);
        EXPECT_EQ(expected.front(), (Stop{Z_OK, 0, 128}));
        EXPECT_EQ(expected.back(), (Stop{Z_STREAM_END, data.size(), 64}));
        // (The QUOR frame of the same content, for the shape.)
        const Bytes frame = flushedFrame(6, data);
        z_stream quor = zeroedStream();
        ASSERT_EQ(inflateInit(&quor), Z_OK);
        expectStopsShape(stopsOf(z_inflate, quor, frame, flush, 1000), flush, data.size());
        inflateEnd(&quor);
        inflateEnd(&ours);
        SYSTEM_ZLIB(inflateEnd)(&theirs);
    }
}

}  // namespace
