// Worker threads asked for through libklex, both ways. Compression: on a QUOR-side compression
// stream (KLEX_setNbWorkers) and on a gzip-file write handle (KLEX_gzSetNbWorkers). The bytes must
// not depend on the number of workers, must differ from those written without any (which shows
// that the count reached libquor), must read back, must take the count from the frame the
// functions promise, and must return every block to the caller's allocator. Decompression: on a
// gzip-file read handle (KLEX_gzSetNbWorkers) and an inflate stream (KLEX_setNbWorkers): the same
// bytes as on one thread for every read size, the same error for a damaged or truncated file and
// no more data before it, and frames after gzip members too; and on an inflate stream whose caller
// keeps its output windows (KLEX_setInflateStableOutput), what the caller's promise allows.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>
#include <zlib.h>

#include "support/ended_stream.h"
#include "support/corpus.h"
#include "support/quor_frame_bytes.h"
#include "support/samples.h"
#include "support/sample_streams.h"
#include "support/zalloc_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using testing_support::corpusFile;
using testing_support::startsWithQuorMagic;
using testing_support::zeroedStream;

// About 1.6 MiB of text, markup, binary tables and a JPEG: several blocks at every level tried,
// and more than one stretch between fresh starts.
const Bytes& input() {
    static const Bytes data = [] {
        Bytes all;
        for (const char* name : {"lcet10.txt", "fireworks.jpeg", "plrabn12.txt", "kppkn.gtb", "html_x_4",
                                 "geo.protodata", "alice29.txt", "urls.10K"}) {
            const Bytes part = corpusFile(name);
            all.insert(all.end(), part.begin(), part.end());
        }
        all.resize(std::min<size_t>(all.size(), 1600000));
        return all;
    }();
    return data;
}

// A caller's zalloc/zfree pair that records every block, and can fail a chosen allocation.
using AllocLog = testing_support::ZallocLog;

// Every test leaves the compression switch on, as a fresh process has it.
class DeflateWorkers : public ::testing::Test {
protected:
    void TearDown() override { KLEX_useQUORcompression(1); }
};

// ---- the same bytes for every count ------------------------------------------------------------

// How a test drives z_deflate over one frame: input pieces of the sizes listed, taken in turn,
// every flushEvery-th of them with a flush (0: none before Z_FINISH), and output windows of the
// sizes listed, taken in turn by the calls.
struct Plan {
    const char* name;
    std::vector<size_t> pieces;
    std::vector<size_t> windows;
    int flush;
    size_t flushEvery;
    bool finishWithData;  // the last piece comes with Z_FINISH (else Z_FINISH comes alone)
};

void PrintTo(const Plan& plan, std::ostream* os) { *os << plan.name; }

const Plan kPlans[] = {
    {"uneven_pieces_no_flush", {1, 70001, 333333, 5, 262144, 4099}, {3000, 65536, 1, 500000}, Z_NO_FLUSH, 0, true},
    {"sync_flushes_in_small_windows", {100000, 7, 262145, 31}, {1, 777, 4096}, Z_SYNC_FLUSH, 3, false},
    {"partial_flushes_across_blocks", {300001, 1, 524288}, {65535, 2}, Z_PARTIAL_FLUSH, 2, true},
};

// The bytes of one frame of `data` written by `strm` following `plan`, up to the call that
// returned Z_STREAM_END. The flush of a piece is repeated, as zlib asks, until the piece is
// taken and the output no longer fills: the flushes then fall at the same places in the data
// however much each call takes. Z_BUF_ERROR (nothing left to do) is allowed; any other answer
// fails the test.
Bytes deflateFrame(z_stream& strm, const Bytes& data, const Plan& plan) {
    Bytes out;
    Bytes window(*std::max_element(plan.windows.begin(), plan.windows.end()));
    size_t calls = 0;
    // Calls deflate with `flush` until it is done with the input offered: false on a failure.
    auto run = [&](int flush) {
        for (;;) {
            if (++calls > 4 * data.size() + 1000) {
                ADD_FAILURE() << "z_deflate makes no progress";
                return false;
            }
            strm.next_out = window.data();
            strm.avail_out = static_cast<uInt>(plan.windows[calls % plan.windows.size()]);
            const int rc = deflate(&strm, flush);
            out.insert(out.end(), window.data(), strm.next_out);
            if (rc == Z_STREAM_END) return true;
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                ADD_FAILURE() << "z_deflate returned " << rc << " with flush " << flush;
                return false;
            }
            if (flush != Z_FINISH && strm.avail_in == 0 && (flush == Z_NO_FLUSH || strm.avail_out != 0)) return true;
        }
    };
    size_t fed = 0;
    for (size_t piece = 0; fed < data.size(); ++piece) {
        const size_t size = std::min(plan.pieces[piece % plan.pieces.size()], data.size() - fed);
        strm.next_in = const_cast<Bytef*>(data.data() + fed);
        strm.avail_in = static_cast<uInt>(size);
        fed += size;
        const bool last = fed == data.size();
        const bool flushed = plan.flushEvery != 0 && piece % plan.flushEvery == plan.flushEvery - 1;
        const int flush = last && plan.finishWithData ? Z_FINISH : flushed ? plan.flush : Z_NO_FLUSH;
        if (!run(flush)) return out;
        if (flush == Z_FINISH) return out;
    }
    run(Z_FINISH);
    return out;
}

