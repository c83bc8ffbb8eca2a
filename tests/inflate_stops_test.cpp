// Where inflate stops and starts again in QUOR data. Block stops: Z_BLOCK returns after the frame
// header and after each block but the last, once its content is delivered, and Z_TREES also
// after each block's header, with data_type set as zlib sets it (no unused bits, +64 in the last
// block, +128 between blocks, +256 after a header); the same calls on a zlib stream keep zlib's
// own answers. inflateSync skips to the next frame start, with zlib's answers.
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
// (With `inWindow`, the input comes that many bytes at a time instead.)
template <class Inflate>
std::vector<Stop> stopsOf(Inflate inflateFn, z_stream& strm, const Bytes& input, int flush, size_t window,
                          Bytes* decoded = nullptr, size_t inWindow = 0) {
    std::vector<Stop> stops;
    Bytes out(window);
    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = static_cast<uInt>(input.size());
    for (int calls = 0, idle = 0; calls < 1000000 && idle < 2; ++calls) {
        if (inWindow > 0) {
            const size_t taken = static_cast<size_t>(strm.next_in - input.data());
            strm.avail_in = static_cast<uInt>(std::min(inWindow, input.size() - taken));
        }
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
        for (const auto& [window, inWindow] : {std::pair{size_t{1} << 20, size_t{0}}, std::pair{size_t{1000}, size_t{0}},
                                               std::pair{size_t{1000}, size_t{5}}}) {
            SCOPED_TRACE(std::string(flush == Z_BLOCK ? "Z_BLOCK" : "Z_TREES") + ", window " + std::to_string(window) +
                         ", input " + std::to_string(inWindow));
            z_stream strm = zeroedStream();
            ASSERT_EQ(inflateInit(&strm), Z_OK);
            Bytes decoded;
            EXPECT_EQ(stopsOf(z_inflate, strm, frame, flush, window, &decoded, inWindow), expected);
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

// ---- inflateSync -----------------------------------------------------------------------------

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Decodes from the stream's position to the end of a frame, all input given; returns the answer.
int decodeRest(z_stream& strm, const Bytes& input, Bytes& out) {
    const size_t taken = strm.total_in;
    strm.next_in = const_cast<Bytef*>(input.data() + taken);
    strm.avail_in = static_cast<uInt>(input.size() - taken);
    Bytes window(1 << 20);
    int result;
    do {
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        result = inflate(&strm, Z_NO_FLUSH);
        out.insert(out.end(), window.begin(), window.end() - strm.avail_out);
    } while (result == Z_OK);
    return result;
}

struct SyncCase {
    const char* name;
    size_t decodedFirst;  // input of the first frame decoded before the search
    size_t searchWindow;  // input given to each search call
};

// A search from inside a frame, or after its end, over damage: skips to the next frame start
// (a magic with a bad header is no start), Z_DATA_ERROR while the input given runs out first
// (all of it taken, a magic split between calls found all the same), then Z_OK with total_in
// counting the bytes skipped; the next frame decodes from there.
TEST(InflateSync, SkipsToTheNextFrame) {
    const Bytes data = stopsInput();
    const Bytes first = flushedFrame(1, data);
    const Bytes secondContent(data.begin(), data.begin() + 100 * 1024);
    const Bytes second = flushedFrame(6, secondContent);
    // A magic whose header fails its checksum, and the magic's first bytes, before the frame. (A
    // start split between searches is judged by the header bytes its call holds: searches of a
    // few bytes each see no false start.)
    const Bytes falseStart = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x40, 0x13};
    const SyncCase cases[] = {
        {"inside the first frame, one search", 2000, ~size_t{0}},
        {"inside the first frame, small searches", 2000, 3},
        {"after the first frame", first.size(), 1000},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes damage = joined({testing_support::randomBytes(5000, 9), c.searchWindow > 20 ? falseStart : Bytes{},
                                     {0x28, 0xB5, 0x2F}});
        const Bytes input = joined({first, damage, second});
        const size_t secondAt = first.size() + damage.size();
        z_stream strm = zeroedStream();
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        Bytes out(data.size());
        strm.next_in = const_cast<Bytef*>(input.data());
        strm.avail_in = static_cast<uInt>(c.decodedFirst);
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        const int decoded = inflate(&strm, Z_NO_FLUSH);
        ASSERT_EQ(decoded, c.decodedFirst == first.size() ? Z_STREAM_END : Z_OK);
        strm.avail_in = 0;
        EXPECT_EQ(inflateSync(&strm), Z_BUF_ERROR);
        int result = Z_DATA_ERROR;
        while (result == Z_DATA_ERROR) {
            const size_t taken = strm.total_in;
            ASSERT_LT(taken, input.size());
            strm.next_in = const_cast<Bytef*>(input.data() + taken);
            strm.avail_in = static_cast<uInt>(std::min(c.searchWindow, input.size() - taken));
            result = inflateSync(&strm);
            if (result == Z_DATA_ERROR) {
                EXPECT_EQ(strm.avail_in, 0u);
            }
        }
        ASSERT_EQ(result, Z_OK);
        // The magic split between two searches is taken already; otherwise the search stops at it.
        EXPECT_TRUE(strm.total_in == secondAt || (c.searchWindow < 4 && strm.total_in > secondAt &&
                                                  strm.total_in <= secondAt + 4))
            << strm.total_in << " for " << secondAt;
        const uLong outBefore = strm.total_out;
        Bytes rest;
        EXPECT_EQ(decodeRest(strm, input, rest), Z_STREAM_END);
        EXPECT_EQ(rest == secondContent, true);
        EXPECT_EQ(strm.total_out, outBefore + secondContent.size());
        EXPECT_EQ(strm.total_in, input.size());
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// A search over input with no frame start takes it all and answers Z_DATA_ERROR; a frame
// waiting for its dictionary is given up for the next frame.
TEST(InflateSync, NothingFoundAndAFrameWaitingForItsDictionary) {
    const Bytes data = stopsInput();
    const Bytes noise = testing_support::randomBytes(3000, 4);
    z_stream strm = zeroedStream();
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    const Bytes frame = flushedFrame(6, data);
    Bytes out(data.size());
    testing_support::offer(strm, frame, 100, out);
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_OK);
    strm.next_in = const_cast<Bytef*>(noise.data());
    strm.avail_in = static_cast<uInt>(noise.size());
    EXPECT_EQ(inflateSync(&strm), Z_DATA_ERROR);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(strm.total_in, 100u + noise.size());
    inflateEnd(&strm);

    const Bytes dict = testing_support::randomBytes(2000, 8);
    z_stream withDict = zeroedStream();
    ASSERT_EQ(deflateInit(&withDict, 6), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&withDict, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
    Bytes dictFrame(compressBound(data.size()));
    testing_support::offer(withDict, data, data.size(), dictFrame);
    ASSERT_EQ(deflate(&withDict, Z_FINISH), Z_STREAM_END);
    dictFrame.resize(withDict.total_out);
    deflateEnd(&withDict);
    const Bytes input = joined({dictFrame, frame});
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    testing_support::offer(strm, input, input.size(), out);
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_NEED_DICT);
    EXPECT_EQ(inflateSync(&strm), Z_OK);
    EXPECT_EQ(strm.total_in, dictFrame.size());
    Bytes rest;
    EXPECT_EQ(decodeRest(strm, input, rest), Z_STREAM_END);
    EXPECT_EQ(rest == data, true);
    inflateEnd(&strm);
}

// QUOR_findFrameStart: the first magic with a header valid as far as the bytes hold it, or the
// magic's first bytes at the end, else the size.
TEST(FindFrameStart, Table) {
    const Bytes frame = testing_support::quorFrame(stopsInput());
    const Bytes badHeader = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x40, 0x13};
    const struct {
        const char* name;
        Bytes data;
        size_t expected;
    } cases[] = {
        {"empty", {}, 0},
        {"no magic", {1, 2, 3, 0x28, 4, 5}, 6},
        {"a frame after noise", joined({{1, 2, 3}, frame}), 3},
        {"a bad header, then a frame", joined({badHeader, frame}), badHeader.size()},
        {"the magic's first bytes at the end", {9, 9, 0x28, 0xB5, 0x2F}, 2},
        {"the magic alone at the end", {9, 0x28, 0xB5, 0x2F, 0xFD}, 1},
        {"a header cut short", joined({{7}, Bytes(frame.begin(), frame.begin() + 6)}), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QUOR_findFrameStart(c.data.data(), c.data.size()), c.expected) << c.name;
    }
}

}  // namespace