struct Compressed {
    Bytes frame;
    size_t allocations = 0;
};

// One frame of `data` at `level` with `workers`, the stream's memory through a counting
// allocator that must get every block back.
Compressed compressWith(int level, unsigned workers, const Plan& plan, const Bytes& data = input()) {
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    Compressed result;
    EXPECT_EQ(deflateInit(&strm, level), Z_OK);
    EXPECT_EQ(KLEX_setNbWorkers(&strm, workers), Z_OK);
    result.frame = deflateFrame(strm, data, plan);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    log.expectAllReturned();
    result.allocations = log.allocations;
    return result;
}

void expectReadsBack(const Bytes& frame, const Bytes& expected) {
    ASSERT_TRUE(startsWithQuorMagic(frame));
    Bytes content(expected.size() + 1);
    uLongf size = content.size();
    ASSERT_EQ(uncompress(content.data(), &size, frame.data(), frame.size()), Z_OK);
    content.resize(size);
    EXPECT_TRUE(content == expected) << "z_uncompress gave back other bytes";
    Bytes split(expected.size());
    EXPECT_EQ(QUOR_decompress_advanced(split.data(), split.size(), frame.data(), frame.size(), 4, QUOR_customMem{}),
              expected.size());
    EXPECT_TRUE(split == expected) << "a split decoding gave back other bytes";
}

class DeflateWorkersCount : public DeflateWorkers,
                          public ::testing::WithParamInterface<std::tuple<int, Plan>> {};

// Whether frames at a zlib level mark their fresh starts without workers too (the libdeflate
// levels, the default among them): no worker count then changes a byte of them.
bool marksFreshStartsWithoutWorkers(int zlibLevel) {
    const int level = zlibLevel == Z_DEFAULT_COMPRESSION ? QUOR_defaultCLevel() : zlibLevel;
    return QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).engine == QUOR_ENGINE_LIBDEFLATE;
}

// Levels 1 (ISA-L), 6 and -1 (libdeflate, the default) and the methods workers code.
TEST_P(DeflateWorkersCount, SameFrameForOneTwoAndFourWorkers) {
    const auto& [level, plan] = GetParam();
    const Compressed none = compressWith(level, 0, plan);
    const Compressed one = compressWith(level, 1, plan);
    if (marksFreshStartsWithoutWorkers(level)) {
        EXPECT_EQ(one.frame, none.frame) << "workers changed a frame that marks its fresh starts anyway";
    } else {
        EXPECT_NE(one.frame, none.frame) << "the count did not reach libquor";
    }
    EXPECT_GT(one.allocations, none.allocations) << "the worker's state bypassed the caller's allocator";
    for (unsigned workers : {2u, 4u}) {
        EXPECT_EQ(compressWith(level, workers, plan).frame, one.frame) << workers << " workers";
    }
    expectReadsBack(one.frame, input());
}

INSTANTIATE_TEST_SUITE_P(LevelsAndPlans, DeflateWorkersCount,
                         ::testing::Combine(::testing::Values(1, 6, -1), ::testing::ValuesIn(kPlans)),
                         [](const auto& info) {
                             const int level = std::get<0>(info.param);
                             return (level < 0 ? "minus" + std::to_string(-level) : std::to_string(level)) +
                                    "_" + std::get<1>(info.param).name;
                         });

// A dictionary loads by a full initialisation of libquor's stream, and the frame then begins by
// a reset, which must take the count as well.
// (Level 1: its frames differ with and without workers.)
TEST_F(DeflateWorkers, FramesWithADictionaryAreTheSameForEveryCount) {
    const Bytes dict = corpusFile("alice29.txt");
    auto compress = [&](unsigned workers) {
        z_stream strm = zeroedStream();
        EXPECT_EQ(deflateInit(&strm, 1), Z_OK);
        EXPECT_EQ(KLEX_setNbWorkers(&strm, workers), Z_OK);
        EXPECT_EQ(deflateSetDictionary(&strm, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
        const Bytes frame = deflateFrame(strm, input(), kPlans[1]);
        EXPECT_EQ(deflateEnd(&strm), Z_OK);
        return frame;
    };
    const Bytes one = compress(1);
    EXPECT_NE(one, compress(0)) << "the count did not reach libquor";
    EXPECT_EQ(compress(2), one);
    EXPECT_EQ(compress(4), one);

    z_stream strm = zeroedStream();
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    Bytes content(input().size() + 1);
    testing_support::offer(strm, one, one.size(), content);
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_NEED_DICT);
    ASSERT_EQ(inflateSetDictionary(&strm, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
    ASSERT_EQ(inflate(&strm, Z_FINISH), Z_STREAM_END);
    content.resize(strm.total_out);
    EXPECT_TRUE(content == input()) << "inflate gave back other bytes";
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// A flush asked for in a call whose output filled before its input was all taken used to be
// carried out at once, where the input had stopped: a block ended there. A stream with workers
// stops taking input as soon as a coded block waits for room, which depends on the workers'
// timing, so the bytes did too. zlib carries a flush out after all the input of the call (the
// caller repeats the call until then). Here the first block is left time to be coded, then a
// flushed piece comes with a 1-byte window: that block fills it before the piece is taken.
TEST_F(DeflateWorkers, RegressionAFlushWaitsForAllTheInputOfTheCall) {
    const Bytes& data = input();
    const size_t blockSize = size_t{1} << QUOR_getParams(Z_DEFAULT_COMPRESSION, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
    const size_t firstPiece = blockSize + blockSize / 2;
    const size_t secondPiece = 1000;
    auto compress = [&](size_t flushWindow) {
        z_stream strm = zeroedStream();
        EXPECT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
        EXPECT_EQ(KLEX_setNbWorkers(&strm, 2), Z_OK);
        Bytes out;
        Bytes window(4 * data.size());
        auto call = [&](size_t room, int flush) {
            strm.next_out = window.data();
            strm.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&strm, flush);
            out.insert(out.end(), window.data(), strm.next_out);
            return rc;
        };
        strm.next_in = const_cast<Bytef*>(data.data());
        strm.avail_in = static_cast<uInt>(firstPiece);
        EXPECT_EQ(call(window.size(), Z_NO_FLUSH), Z_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first block is coded
        strm.avail_in = static_cast<uInt>(secondPiece);
        EXPECT_EQ(call(flushWindow, Z_SYNC_FLUSH), Z_OK);
        while (strm.avail_in != 0 || strm.avail_out == 0) EXPECT_EQ(call(window.size(), Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(call(window.size(), Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(deflateEnd(&strm), Z_OK);
        return out;
    };
    EXPECT_EQ(compress(1), compress(4 * data.size()));
}

// ---- which frame takes the count ---------------------------------------------------------------

// A script of calls on one stream, a character each:
//   a  deflate(Z_NO_FLUSH) with the first half of the input     b  the same with the second half
//   e  deflate(Z_NO_FLUSH) with no input (takes nothing)         f  deflate(Z_FINISH) to the end
//   r  deflateReset          k  KLEX_deflateReset_keepDict       0-9  KLEX_setNbWorkers(digit)
// Returns every byte written; the stream's memory must all come back. (Level 2, an ISA-L level:
// its frames differ with and without workers, which shows which frame took the count; at level 1
// ISA-L now and then codes a block a byte longer on one worker than on another, as the gzip-file
// worker scripts below found too.)
Bytes runScript(const std::string& script) {
    const Bytes& data = input();
    const size_t half = data.size() / 2;
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    EXPECT_EQ(deflateInit(&strm, 2), Z_OK);
    Bytes out;
    Bytes window(2 * data.size() + 1000);
    auto call = [&](const unsigned char* from, size_t size, int flush, int expected) {
        strm.next_in = const_cast<Bytef*>(from);
        strm.avail_in = static_cast<uInt>(size);
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        EXPECT_EQ(deflate(&strm, flush), expected) << "script " << script;
        out.insert(out.end(), window.data(), strm.next_out);
    };
    for (const char step : script) {
        switch (step) {
        case 'a': call(data.data(), half, Z_NO_FLUSH, Z_OK); break;
        case 'b': call(data.data() + half, data.size() - half, Z_NO_FLUSH, Z_OK); break;
        case 'e': call(nullptr, 0, Z_NO_FLUSH, Z_OK); break;
        case 'f': call(nullptr, 0, Z_FINISH, Z_STREAM_END); break;
        case 'r': EXPECT_EQ(deflateReset(&strm), Z_OK); break;
        case 'k': EXPECT_EQ(KLEX_deflateReset_keepDict(&strm), Z_OK); break;
        default: EXPECT_EQ(KLEX_setNbWorkers(&strm, static_cast<unsigned>(step - '0')), Z_OK); break;
        }
    }
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    log.expectAllReturned();
    return out;
}

// The frame "abf" with a count of workers.
Bytes frameWith(unsigned workers) { return runScript(std::to_string(workers) + "abf"); }

struct TimingCase {
    const char* name;
    const char* script;
    std::vector<unsigned> frameWorkers;  // the count each frame of the script is written with
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

const TimingCase kTimingCases[] = {
    {"set_after_init", "2abf", {2}},
    {"set_after_a_call_that_took_nothing", "e2abf", {2}},
    {"last_count_before_the_frame_wins", "4e0abf", {0}},
    {"set_inside_a_frame_waits_for_the_next", "a2bfrabf", {0, 2}},
    {"set_after_the_end_before_the_reset", "abf2rabf", {0, 2}},
    {"set_between_frames_begun_by_init", "abfr2abf", {0, 2}},
    {"set_between_frames_begun_by_reset", "abfk2abf", {0, 2}},
    {"later_frames_keep_the_count", "2abfrabfkabf", {2, 2, 2}},
    {"back_to_none", "2abfk0abf", {2, 0}},
};

class DeflateWorkersTiming : public DeflateWorkers, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(DeflateWorkersTiming, TheFrameThatBeginsNextTakesTheCount) {
    const TimingCase& c = GetParam();
    Bytes expected;
    for (unsigned workers : c.frameWorkers) {
        const Bytes frame = frameWith(workers);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(runScript(c.script), expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, DeflateWorkersTiming, ::testing::ValuesIn(kTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeflateWorkers, FramesWithAndWithoutWorkersDiffer) {
    // What the timing cases rest on: the two kinds of frame are told apart by their bytes.
    EXPECT_NE(frameWith(2), frameWith(0));
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(DeflateWorkers, ZlibSideStreamIsRefusedAndLeftAsItWas) {
    KLEX_useQUORcompression(0);
    const Bytes data = corpusFile("alice29.txt");
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
    EXPECT_EQ(KLEX_setNbWorkers(&strm, 2), Z_STREAM_ERROR);
    KLEX_useQUORcompression(1);  // the stream keeps its side: still refused, still zlib's
    EXPECT_EQ(KLEX_setNbWorkers(&strm, 2), Z_STREAM_ERROR);
    Bytes out(deflateBound(&strm, data.size()));
    testing_support::offer(strm, data, data.size(), out);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(out, testing_support::zlibCompressed(data, MAX_WBITS));
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
}

TEST_F(DeflateWorkers, StreamsWithoutAContextAreRefused) {
    EXPECT_EQ(KLEX_setNbWorkers(nullptr, 2), Z_STREAM_ERROR);
    z_stream never = zeroedStream();
    EXPECT_EQ(KLEX_setNbWorkers(&never, 2), Z_STREAM_ERROR);
    z_stream ended = zeroedStream();
    ASSERT_EQ(deflateInit(&ended, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(deflateEnd(&ended), Z_OK);
    EXPECT_EQ(KLEX_setNbWorkers(&ended, 2), Z_STREAM_ERROR);
}

TEST_F(DeflateWorkers, CountAboveTheMostIsRefusedAndTheEarlierOneKept) {
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&strm, KLEX_WORKERS_MAX), Z_OK);  // the most is accepted
    ASSERT_EQ(KLEX_setNbWorkers(&strm, 2), Z_OK);
    EXPECT_EQ(KLEX_setNbWorkers(&strm, KLEX_WORKERS_MAX + 1), Z_STREAM_ERROR);
    EXPECT_EQ(KLEX_setNbWorkers(&strm, ~0u), Z_STREAM_ERROR);
    EXPECT_EQ(deflateFrame(strm, input(), kPlans[0]), compressWith(Z_DEFAULT_COMPRESSION, 2, kPlans[0]).frame);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    log.expectAllReturned();
}

// ---- memory ------------------------------------------------------------------------------------

TEST_F(DeflateWorkers, EndingInTheMiddleOfAFrameReturnsEverything) {
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&strm, 4), Z_OK);
    Bytes out(input().size());
    testing_support::offer(strm, input(), input().size() - 1000, out);
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);  // blocks handed to the workers, none collected
    EXPECT_EQ(deflateEnd(&strm), Z_DATA_ERROR) << "zlib's answer for a stream given up";
    log.expectAllReturned();
}

TEST_F(DeflateWorkers, AnErrorEndsTheStreamAndReturnsEverything) {
    // A pledge the data overruns ends the frame, and with it the stream, inside a frame with
    // workers at work.
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&strm, 4), Z_OK);
    ASSERT_EQ(KLEX_setPledgedSrcSize(&strm, input().size() / 2), Z_OK);
    Bytes out(2 * input().size());
    testing_support::offer(strm, input(), input().size(), out);
    EXPECT_EQ(deflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_TRUE(testing_support::holdsNoContext(strm));
    log.expectAllReturned();
    EXPECT_EQ(KLEX_setNbWorkers(&strm, 2), Z_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
}

// ---- gzip-file write handles -------------------------------------------------------------------

class GzWriteWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "workers_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        KLEX_useQUORcompression(1);
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name = "file") const { return (dir_ / name).string(); }

    static Bytes readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Writes a file by a script, a character each:
    //   w  the first half of the input     x  the second half (both in uneven gzwrite calls)
    //   s  a short gzwrite, gathered in the handle's buffer and not compressed yet
    //   y  gzflush(Z_SYNC_FLUSH)           F  gzflush(Z_FINISH)       p  gzsetparams(2, filtered)
    //   0-9  KLEX_gzSetNbWorkers(digit)
    // Returns the file's bytes; `content` gets what was written, for reading back.
    // (Level 2 by default, an ISA-L level: its frames differ with and without workers, which
    // shows where the count took effect. Not level 1: there ISA-L now and then codes the same
    // block a byte longer in one encoder than in another, for a reason not found yet.)
    Bytes writeScript(const std::string& script, const char* mode = "wb2", Bytes* content = nullptr) {
        const Bytes& data = input();
        const size_t half = data.size() / 2;
        const std::string file = path("script");
        gzFile gz = gzopen(file.c_str(), mode);
        EXPECT_NE(gz, nullptr);
        if (gz == nullptr) return {};
        Bytes written;
        auto write = [&](size_t from, size_t to) {
            static constexpr size_t kPieces[] = {1, 100, 8191, 8192, 70000, 300001};
            for (size_t i = 0; from < to; ++i) {
                const size_t n = std::min(kPieces[i % std::size(kPieces)], to - from);
                EXPECT_EQ(gzwrite(gz, data.data() + from, static_cast<unsigned>(n)), static_cast<int>(n));
                written.insert(written.end(), data.data() + from, data.data() + from + n);
                from += n;
            }
        };
        for (const char step : script) {
            switch (step) {
            case 'w': write(0, half); break;
            case 'x': write(half, data.size()); break;
            case 's': write(0, 10); break;
            case 'y': EXPECT_EQ(gzflush(gz, Z_SYNC_FLUSH), Z_OK); break;
            case 'F': EXPECT_EQ(gzflush(gz, Z_FINISH), Z_OK); break;
            case 'p': EXPECT_EQ(gzsetparams(gz, 2, Z_FILTERED), Z_OK); break;
            default: EXPECT_EQ(KLEX_gzSetNbWorkers(gz, static_cast<unsigned>(step - '0')), Z_OK); break;
            }
        }
        EXPECT_EQ(gzclose(gz), Z_OK);
        if (content != nullptr) *content = written;
        return readFile(file);
    }

    Bytes readBack(const Bytes& file) {
        const std::string name = path("read");
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        gzFile gz = gzopen(name.c_str(), "rb");
        EXPECT_NE(gz, nullptr);
        if (gz == nullptr) return {};
        Bytes content;
        Bytes buffer(1 << 16);
        int n;
        while ((n = gzread(gz, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
            content.insert(content.end(), buffer.data(), buffer.data() + n);
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(gzclose(gz), Z_OK);
        return content;
    }

    fs::path dir_;
};

TEST_F(GzWriteWorkers, SameFileForOneTwoAndFourWorkers) {
    Bytes content;
    const Bytes one = writeScript("1wyxFwpx", "wb2", &content);
    EXPECT_NE(one, writeScript("wyxFwpx")) << "the count did not reach libquor";
    EXPECT_EQ(writeScript("2wyxFwpx"), one);
    EXPECT_EQ(writeScript("4wyxFwpx"), one);
    EXPECT_TRUE(startsWithQuorMagic(one));
    EXPECT_TRUE(readBack(one) == content) << "gzread gave back other bytes";
}

// Pairs of scripts that must write the same file, and a third that must not (the count had an
// effect where the first script set it).
struct GzTimingCase {
    const char* name;
    const char* script;
    const char* sameAs;
    const char* differsFrom;
};

void PrintTo(const GzTimingCase& c, std::ostream* os) { *os << c.name; }

const GzTimingCase kGzTimingCases[] = {
    // Data gathered in the handle's buffer is not compressed yet: its frame takes the count.
    {"set_after_a_gathered_write", "s2wxF", "2swxF", "swxF"},
    {"set_inside_a_frame_waits_for_the_next", "w2xFwx", "wxF2wx", "wxFwx"},
    // gzsetparams sets the stream up anew: the new stream has the handle's count.
    {"new_parameters_keep_the_count", "2wxFpwx", "2wxFp2wx", "2wxFp0wx"},
};

class GzWriteWorkersTiming : public GzWriteWorkers, public ::testing::WithParamInterface<GzTimingCase> {};

TEST_P(GzWriteWorkersTiming, TheFrameThatBeginsNextTakesTheCount) {
    const GzTimingCase& c = GetParam();
    const Bytes file = writeScript(c.script);
    EXPECT_EQ(file, writeScript(c.sameAs));
    EXPECT_NE(file, writeScript(c.differsFrom));
}

INSTANTIATE_TEST_SUITE_P(Scripts, GzWriteWorkersTiming, ::testing::ValuesIn(kGzTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GzWriteWorkers, HandlesThatWriteNoFramesIgnoreTheCount) {
    // Transparent mode writes the data itself; with the switch off the members are zlib's.
    EXPECT_EQ(writeScript("4wx", "wbT"), input());
    KLEX_useQUORcompression(0);
    const Bytes member = writeScript("4wx");
    EXPECT_EQ(member, writeScript("wx"));
    ASSERT_GE(member.size(), 2u);
    EXPECT_EQ(member[0], 0x1f);
    EXPECT_EQ(member[1], 0x8b);
    KLEX_useQUORcompression(1);
    EXPECT_TRUE(readBack(member) == input());
}

TEST_F(GzWriteWorkers, RefusalsRecordNothing) {
    EXPECT_EQ(KLEX_gzSetNbWorkers(nullptr, 2), Z_STREAM_ERROR);

    const std::string written = path("written");
    gzFile out = gzopen(written.c_str(), "wb2");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(KLEX_gzSetNbWorkers(out, 2), Z_OK);
    EXPECT_EQ(KLEX_gzSetNbWorkers(out, KLEX_WORKERS_MAX + 1), Z_STREAM_ERROR);
    int code = -1;
    gzerror(out, &code);
    EXPECT_EQ(code, Z_OK);
    const Bytes& data = input();
    ASSERT_EQ(gzwrite(out, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(readFile(written), writeScript("2wx")) << "the refusal changed the count";

    // Read handles take a count too (it sets their decoding threads), within the same bound.
    gzFile in = gzopen(written.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(KLEX_gzSetNbWorkers(in, 2), Z_OK);
    EXPECT_EQ(KLEX_gzSetNbWorkers(in, KLEX_WORKERS_MAX + 1), Z_STREAM_ERROR);
    gzerror(in, &code);
    EXPECT_EQ(code, Z_OK);
    EXPECT_EQ(gzclose(in), Z_OK);
}

// ---- reading with workers ---------------------------------------------------------------------

Bytes content(std::size_t n, unsigned seed) {
    const std::string text = testing_support::wordSample(
        n, seed, {"read ", "handle ", "frame ", "piece ", "worker ", "0123 ", "\n", "status=200 "});
    Bytes out(text.begin(), text.end());
    const Bytes noise = testing_support::randomBytes(n / 8, seed);
    std::copy(noise.begin(), noise.end(), out.begin() + static_cast<std::ptrdiff_t>(n / 2));
    return out;
}

Bytes frame_of(const Bytes& data, int level) {
    Bytes frame(QUOR_compressBound(data.size()));
    const std::size_t size = QUOR_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    EXPECT_FALSE(QUOR_isError(size));
    frame.resize(size);
    return frame;
}

struct ReadBack {
    Bytes data;
    int err = Z_OK;  // gzerror's code after the last read
};

class GzReadThreads : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "gz_read_threads.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        a_ = content(std::size_t(3) << 20, 1);
        b_ = content(std::size_t(1) << 20, 2);
        expected_ = a_;
        expected_.insert(expected_.end(), b_.begin(), b_.end());
        file_ = frame_of(a_, 6);
        const Bytes second = frame_of(b_, 6);
        firstFrameSize_ = file_.size();
        file_.insert(file_.end(), second.begin(), second.end());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Reads the file back with gzread calls of `chunk` bytes; the count is set before the
    // first read or after it (then `before` is the count until then).
    ReadBack readBack(const Bytes& bytes, unsigned workers, unsigned chunk, bool setLate = false, unsigned before = 0) {
        const std::string file = (dir_ / "file").string();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        gzFile in = gzopen(file.c_str(), "rb");
        EXPECT_NE(in, nullptr);
        ReadBack r;
        EXPECT_EQ(KLEX_gzSetNbWorkers(in, setLate ? before : workers), Z_OK);
        Bytes buf(chunk);
        for (int got; (got = gzread(in, buf.data(), chunk)) > 0;) {
            r.data.insert(r.data.end(), buf.begin(), buf.begin() + got);
            if (setLate) {
                EXPECT_EQ(KLEX_gzSetNbWorkers(in, workers), Z_OK);
                setLate = false;
            }
        }
        gzerror(in, &r.err);
        gzclose(in);
        return r;
    }

    fs::path dir_;
    Bytes a_, b_, expected_, file_;
    std::size_t firstFrameSize_ = 0;
};

TEST_F(GzReadThreads, GivesTheSameBytesForEveryReadSize) {
    struct Counts {
        const char* name;
        unsigned workers;
        bool setLate;
        unsigned before;
    };
    // A count set mid-file applies from the next frame, up or down; a file of one frame keeps
    // the count it began with to its end.
    const Counts counts[] = {{"4 workers", 4, false, 0}, {"4 set after the first read", 4, true, 0},
                             {"none set after the first read", 0, true, 4}};
    const Bytes one_frame = frame_of(a_, 6);
    for (unsigned chunk : {1u << 20, 4097u, 100u}) {
        for (const Counts& c : counts) {
            SCOPED_TRACE(std::to_string(chunk) + ", " + c.name);
            const ReadBack r = readBack(file_, c.workers, chunk, c.setLate, c.before);
            EXPECT_EQ(r.err, Z_OK);
            EXPECT_TRUE(r.data == expected_) << r.data.size() << " of " << expected_.size();
            const ReadBack single = readBack(one_frame, c.workers, chunk, c.setLate, c.before);
            EXPECT_EQ(single.err, Z_OK);
            EXPECT_TRUE(single.data == a_) << single.data.size() << " of " << a_.size();
        }
    }
}

TEST_F(GzReadThreads, DamageGivesTheSameErrorAndNoMoreData) {
    Bytes damaged = file_;
    for (std::size_t i = 0; i < 200; ++i) damaged[firstFrameSize_ / 5 + i] ^= 0x3C;
    Bytes truncated(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(firstFrameSize_ / 2));
    for (const Bytes* bytes : {&damaged, &truncated}) {
        SCOPED_TRACE(bytes == &damaged ? "damaged" : "truncated");
        const ReadBack one = readBack(*bytes, 0, 65536);
        const ReadBack several = readBack(*bytes, 8, 65536);
        EXPECT_NE(one.err, Z_OK);
        EXPECT_EQ(several.err, one.err);
        EXPECT_LE(several.data.size(), one.data.size());
        EXPECT_TRUE(std::equal(several.data.begin(), several.data.end(), expected_.begin()));
    }
}

TEST_F(GzReadThreads, RefusesOnlyWhatWriteHandlesRefuse) {
    const std::string file = (dir_ / "refusals").string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(file_.data()), 100);
    gzFile in = gzopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(KLEX_gzSetNbWorkers(in, KLEX_WORKERS_MAX + 1), Z_STREAM_ERROR);
    EXPECT_EQ(KLEX_gzSetNbWorkers(in, KLEX_WORKERS_MAX), Z_OK);
    Bytes buf(1000);
    EXPECT_LT(gzread(in, buf.data(), 1000), 1000);  // a truncated frame: an error is recorded
    int err = Z_OK;
    gzerror(in, &err);
    EXPECT_NE(err, Z_OK);
    EXPECT_EQ(gzclose(in), Z_BUF_ERROR);
}

// A read that fails while workers write pieces straight into the caller's buffer, in a frame
// begun with workers whose count has been set to none since: gzread reports the error, and what
// it delivered before is file content. The caller then reuses its buffer at once (scribbled over
// here, which the thread sanitizer watches): no thread may still write there. The file is a
// pipe that holds part of a frame, read without blocking: its reads fail once it is empty.
TEST_F(GzReadThreads, AReadFailingMidFrameGivesTheErrorAndLeavesTheBufferAlone) {
    const Bytes data = content(std::size_t(16) << 20, 4);
    const Bytes frame = frame_of(data, 6);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::size_t part = std::size_t(1) << 20;
    ASSERT_LT(part, frame.size());
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(part)), static_cast<int>(part));
    ASSERT_EQ(write(ends[1], frame.data(), part), static_cast<ssize_t>(part));
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    gzFile in = gzdopen(ends[0], "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(gzbuffer(in, 1 << 16), 0);
    ASSERT_EQ(KLEX_gzSetNbWorkers(in, 4), Z_OK);
    Bytes delivered(1000);
    ASSERT_EQ(gzread(in, delivered.data(), 1000), 1000);
    ASSERT_EQ(KLEX_gzSetNbWorkers(in, 0), Z_OK);  // applies from the next frame
    Bytes buffer(std::size_t(16) << 20);
    int n;
    while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + n);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
    }
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(n, -1);
    int err = Z_OK;
    gzerror(in, &err);
    EXPECT_EQ(err, Z_ERRNO);
    EXPECT_LT(delivered.size(), data.size());
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), data.begin()));
    gzclose(in);
    close(ends[1]);
}

// The z_stream interface: KLEX_setNbWorkers on a decompression stream.
TEST(InflateThreads, DecodesTheFramesOfAStreamOnWorkers) {
    const Bytes data = content(std::size_t(2) << 20, 3);
    const Bytes frame = frame_of(data, 6);
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&strm, 4), Z_OK);
    Bytes out(data.size() + 10);
    Bytes window(65536);
    std::size_t produced = 0;
    strm.next_in = const_cast<Bytef*>(frame.data());
    int ret = Z_OK;
    for (std::size_t given = 0; ret == Z_OK;) {
        if (strm.avail_in == 0 && given < frame.size()) {
            strm.next_in = const_cast<Bytef*>(frame.data() + given);
            strm.avail_in = static_cast<uInt>(std::min<std::size_t>(5000, frame.size() - given));
            given += strm.avail_in;
        }
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        ret = inflate(&strm, Z_NO_FLUSH);
        const std::size_t n = window.size() - strm.avail_out;
        ASSERT_LE(produced + n, out.size());
        std::copy(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(produced));
        produced += n;
    }
    EXPECT_EQ(ret, Z_STREAM_END);
    out.resize(produced);
    EXPECT_TRUE(out == data);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// ---- kept output windows (KLEX_setInflateStableOutput) -----------------------------------------

// An inflate stream with 4 workers whose caller keeps its output windows.
void initKeptWindows(z_stream& strm) {
    strm = zeroedStream();
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&strm, 4), Z_OK);
    ASSERT_EQ(KLEX_setInflateStableOutput(&strm, 1), Z_OK);
}

TEST(InflateKeptWindows, AcceptedOnlyByStreamsThatLibklexDecodes) {
    z_stream strm = zeroedStream();
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(&strm, 1), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(&strm, 0), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(&strm, 2), Z_STREAM_ERROR);
    EXPECT_EQ(KLEX_setInflateStableOutput(&strm, -1), Z_STREAM_ERROR);
    // Handed to zlib by its first bytes: zlib's now, and still decoded by it.
    const Bytes data = content(100000, 5);
    Bytes zlibData = testing_support::zlibCompressed(data, MAX_WBITS), out(data.size());
    testing_support::offer(strm, zlibData, zlibData.size(), out);
    strm.avail_out = 10;
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(&strm, 1), Z_STREAM_ERROR);
    strm.avail_out = static_cast<uInt>(out.size() - 10);
    EXPECT_EQ(inflate(&strm, Z_FINISH), Z_STREAM_END);
    EXPECT_TRUE(out == data);
    ASSERT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(&strm, 1), Z_STREAM_ERROR);  // ended

    KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
    z_stream forced = zeroedStream();
    ASSERT_EQ(inflateInit(&forced), Z_OK);
    KLEX_setDecompressionType(KLEX_AUTO);
    EXPECT_EQ(KLEX_setInflateStableOutput(&forced, 1), Z_STREAM_ERROR);
    EXPECT_EQ(inflateEnd(&forced), Z_OK);

    z_stream deflating = zeroedStream();
    ASSERT_EQ(deflateInit(&deflating, 6), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(&deflating, 1), Z_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(&deflating), Z_OK);
    EXPECT_EQ(KLEX_setInflateStableOutput(nullptr, 1), Z_STREAM_ERROR);
}

// A caller that keeps each window until inflate fills it, then copies it out and scribbles over
// it before giving it again: any write that came late, or went astray, shows in the bytes.
TEST(InflateKeptWindows, DecodeFramesIntoWindowsKeptUntilFull) {
    const Bytes data = content(std::size_t(6) << 20, 6);
    Bytes frames = frame_of(data, 6);
    const Bytes second = frame_of(Bytes(data.begin(), data.begin() + (1 << 20)), 1);
    frames.insert(frames.end(), second.begin(), second.end());
    Bytes expected = data;
    expected.insert(expected.end(), data.begin(), data.begin() + (1 << 20));
    z_stream strm;
    initKeptWindows(strm);
    Bytes window(std::size_t(5) << 20), out;
    std::size_t given = 0;
    strm.next_out = window.data();
    strm.avail_out = static_cast<uInt>(window.size());
    for (int ret = Z_OK; ret != Z_STREAM_END || given < frames.size();) {
        if (ret == Z_STREAM_END) {
            ASSERT_EQ(inflateReset(&strm), Z_OK);
        }
        if (strm.avail_in == 0) {
            strm.next_in = frames.data() + given;
            strm.avail_in = static_cast<uInt>(std::min<std::size_t>(70001, frames.size() - given));
            given += strm.avail_in;
        }
        ret = inflate(&strm, Z_NO_FLUSH);
        ASSERT_TRUE(ret == Z_OK || ret == Z_STREAM_END) << ret;
        if (strm.avail_out == 0 || ret == Z_STREAM_END) {
            out.insert(out.end(), window.data(), strm.next_out);
            std::fill(window.begin(), window.end(), 0xEE);
            strm.next_out = window.data();
            strm.avail_out = static_cast<uInt>(window.size());
        }
    }
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_TRUE(out == expected) << out.size() << " of " << expected.size();
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// A frame given up half-way by a reset or a search, with pieces still bound for the window:
// the window is the caller's once the call returns (scribbled over here, which the thread
// sanitizer watches), and the stream decodes the next frame.
TEST(InflateKeptWindows, AFrameGivenUpLeavesTheWindowAlone) {
    const Bytes data = content(std::size_t(4) << 20, 7);
    const Bytes frame = frame_of(data, 6);
    for (const char* giveUp : {"inflateReset", "inflateSync"}) {
        SCOPED_TRACE(giveUp);
        z_stream strm;
        initKeptWindows(strm);
        Bytes window(std::size_t(8) << 20, 0);
        strm.next_in = const_cast<Bytef*>(frame.data());
        strm.avail_in = static_cast<uInt>(frame.size() / 2);
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_OK);
        if (std::string(giveUp) == "inflateReset") {
            ASSERT_EQ(inflateReset(&strm), Z_OK);
            strm.next_in = const_cast<Bytef*>(frame.data());
            strm.avail_in = static_cast<uInt>(frame.size());
        } else {
            // The rest of the frame, then the frame again: the search stops at its start.
            Bytes rest(frame.begin() + (strm.next_in - frame.data()), frame.end());
            rest.insert(rest.end(), frame.begin(), frame.end());
            strm.next_in = rest.data();
            strm.avail_in = static_cast<uInt>(rest.size());
            ASSERT_EQ(inflateSync(&strm), Z_OK);
            ASSERT_EQ(strm.avail_in, frame.size());
            strm.next_in = const_cast<Bytef*>(frame.data());
        }
        std::fill(window.begin(), window.end(), 0xEE);
        Bytes other(data.size());
        strm.next_out = other.data();
        strm.avail_out = static_cast<uInt>(other.size());
        int ret = Z_OK;
        for (int calls = 0; ret == Z_OK && calls < 1000; ++calls) ret = inflate(&strm, Z_NO_FLUSH);
        EXPECT_EQ(ret, Z_STREAM_END);
        EXPECT_TRUE(other == data);
        EXPECT_TRUE(std::all_of(window.begin(), window.end(), [](unsigned char c) { return c == 0xEE; }));
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// A caller that breaks its promise and brings another window while pieces are bound for the
// first: the call waits for them and ends the stream as misuse, with libquor's cause in msg.
TEST(InflateKeptWindows, AnotherWindowMidWayEndsTheStream) {
    const Bytes data = content(std::size_t(4) << 20, 8);
    const Bytes frame = frame_of(data, 6);
    z_stream strm;
    initKeptWindows(strm);
    Bytes first(std::size_t(8) << 20), second(std::size_t(8) << 20);
    strm.next_in = const_cast<Bytef*>(frame.data());
    strm.avail_in = static_cast<uInt>(frame.size() / 2);
    strm.next_out = first.data();
    strm.avail_out = static_cast<uInt>(first.size());
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_OK);
    ASSERT_GT(strm.avail_in, 0u);  // the byte held back while pieces are undelivered
    strm.avail_in = static_cast<uInt>(frame.data() + frame.size() - strm.next_in);
    strm.next_out = second.data();
    strm.avail_out = static_cast<uInt>(second.size());
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_STREQ(strm.msg, QUOR_getErrorDescription(QUOR_errorResult(QUOR_error_output_moved)));
    EXPECT_EQ(strm.avail_out, second.size());
    EXPECT_TRUE(testing_support::holdsNoContext(strm));
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

}  // namespace
