// Compression streams: the QUOR frames that z_deflate and its companions write (read back by
// libquor and by z_uncompress), pledged sizes, dictionaries, levels, refused flushes, allocator
// routing, the side a stream was initialised on, and byte identity with the system zlib while
// the compression switch is off.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/ended_stream.h"
#include "support/corpus.h"
#include "support/quor_frame_bytes.h"
#include "support/sample_streams.h"
#include "support/system_zlib.h"
#include "support/zalloc_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;


using testing_support::corpusFile;
using testing_support::offer;
using testing_support::zeroedStream;
using testing_support::startsWithQuorMagic;

// The file is read once, at the first call, and each caller gets a reference to the same bytes.
// The const_casts in the tests exist because next_in is a pointer to non-const in zlib's
// interface; the shared bytes must stay as they are for the tests that follow.
const Bytes& text() {
    static const Bytes data = corpusFile("alice29.txt");
    return data;
}

// How a test drives z_deflate over one frame.
struct Plan {
    // Becomes part of the GoogleTest test name for the entries of kPlans, so there it may hold
    // only letters, digits and underscores.
    const char* name;
    size_t inChunk;       // input bytes offered at a time; 0: all at once
    size_t outWindow;     // output room per call
    int dataFlush;        // flush value of the calls that carry data, until Z_FINISH
    bool finishWithData;  // the last piece of input comes with Z_FINISH (else Z_FINISH comes alone)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace that
// holds Plan.
void PrintTo(const Plan& plan, std::ostream* os) { *os << plan.name; }

// Compresses `input` into the stream's current frame following `plan` and returns the bytes
// written, ending with the call that returned Z_STREAM_END. Any other status fails the test.
Bytes deflateFrame(z_stream& strm, const Bytes& input, const Plan& plan) {
    Bytes out;
    Bytes window(plan.outWindow);
    // With inChunk 0 the chunk is the whole input, which is then offered in one piece. The lower
    // bound of 1 keeps the chunk from being 0 for an empty input, for which no piece is offered at
    // all.
    const size_t chunk = plan.inChunk == 0 ? std::max<size_t>(input.size(), 1) : plan.inChunk;
    size_t fed = 0;
    bool flushPending = false;  // the last flush call filled its window
    for (size_t calls = 0;; ++calls) {
        // A guard against an endless loop, not a limit a working run comes near. One-byte windows
        // need about one call per output byte, so the bound grows with the input: 30000 bytes
        // allow 8 * 130000 = 1040000 calls. The fixed part leaves room for an empty input.
        if (calls > 8 * (input.size() + 100000)) {
            ADD_FAILURE() << "z_deflate makes no progress";
            return out;
        }
        // The next piece waits until the stream has taken the last one and any flush has been
        // written out completely. Input added while a flush is still pending would mix new data
        // into a flush that zlib's interface expects to be repeated unchanged.
        if (strm.avail_in == 0 && !flushPending && fed < input.size()) {
            const size_t piece = std::min(chunk, input.size() - fed);
            strm.next_in = const_cast<Bytef*>(input.data() + fed);
            strm.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        const bool allFed = fed == input.size();
        // Z_FINISH is chosen only when nothing is left to offer. With finishWithData it comes with
        // the last piece; otherwise avail_in must have dropped to 0 first. For 100000 bytes in
        // pieces of 4096, the 25th piece (1696 bytes) still goes with dataFlush and a call without
        // input then finishes. Once chosen, Z_FINISH stays chosen: fed no longer changes and a
        // Z_FINISH call never sets flushPending, so the frame's end is never interrupted by
        // another flush value.
        const int flush = allFed && (plan.finishWithData || strm.avail_in == 0) && !flushPending
                              ? Z_FINISH
                              : plan.dataFlush;
        // An empty input is offered as a null address with a count of zero, which the stream has
        // to accept.
        if (input.empty()) strm.next_in = nullptr;
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        const int rc = deflate(&strm, flush);
        // The call moves next_out past what it wrote, so the bytes from the start of the window up
        // to next_out are exactly this call's output. It is kept before the status is looked at,
        // as the call that returns Z_STREAM_END usually writes too.
        out.insert(out.end(), window.data(), strm.next_out);
        if (rc == Z_STREAM_END) return out;
        if (rc != Z_OK) {
            ADD_FAILURE() << "z_deflate returned " << rc << " with flush " << flush;
            return out;
        }
        // A flush that leaves room in the window is complete. One that fills it may have more to
        // write, so the next call repeats the same flush with no new input. Z_NO_FLUSH promises no
        // output and Z_FINISH is repeated by the choice above, so neither counts as pending.
        flushPending = flush != Z_FINISH && flush != Z_NO_FLUSH && strm.avail_out == 0;
    }
}

// Offers the whole input with Z_FINISH from the first call on. With the default window of 1048576
// bytes a frame that fits ends in that one call; a smaller outWindow spreads the end of the frame
// over several Z_FINISH calls.
Bytes deflateWholeFrame(z_stream& strm, const Bytes& input, size_t outWindow = 1 << 20) {
    return deflateFrame(strm, input, Plan{"whole", 0, outWindow, Z_NO_FLUSH, true});
}

// The content of `frame` when it is exactly one QUOR frame, decoded by libquor's stream API
// (with `dict` when given); nullopt when decoding fails or bytes follow the frame.
std::optional<Bytes> decodeOneFrame(const Bytes& frame, const Bytes* dict = nullptr) {
    QUOR_DStream* zds = QUOR_createDStream();
    // An error from the initialisation skips the loop below, so the decoder is still freed before
    // nullopt is returned.
    size_t rc = dict ? QUOR_initDStream_usingDict(zds, dict->data(), dict->size()) : QUOR_initDStream(zds);
    Bytes content;
    Bytes window(4096);
    QUOR_inBuffer in{frame.data(), frame.size(), 0};
    while (!QUOR_isError(rc)) {
        QUOR_outBuffer out{window.data(), window.size(), 0};
        const size_t before = in.pos;
        rc = QUOR_decompressStream(zds, &out, &in);
        content.insert(content.end(), window.data(), window.data() + out.pos);
        // A result of 0 marks the end of a frame, so decoding stops there and bytes that follow it
        // stay unread, which the check on in.pos then catches. A call that neither reads nor
        // writes means the frame is cut short; without this exit the loop would never end, and rc
        // is left non-zero so the result is nullopt.
        if (rc == 0 || (in.pos == before && out.pos == 0)) break;
    }
    QUOR_freeDStream(zds);
    if (QUOR_isError(rc) || rc != 0 || in.pos != frame.size()) return std::nullopt;
    return content;
}

// Checks that libquor's stream decoder, QUOR_decompress and z_uncompress all read `frame` back
// as `expected`.
void expectReadsBack(const Bytes& frame, const Bytes& expected) {
    // A fatal assertion in a helper leaves only the helper. The calling test goes on, so it must
    // not rely on the frame being good after this returns.
    ASSERT_TRUE(startsWithQuorMagic(frame));
    EXPECT_EQ(decodeOneFrame(frame), expected);
    // The spare byte lets a frame that decodes to one byte too many show up as a wrong size, and
    // it gives the decoder a real buffer when the expected content is empty.
    Bytes content(expected.size() + 1);
    EXPECT_EQ(QUOR_decompress(content.data(), content.size(), frame.data(), frame.size()), expected.size());
    content.resize(expected.size());
    EXPECT_EQ(content, expected);
    // In and out: the room on entry, the number of bytes decoded on return. The buffer is cut to
    // that number before the comparison, so a wrong length fails there as well.
    uLongf length = expected.size() + 1;
    Bytes viaZlibApi(length);
    ASSERT_EQ(uncompress(viaZlibApi.data(), &length, frame.data(), frame.size()), Z_OK);
    viaZlibApi.resize(length);
    EXPECT_EQ(viaZlibApi, expected);
}

// A caller's zalloc/zfree pair that records every block, and can fail a chosen allocation.
using AllocLog = testing_support::ZallocLog;

// Sets or removes _QUOR_COMPRESSION_LEVEL for the life of the object.
class ScopedLevelVariable {
public:
    explicit ScopedLevelVariable(const char* value) {
        // The old value is copied before the variable is changed, since the pointer from getenv
        // need not survive setenv. A variable that was not set leaves saved_ without a value,
        // which differs from one that was set to an empty text; the destructor restores either
        // state.
        if (const char* old = std::getenv(kName)) saved_ = old;
        set(value);
    }
    ~ScopedLevelVariable() {
        set(saved_ ? saved_->c_str() : nullptr);
    }

private:
    static constexpr const char* kName = "_QUOR_COMPRESSION_LEVEL";
    // Null removes the variable, and any other text replaces what is there, as the last argument
    // of setenv asks for overwriting.
    static void set(const char* value) {
        if (value != nullptr) {
            setenv(kName, value, 1);
        } else {
            unsetenv(kName);
        }
    }
    std::optional<std::string> saved_;
};

// Every test leaves the compression switch on, as a fresh process has it.
class DeflateStream : public ::testing::Test {
protected:
    // GoogleTest runs this after a failed assertion too, so a test that turned the switch off and
    // then stopped early does not change what later tests in the process see.
    void TearDown() override { KLEX_useQUORcompression(1); }
};

// ---- frames read back -----------------------------------------------------------------------

struct Sample {
    const char* name;
    Bytes data;
};

// The FrameRoundTrip suite addresses these entries by index, and the upper bound of its Range has
// to equal their number. The table is built at the first call, so the name generator can use it
// while tests are being registered, whatever the order of static initialisation.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> table = {
        {"empty", {}},
        {"one_byte", {'x'}},
        {"text", corpusFile("alice29.txt", 100000)},
        {"jpeg", corpusFile("fireworks.jpeg", 60000)},
    };
    return table;
}

// The plans vary how input is cut, how small the output windows are and which call ends the frame.
// Windows of one or three bytes force flushes and frame ends to be spread over many calls.
// FramesAfterResetsReuseTheStream runs them in this order on one stream, where finishWithData also
// picks the kind of reset that follows.
const Plan kPlans[] = {
    {"one_finish_call", 0, 1 << 20, Z_NO_FLUSH, true},
    {"finish_in_one_byte_windows", 0, 1, Z_NO_FLUSH, true},
    {"finish_in_32k_windows", 0, 32768, Z_NO_FLUSH, true},
    {"no_flush_pieces", 4096, 1024, Z_NO_FLUSH, false},
    {"no_flush_bytewise_input", 1, 65536, Z_NO_FLUSH, true},
    {"sync_flush_one_byte_windows", 4096, 1, Z_SYNC_FLUSH, false},
    {"partial_flush_small_windows", 1000, 3, Z_PARTIAL_FLUSH, true},
};

// The first half of the parameter is an index into samples(), so the test parameters do not copy
// the sample data.
class FrameRoundTrip : public DeflateStream,
                       public ::testing::WithParamInterface<std::tuple<size_t, Plan>> {};

TEST_P(FrameRoundTrip, QuorAndZlibApisReadTheFrameBack) {
    const Sample& sample = samples()[std::get<0>(GetParam())];
    const Plan& plan = std::get<1>(GetParam());
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    const Bytes frame = deflateFrame(strm, sample.data, plan);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(strm.total_in, sample.data.size());
    EXPECT_EQ(strm.total_out, frame.size());
    // A zlib stream keeps a running checksum here; a QUOR stream leaves the field at 0.
    EXPECT_EQ(strm.adler, 0u);
    expectReadsBack(frame, sample.data);
    if (plan.inChunk == 0) {  // begun by a Z_FINISH call carrying the whole input
        // The first call sees all of the input together with Z_FINISH, so the size is known before
        // the header is written, even when small windows spread the output. The plans that feed
        // pieces are not checked for a declared size.
        EXPECT_EQ(QUOR_getFrameContentSize(frame.data(), frame.size()), sample.data.size());
    }
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
}

// Range excludes its upper end, so 0 to 4 gives the indices 0 to 3 of samples(); a sample added
// there is not run until the 4 is raised. Four samples and seven plans make 28 tests, with names
// such as text_no_flush_pieces.
INSTANTIATE_TEST_SUITE_P(SamplesAndPlans, FrameRoundTrip,
                         ::testing::Combine(::testing::Range<size_t>(0, 4), ::testing::ValuesIn(kPlans)),
                         [](const auto& info) {
                             return std::string(samples()[std::get<0>(info.param)].name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Z_FINISH used to end the frame after one compression call even when the output filled with
// input left over, so the rest of the input was lost or the frame broke its pledged size.
TEST_F(DeflateStream, RegressionFinishWithFullOutputReturnsOkUntilAllInputIsTaken) {
    const Bytes& input = text();
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, 1), Z_OK);
    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = static_cast<uInt>(input.size());
    Bytes frame;
    // Far smaller than the compressed text, so the frame cannot end in the first Z_FINISH call and
    // input is left over when the window fills.
    Bytes window(4096);
    int rc = Z_OK;
    // Any status but Z_OK leaves the loop, and the assertion after it tells the proper end from an
    // error.
    while (rc == Z_OK) {
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        rc = deflate(&strm, Z_FINISH);
        frame.insert(frame.end(), window.data(), strm.next_out);
        if (rc == Z_OK) {
            EXPECT_EQ(strm.avail_out, 0u) << "Z_OK with room left and the frame unfinished";
        }
    }
    ASSERT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(QUOR_getFrameContentSize(frame.data(), frame.size()), input.size());
    expectReadsBack(frame, input);
    deflateEnd(&strm);
}

// The end of an empty frame used to be begun anew at every call, as no input had been taken.
TEST_F(DeflateStream, RegressionEmptyFrameEndSpreadOverOneByteWindowsIsOneFrame) {
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    for (int frameIndex = 0; frameIndex < 3; ++frameIndex) {
        SCOPED_TRACE(frameIndex);  // 0: first initialisation; 1, 2: begun again after resets
        // One byte of room per call means the few bytes of an empty frame need several Z_FINISH
        // calls, none of which takes input. The stream therefore has to remember by other means
        // than total_in that the frame has begun.
        const Bytes frame = deflateFrame(strm, {}, Plan{"empty", 0, 1, Z_NO_FLUSH, true});
        EXPECT_EQ(decodeOneFrame(frame), Bytes{});
        EXPECT_EQ(strm.total_out, frame.size());
        // Alternates the two resets: frame 1 follows deflateReset and frame 2 follows
        // KLEX_deflateReset_keepDict. The reset after frame 2 is checked for its status only.
        ASSERT_EQ(frameIndex % 2 ? KLEX_deflateReset_keepDict(&strm) : deflateReset(&strm), Z_OK);
    }
    deflateEnd(&strm);
}

// One stream passes through all the plans, so each frame after the first starts from whatever the
// previous plan left behind. The counters cover one frame at a time: total_out must equal the size
// of the current frame and return to 0 at the reset.
TEST_F(DeflateStream, FramesAfterResetsReuseTheStream) {
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    for (const Plan& plan : kPlans) {
        SCOPED_TRACE(plan.name);
        const Bytes input = corpusFile("asyoulik.txt", 30000);
        const Bytes frame = deflateFrame(strm, input, plan);
        EXPECT_EQ(strm.total_out, frame.size());
        expectReadsBack(frame, input);
        // Both kinds of reset occur over the plans. No dictionary is loaded here, so the next
        // frame has to decode without one after either of them.
        ASSERT_EQ(plan.finishWithData ? deflateReset(&strm) : KLEX_deflateReset_keepDict(&strm), Z_OK);
        EXPECT_EQ(strm.total_in, 0u);
        EXPECT_EQ(strm.total_out, 0u);
    }
    deflateEnd(&strm);
}

TEST_F(DeflateStream, FinishedFrameTakesNoMoreInput) {
    const Bytes input = corpusFile("alice29.txt", 5000);
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    const Bytes frame = deflateWholeFrame(strm, input);

    Bytes window(64);
    strm.next_out = window.data();
    strm.avail_out = static_cast<uInt>(window.size());
    // zlib's answers after the end: Z_FINISH keeps answering Z_STREAM_END, another flush is
    // refused, input finds no progress possible; nothing is written and the stream goes on.
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(deflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(strm.avail_out, window.size()) << "written after the end of the frame";

    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = 10;
    // The same flush value gave Z_STREAM_END a moment ago; what changes the answer is the input
    // now on offer, which the ended frame cannot take.
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_BUF_ERROR);
    EXPECT_EQ(strm.avail_in, 10u);
    EXPECT_EQ(strm.avail_out, window.size());
    EXPECT_NE(strm.state, nullptr);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    expectReadsBack(frame, input);
}

// Loops written for zlib stop on Z_BUF_ERROR once nothing is left to do (git's
// `while (deflate(&s, Z_NO_FLUSH) == Z_OK)`) and on Z_BUF_ERROR for a full output.
TEST_F(DeflateStream, CallsThatCanDoNothingAnswerBufError) {
    const Bytes& input = text();
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes window(1 << 20);
    offer(strm, input, input.size(), window);
    int rounds = 0;
    uLong written = 0;
    // The first call takes the whole text and answers Z_OK. A later call finds neither input nor a
    // new flush and has to answer something else, or loops of this form would never end.
    while (deflate(&strm, Z_NO_FLUSH) == Z_OK) {
        ASSERT_LT(++rounds, 100) << "deflate never stops answering Z_OK";
        // Updated only after a call that answered Z_OK, so when the loop ends it holds the total
        // from before the refusing call. The comparison below can then tell whether that call
        // wrote anything.
        written = strm.total_out;
    }
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(strm.total_out, written) << "the call without input wrote something";

    EXPECT_EQ(deflate(&strm, Z_SYNC_FLUSH), Z_OK);  // a stronger flush than the last call's
    EXPECT_EQ(deflate(&strm, Z_SYNC_FLUSH), Z_BUF_ERROR) << "a repeated flush without input";
    written = strm.total_out;
    strm.avail_out = 0;
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_BUF_ERROR) << "no room";
    EXPECT_EQ(strm.total_out, written);
    // The calls so far all wrote into the one window and next_out has moved along with them, so
    // the room left is the window's size less the bytes written.
    strm.avail_out = static_cast<uInt>(window.size() - written);
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END) << "more room carries on";
    deflateEnd(&strm);
}

// Flush values outside zlib's range are refused before anything is taken; the stream goes on.
TEST_F(DeflateStream, UnknownFlushValuesAreRefusedAndTakeNothing) {
    const Bytes& input = text();
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes window(1 << 20);
    offer(strm, input, input.size(), window);
    // zlib's flush values run from Z_NO_FLUSH (0) to Z_TREES (6), so -1 and 7 lie just outside
    // either end.
    for (int flush : {-1, 7, 8, 100}) {
        SCOPED_TRACE(flush);
        EXPECT_EQ(deflate(&strm, flush), Z_STREAM_ERROR);
        EXPECT_EQ(strm.avail_in, input.size());
        EXPECT_EQ(strm.total_out, 0u);
    }
    // Withdraws the offer that was refused. deflateFrame offers a piece only when avail_in is 0
    // and counts only what it offered itself; with the old offer left standing it would compress
    // that first and then the same input again.
    strm.avail_in = 0;
    const Bytes frame = deflateWholeFrame(strm, input);
    expectReadsBack(frame, input);
    deflateEnd(&strm);
}


// ---- level --------------------------------------------------------------------------------

// What libquor writes for `input` in one frame at `level`, driven directly.
Bytes directFrame(const Bytes& input, int level) {
    // The byte-for-byte comparisons depend on this sequence of calls: parameters picked for the
    // level and the exact input size, that size pledged at the start, one compress call and one
    // end call. A change in any of them can change the bytes and fail tests whose own subject
    // still works.
    QUOR_CStream* zcs = QUOR_createCStream();
    const QUOR_parameters params = QUOR_getParams(level, input.size(), 0);
    EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, params, input.size())));
    Bytes out(QUOR_compressBound(input.size()) + 64);
    QUOR_outBuffer outBuf{out.data(), out.size(), 0};
    QUOR_inBuffer inBuf{input.data(), input.size(), 0};
    EXPECT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &outBuf, &inBuf)));
    // 0 means that nothing is left to write. The buffer holds the worst-case size and 64 bytes
    // more, so a single call is expected to be enough.
    EXPECT_EQ(QUOR_endStream(zcs, &outBuf), 0u);
    QUOR_freeCStream(zcs);
    out.resize(outBuf.pos);
    return out;
}

// One row of the level test: what the environment holds, what the caller passes, and the level
// whose output the frame must equal byte for byte.
struct LevelCase {
    const char* variable;  // null: not set
    int callerLevel;
    int expectedLevel;
};

// A variable that is set wins over the caller's level, so 19 in the environment beats a caller's
// 1. Its text is read as atoi would read it: " 7x" gives 7, and "abc" gives 0 rather than falling
// back to the caller's 6. Without the variable the caller's level counts, with
// Z_DEFAULT_COMPRESSION standing for libquor's default.
TEST_F(DeflateStream, LevelComesFromTheEnvironmentAtEveryInitialisation) {
    const Bytes input = corpusFile("alice29.txt", 50000);
    const LevelCase cases[] = {
        {nullptr, Z_DEFAULT_COMPRESSION, QUOR_defaultCLevel()},
        {nullptr, 1, 1},
        {"19", 1, 19},
        {"19", Z_DEFAULT_COMPRESSION, 19},
        {"", 6, 0},
        {"abc", 6, 0},
        {" 7x", 1, 7},
        {nullptr, 9, 9},
    };
    // These two checks make sure that the levels give different bytes for this input. If they did
    // not, the comparisons in the loop would pass whichever level was used.
    ASSERT_NE(directFrame(input, 3), directFrame(input, 19));
    ASSERT_NE(directFrame(input, 0), directFrame(input, 3));
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " caller level " +
                     std::to_string(c.callerLevel));
        // Has to be in place before deflateInit2, which is where the level is read. It ends with
        // each round, so every case starts from the environment the process came with, and a null
        // entry removes a variable inherited from outside.
        ScopedLevelVariable variable(c.variable);
        z_stream strm = zeroedStream();
        ASSERT_EQ(deflateInit2(&strm, c.callerLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        EXPECT_EQ(deflateWholeFrame(strm, input), directFrame(input, c.expectedLevel));
        deflateEnd(&strm);
    }
}

// What a decoder delivers from the beginning of a frame that has not ended.
Bytes decodedPrefix(const Bytes& partialFrame) {
    QUOR_DStream* zds = QUOR_createDStream();
    QUOR_initDStream(zds);
    Bytes content(1 << 20);
    QUOR_inBuffer in{partialFrame.data(), partialFrame.size(), 0};
    QUOR_outBuffer out{content.data(), content.size(), 0};
    const size_t rc = QUOR_decompressStream(zds, &out, &in);
    QUOR_freeDStream(zds);
    if (QUOR_isError(rc)) ADD_FAILURE() << QUOR_getErrorName(rc);
    content.resize(out.pos);
    return content;
}

// Regression: deflateParams wrote nothing and kept the level, so the next deflate had nothing
// to do (Z_BUF_ERROR) and callers lost the bytes they used. As with zlib, what the stream holds
// is written out (the frame goes on: a reader sees one stream), and the new level codes what
// follows, as far as the frame's method allows; at every level, with and without workers.
TEST_F(DeflateStream, RegressionParamsWritesWhatIsHeldAndTheLevelCodesWhatFollows) {
    const Bytes input = corpusFile("alice29.txt", 150000);
    const struct {
        int levels[3];
        unsigned workers;
    } cases[] = {{{1, 0, 9}, 0}, {{6, 1, 9}, 0}, {{3, 7, 2}, 0}, {{-3, 5, -1}, 0}, {{12, 3, 15}, 0},
                 {{0, 6, 9}, 0}, {{1, 0, 9}, 4}, {{6, 2, 8}, 3}, {{-1, -8, 4}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.levels[0] << " " << c.levels[1] << " " << c.levels[2] << " workers "
                                        << c.workers);
        z_stream strm = zeroedStream();
        ASSERT_EQ(deflateInit(&strm, c.levels[0]), Z_OK);
        ASSERT_EQ(KLEX_setNbWorkers(&strm, c.workers), Z_OK);
        Bytes out(compressBound(input.size()) + 64);
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        const size_t third = input.size() / 3;
        for (int part = 0; part < 3; ++part) {
            strm.next_in = const_cast<Bytef*>(input.data() + part * third);
            strm.avail_in = static_cast<uInt>(part < 2 ? third : input.size() - 2 * third);
            if (part < 2) {
                ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);
                ASSERT_EQ(deflateParams(&strm, c.levels[part + 1], part == 0 ? Z_FILTERED : Z_DEFAULT_STRATEGY), Z_OK);
                EXPECT_EQ(strm.avail_in, 0u);
                EXPECT_EQ(decodedPrefix(Bytes(out.begin(), out.begin() + strm.total_out)),
                          Bytes(input.begin(), input.begin() + strm.total_in))
                    << "what the stream held is written";
            } else {
                ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
            }
        }
        ASSERT_EQ(deflateEnd(&strm), Z_OK);
        out.resize(strm.total_out);
        z_stream in = zeroedStream();
        ASSERT_EQ(inflateInit(&in), Z_OK);
        Bytes back(input.size() + 1);
        in.next_in = out.data();
        in.avail_in = static_cast<uInt>(out.size());
        in.next_out = back.data();
        in.avail_out = static_cast<uInt>(back.size());
        EXPECT_EQ(inflate(&in, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(in.avail_in, 0u) << "one frame: one stream for the reader";
        back.resize(in.total_out);
        EXPECT_TRUE(back == input);
        inflateEnd(&in);
    }
}

// zlib's answers: no room for what is held is Z_BUF_ERROR, the level unchanged, until a call
// with room writes it; before the stream took input nothing is written and the frame is the
// new level's whole; levels outside the table and unknown strategies are refused.
TEST_F(DeflateStream, ParamsAnswersAsZlibDoes) {
    const Bytes input = corpusFile("alice29.txt", 60000);
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, 1), Z_OK);
    EXPECT_EQ(deflateParams(&strm, 42, Z_DEFAULT_STRATEGY), Z_STREAM_ERROR);
    EXPECT_EQ(deflateParams(&strm, 6, Z_FIXED + 1), Z_STREAM_ERROR);
    EXPECT_EQ(deflateParams(&strm, 9, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(strm.total_out, 0u);
    EXPECT_EQ(deflateWholeFrame(strm, input), directFrame(input, 9)) << "the frame is level 9's";
    ASSERT_EQ(deflateReset(&strm), Z_OK);

    Bytes out(compressBound(input.size()));
    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = static_cast<uInt>(input.size());
    strm.next_out = out.data();
    strm.avail_out = 200;
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);
    int answer = Z_OK;
    for (int calls = 0; (answer = deflateParams(&strm, 2, Z_DEFAULT_STRATEGY)) == Z_BUF_ERROR; ++calls) {
        ASSERT_LT(calls, 10000);
        strm.avail_out = 200;  // room a little at a time, as a caller with a small buffer gives it
    }
    EXPECT_EQ(answer, Z_OK);
    strm.avail_out = static_cast<uInt>(out.size() - strm.total_out);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(decodeOneFrame(out), input);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
}

// ---- refusals and streams without a context --------------------------------------------------

// Regression: Z_FULL_FLUSH ended the stream (Node's flush(), Perl's flush and Python's
// flush(Z_FULL_FLUSH) use it). As zlib's, it delivers everything taken and what follows refers
// to nothing before it: a fresh start, which frames that mark them record; the one frame goes on.
TEST_F(DeflateStream, RegressionFullFlushDeliversEverythingAndBeginsAfresh) {
    const Bytes input = corpusFile("alice29.txt", 150000);
    const struct {
        int level;
        unsigned workers;
        bool marked;  // the frame marks its fresh starts
    } cases[] = {{-5, 0, false}, {1, 0, false}, {6, 0, true}, {9, 0, true}, {12, 0, false},
                 {1, 3, true},   {6, 4, true},  {-1, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", workers " << c.workers);
        z_stream strm = zeroedStream();
        ASSERT_EQ(deflateInit(&strm, c.level), Z_OK);
        ASSERT_EQ(KLEX_setNbWorkers(&strm, c.workers), Z_OK);
        Bytes out(compressBound(input.size()) + 256);
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        strm.next_in = const_cast<Bytef*>(input.data());
        for (size_t taken = 0; taken < input.size();) {
            strm.avail_in = static_cast<uInt>(std::min<size_t>(40000, input.size() - taken));
            taken += strm.avail_in;
            if (taken == input.size()) break;
            ASSERT_EQ(deflate(&strm, Z_FULL_FLUSH), Z_OK);
            EXPECT_EQ(strm.avail_in, 0u);
            EXPECT_EQ(decodedPrefix(Bytes(out.begin(), out.begin() + strm.total_out)),
                      Bytes(input.begin(), input.begin() + strm.total_in));
            EXPECT_EQ(deflate(&strm, Z_FULL_FLUSH), Z_BUF_ERROR) << "zlib's rule: nothing new to flush";
        }
        ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
        out.resize(strm.total_out);
        EXPECT_EQ(deflateEnd(&strm), Z_OK);
        EXPECT_EQ(decodeOneFrame(out), input);
        QUOR_frameInfo info{};
        EXPECT_EQ(QUOR_getFrameInfo(out.data(), out.size(), &info), out.size());
        if (c.marked) {
            EXPECT_GE(info.freshStartCount, 4u) << "each full flush is a marked fresh start";
        }
    }
}

// Regression: Z_BLOCK ended the stream. As zlib's, it ends the current block and delivers what
// the stream took, and the frame goes on; Z_TREES is outside deflate's range, as zlib answers it,
// and the stream goes on too.
TEST_F(DeflateStream, RegressionBlockFlushDeliversEverythingAndTheFrameGoesOn) {
    const Bytes input = corpusFile("alice29.txt", 100000);
    for (int level : {-5, 1, 6, 9, 12}) {
        SCOPED_TRACE(level);
        z_stream strm = zeroedStream();
        ASSERT_EQ(deflateInit(&strm, level), Z_OK);
        Bytes out(compressBound(input.size()) + 64);
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        strm.next_in = const_cast<Bytef*>(input.data());
        strm.avail_in = 30000;
        EXPECT_EQ(deflate(&strm, Z_TREES), Z_STREAM_ERROR);
        EXPECT_EQ(strm.total_in, 0u);
        ASSERT_EQ(deflate(&strm, Z_BLOCK), Z_OK);
        EXPECT_EQ(strm.avail_in, 0u);
        EXPECT_EQ(decodedPrefix(Bytes(out.begin(), out.begin() + strm.total_out)),
                  Bytes(input.begin(), input.begin() + 30000));
        EXPECT_EQ(deflate(&strm, Z_BLOCK), Z_BUF_ERROR) << "zlib's rule: nothing new to flush";
        strm.avail_in = static_cast<uInt>(input.size() - 30000);
        ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
        out.resize(strm.total_out);
        EXPECT_EQ(decodeOneFrame(out), input);
        EXPECT_EQ(deflateEnd(&strm), Z_OK);
    }
}

// A program that asks for raw deflate and flushes with Z_BLOCK joins deflate streams bit by bit
// (pigz): the QUOR stream refuses it and ends, so that the program stops instead of writing data
// that nothing reads.
TEST_F(DeflateStream, BlockFlushOnARawDeflateRequestIsRefused) {
    const Bytes input = corpusFile("alice29.txt", 10000);
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit2(&strm, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes window(1 << 16);
    offer(strm, input, input.size(), window);
    EXPECT_EQ(deflate(&strm, Z_BLOCK), Z_STREAM_ERROR);
    EXPECT_EQ(strm.total_in, 0u) << "a refused call takes nothing";
    ASSERT_NE(strm.msg, nullptr);
    EXPECT_STREQ(strm.msg, "Z_BLOCK on a raw deflate stream is not supported!");
    EXPECT_EQ(deflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
}

// A stream without state (never opened, or ended) gets zlib's answers: every working call and
// the End call are refused and change nothing.
TEST_F(DeflateStream, StreamWithoutContext) {
    z_stream strm = zeroedStream();
    strm.total_in = 5;
    strm.total_out = 6;
    strm.adler = 7;
    EXPECT_EQ(deflateReset(&strm), Z_STREAM_ERROR);
    EXPECT_EQ(KLEX_deflateReset_keepDict(&strm), Z_STREAM_ERROR);
    EXPECT_EQ(strm.total_in, 5u);
    EXPECT_EQ(strm.total_out, 6u);
    EXPECT_EQ(strm.adler, 7u);
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(strm.msg, nullptr);
    EXPECT_EQ(deflateSetDictionary(&strm, reinterpret_cast<const Bytef*>("dict"), 4), Z_STREAM_ERROR);
    EXPECT_EQ(KLEX_setPledgedSrcSize(&strm, 10), Z_STREAM_ERROR);
    EXPECT_EQ(deflateParams(&strm, 1, Z_DEFAULT_STRATEGY), Z_STREAM_ERROR);
    EXPECT_EQ(deflateBound(&strm, 1000), QUOR_compressBound(1000));
    EXPECT_EQ(deflateEnd(&strm), Z_STREAM_ERROR);
}

// zlib answers Z_STREAM_ERROR for a null stream; cleanup paths of zlib programs rely on it.
TEST_F(DeflateStream, RegressionNullStreamIsRefusedNotFollowed) {
    // The null check has to come before the choice of side, so every call is made with the switch
    // in both positions.
    for (int quor : {1, 0}) {
        SCOPED_TRACE(quor ? "switch on" : "switch off");
        KLEX_useQUORcompression(quor);
        EXPECT_EQ(deflateInit_(nullptr, 3, ZLIB_VERSION, int(sizeof(z_stream))), Z_STREAM_ERROR);
        EXPECT_EQ(deflateInit2_(nullptr, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                int(sizeof(z_stream))),
                  Z_STREAM_ERROR);
        EXPECT_EQ(deflate(nullptr, Z_FINISH), Z_STREAM_ERROR);
        EXPECT_EQ(deflateEnd(nullptr), Z_STREAM_ERROR);
        EXPECT_EQ(deflateReset(nullptr), Z_STREAM_ERROR);
        EXPECT_EQ(KLEX_deflateReset_keepDict(nullptr), Z_STREAM_ERROR);
        EXPECT_EQ(deflateSetDictionary(nullptr, reinterpret_cast<const Bytef*>("dict"), 4), Z_STREAM_ERROR);
        EXPECT_EQ(deflateParams(nullptr, 1, Z_DEFAULT_STRATEGY), Z_STREAM_ERROR);
    }
    KLEX_useQUORcompression(1);
    EXPECT_EQ(KLEX_setPledgedSrcSize(nullptr, 10), Z_STREAM_ERROR);
    z_stream strm = zeroedStream();
    // A missing version string is answered with Z_VERSION_ERROR, as zlib does for a version it
    // does not accept. The stream itself is valid here, so the status can only come from the
    // version.
    EXPECT_EQ(deflateInit_(&strm, 3, nullptr, int(sizeof(z_stream))), Z_VERSION_ERROR);
    EXPECT_EQ(deflateInit2_(&strm, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, nullptr, int(sizeof(z_stream))),
              Z_VERSION_ERROR);
}

TEST_F(DeflateStream, WindowWithoutAddressIsRefusedAndTheStreamGoesOn) {
    const Bytes input = corpusFile("alice29.txt", 10000);
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes frame(QUOR_compressBound(input.size()));
    offer(strm, input, input.size(), frame);
    // Only the address is taken away; avail_in still promises input. The same is done to next_out
    // below. Each refusal must leave the context usable, as the third call finishes the frame on
    // the same stream.
    strm.next_in = nullptr;
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_ERROR);
    offer(strm, input, input.size(), frame);
    strm.next_out = nullptr;
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_ERROR);
    // Neither refused call may have counted input, or the frame written next would be checked
    // against wrong totals.
    EXPECT_EQ(strm.total_in, 0u);
    offer(strm, input, input.size(), frame);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    frame.resize(strm.total_out);
    expectReadsBack(frame, input);
    deflateEnd(&strm);
}

// Initialisation used to leave msg as the caller left it; callers format it after errors.
TEST_F(DeflateStream, RegressionInitialisationClearsMsg) {
    // A writable array, because msg is a pointer to non-const char in zlib's interface.
    char stale[] = "stale message";
    for (bool second : {false, true}) {
        z_stream strm = zeroedStream();
        strm.msg = stale;
        ASSERT_EQ(
            second ? deflateInit2(&strm, 3, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) : deflateInit(&strm, 3),
            Z_OK);
        EXPECT_EQ(strm.msg, nullptr);
        deflateEnd(&strm);
    }
}

TEST_F(DeflateStream, GzipOrRawRequestsStillWriteQuorFrames) {
    const Bytes input = corpusFile("alice29.txt", 20000);
    // In zlib 31 asks for a gzip wrapper, -15 for raw deflate data and 15 for a zlib wrapper. The
    // output has to be a QUOR frame for all three, and the memory level and strategy passed along
    // with them are accepted too.
    for (int windowBits : {31, -15, 15}) {
        SCOPED_TRACE(windowBits);
        z_stream strm = zeroedStream();
        ASSERT_EQ(deflateInit2(&strm, 5, Z_DEFLATED, windowBits, 9, Z_RLE), Z_OK);
        expectReadsBack(deflateWholeFrame(strm, input), input);
        EXPECT_EQ(deflateBound(&strm, input.size()), QUOR_compressBound(input.size()));
        deflateEnd(&strm);
    }
}

// ---- pledged sizes ------------------------------------------------------------------------

struct PledgeCase {
    const char* name;
    // Writes the frame under test on an initialised stream and returns it.
    std::function<Bytes(z_stream&, const Bytes&)> write;
    bool declaresSize;  // the header records the input size (else: size unknown)
};

// GoogleTest prints a parameter without a printer as raw bytes, padding included.
void PrintTo(const PledgeCase& c, std::ostream* os) { *os << c.name; }

// Z_FINISH comes alone after the last piece, so when the frame begins the stream cannot know the
// total size. For an input of several blocks the header can then declare it only if it was
// pledged.
Bytes withNoFlushThenFinish(z_stream& strm, const Bytes& input) {
    return deflateFrame(strm, input, Plan{"pieces", 8192, 65536, Z_NO_FLUSH, false});
}

// The first call on a frame answers Z_OK although it takes and writes nothing. The window ends
// with this function, so next_out has to be set again before the next call, as deflateFrame does
// each time.
void emptyNoFlushCall(z_stream& strm) {
    Bytes window(16);
    strm.next_in = nullptr;
    strm.avail_in = 0;
    strm.next_out = window.data();
    strm.avail_out = static_cast<uInt>(window.size());
    EXPECT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(strm.avail_out, window.size());
}

// Each write function starts on a freshly initialised stream and returns only the frame to be
// checked; output of earlier frames is dropped. declaresSize tells whether that last frame's
// header must hold the size of the whole input.
const PledgeCase kPledgeCases[] = {
    {"finish_with_all_input", [](z_stream& s, const Bytes& in) { return deflateWholeFrame(s, in); }, true},
    {"finish_with_all_input_small_windows",
     [](z_stream& s, const Bytes& in) { return deflateWholeFrame(s, in, 100); }, true},
    {"no_flush_then_finish", withNoFlushThenFinish, false},
    {"empty_no_flush_call_first",
     [](z_stream& s, const Bytes& in) {
         emptyNoFlushCall(s);  // begins the frame; the Z_FINISH call begins it again by reset
         return deflateWholeFrame(s, in);
     },
     true},
    {"pledge_before_the_first_call",
     [](z_stream& s, const Bytes& in) {
         EXPECT_EQ(KLEX_setPledgedSrcSize(&s, in.size()), Z_OK);
         return withNoFlushThenFinish(s, in);
     },
     true},
    {"pledge_after_a_call_that_took_nothing",
     [](z_stream& s, const Bytes& in) {
         // The empty call has already begun a frame. As no input was taken, the pledge still
         // applies to this frame and not to the next one.
         emptyNoFlushCall(s);
         EXPECT_EQ(KLEX_setPledgedSrcSize(&s, in.size()), Z_OK);
         return withNoFlushThenFinish(s, in);
     },
     true},
    // Regression: the pledge of one frame was carried over to the next after a reset.
    {"regression_pledge_serves_one_frame_then_keep_dict_reset",
     [](z_stream& s, const Bytes& in) {
         EXPECT_EQ(KLEX_setPledgedSrcSize(&s, in.size()), Z_OK);
         withNoFlushThenFinish(s, in);
         EXPECT_EQ(KLEX_deflateReset_keepDict(&s), Z_OK);
         // The second frame is 555 bytes shorter than the first. A pledge left over from the first
         // would no longer match its length, so it would end in an error or leave a declared size
         // in the header.
         return withNoFlushThenFinish(s, Bytes(in.begin(), in.end() - 555));
     },
     false},
    {"pledge_serves_one_frame_then_full_reset",
     [](z_stream& s, const Bytes& in) {
         EXPECT_EQ(KLEX_setPledgedSrcSize(&s, in.size()), Z_OK);
         withNoFlushThenFinish(s, in);
         EXPECT_EQ(deflateReset(&s), Z_OK);
         // Here the second frame is as long as the first, so a left-over pledge would be met
         // without an error. Only the size declared in the header would give it away.
         return withNoFlushThenFinish(s, in);
     },
     false},
    {"pledge_during_a_frame_serves_the_next",
     [](z_stream& s, const Bytes& in) {
         Bytes window(1 << 16);
         s.next_in = const_cast<Bytef*>(in.data());
         // 100 bytes are enough to put the frame in progress, which is what makes the pledge below
         // count for the next frame. The frame then takes the remaining input without failing,
         // although the pledge was made in its middle.
         s.avail_in = 100;
         s.next_out = window.data();
         s.avail_out = static_cast<uInt>(window.size());
         EXPECT_EQ(deflate(&s, Z_NO_FLUSH), Z_OK);
         EXPECT_EQ(KLEX_setPledgedSrcSize(&s, in.size()), Z_OK);
         s.next_in = const_cast<Bytef*>(in.data() + 100);
         s.avail_in = static_cast<uInt>(in.size() - 100);
         // The frame's bytes are not needed, so the window is simply used again from its start
         // until the frame ends.
         while (deflate(&s, Z_FINISH) == Z_OK) {
             s.next_out = window.data();
             s.avail_out = static_cast<uInt>(window.size());
         }
         EXPECT_EQ(KLEX_deflateReset_keepDict(&s), Z_OK);
         return withNoFlushThenFinish(s, in);
     },
     true},
};

class PledgedSize : public DeflateStream, public ::testing::WithParamInterface<PledgeCase> {};

TEST_P(PledgedSize, ReachesTheFrameHeader) {
    // Several blocks long, so that the header goes out before the end of the input and can hold
    // the size only when it was pledged.
    const Bytes input = corpusFile("lcet10.txt");
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    // The case may write more than one frame on the stream; the checks below concern the one it
    // returns.
    const Bytes frame = GetParam().write(strm, input);
    const unsigned long long declared = QUOR_getFrameContentSize(frame.data(), frame.size());
    EXPECT_EQ(declared, GetParam().declaresSize ? input.size() : QUOR_CONTENTSIZE_UNKNOWN);
    const std::optional<Bytes> content = decodeOneFrame(frame);
    ASSERT_TRUE(content.has_value());
    // Compared over the length of the decoded content, as one case leaves the last 555 bytes of
    // the input out of its frame. The size in the header is checked separately above.
    EXPECT_TRUE(std::equal(content->begin(), content->end(), input.begin())) << "a prefix of the input";
    deflateEnd(&strm);
}

INSTANTIATE_TEST_SUITE_P(HowTheFrameBegins, PledgedSize, ::testing::ValuesIn(kPledgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeflateStream, WrongPledgedSizeFailsInsteadOfWritingABadFrame) {
    const Bytes input = corpusFile("alice29.txt", 10000);
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(KLEX_setPledgedSrcSize(&strm, input.size() + 1), Z_OK);
    Bytes window(1 << 16);
    int rc = Z_OK;
    for (size_t fed = 0; rc == Z_OK && fed <= input.size(); fed += 1000) {
        strm.next_in = const_cast<Bytef*>(input.data() + std::min(fed, input.size()));
        strm.avail_in = static_cast<uInt>(std::min<size_t>(1000, input.size() - std::min(fed, input.size())));
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        rc = deflate(&strm, fed + 1000 >= input.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    EXPECT_EQ(rc, Z_STREAM_ERROR);
    EXPECT_TRUE(testing_support::holdsNoContext(strm));
    ASSERT_NE(strm.msg, nullptr);
    EXPECT_STREQ(strm.msg, QUOR_getErrorString(QUOR_error_pledged_short));
    log.expectAllReturned();
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
}

// Regression: a pledge after deflateSetDictionary dropped the dictionary.
TEST_F(DeflateStream, RegressionPledgeKeepsTheLoadedDictionary) {
    const Bytes dict = corpusFile("alice29.txt", 20000);
    // Cut out of the dictionary itself (bytes 1000 to 15000), so the compressor has every reason
    // to refer back to it. That is what lets the tests tell a frame made with the dictionary from
    // one made without: the first cannot be decoded on its own.
    const Bytes input(dict.begin() + 1000, dict.begin() + 15000);
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&strm, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
    ASSERT_EQ(KLEX_setPledgedSrcSize(&strm, input.size()), Z_OK);
    const Bytes frame = withNoFlushThenFinish(strm, input);
    EXPECT_EQ(QUOR_getFrameContentSize(frame.data(), frame.size()), input.size());
    EXPECT_EQ(decodeOneFrame(frame, &dict), input);
    EXPECT_EQ(decodeOneFrame(frame), std::nullopt) << "decoded without its dictionary";
    deflateEnd(&strm);
}

// ---- dictionaries -------------------------------------------------------------------------

TEST_F(DeflateStream, DictionaryKeptByKeepDictResetAndDroppedByDeflateReset) {
    const Bytes dict = corpusFile("alice29.txt", 20000);
    const Bytes input(dict.begin() + 1000, dict.begin() + 15000);
    // The two ways of beginning a frame are tried separately, as a Z_FINISH call that carries all
    // the input starts the frame with a known size and must not lose the dictionary in doing so.
    for (bool finishWithData : {false, true}) {
        SCOPED_TRACE(finishWithData ? "frames begun by Z_FINISH" : "frames begun by Z_NO_FLUSH");
        const Plan plan{"frame", finishWithData ? 0u : 4096u, 65536, Z_NO_FLUSH, finishWithData};
        z_stream strm = zeroedStream();
        ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
        ASSERT_EQ(deflateSetDictionary(&strm, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
        for (int frameIndex = 0; frameIndex < 2; ++frameIndex) {
            SCOPED_TRACE(frameIndex);
            const Bytes frame = deflateFrame(strm, input, plan);
            EXPECT_EQ(decodeOneFrame(frame, &dict), input);
            EXPECT_EQ(decodeOneFrame(frame), std::nullopt) << "decoded without its dictionary";
            // Runs after the second frame too, so the deflateReset below meets a stream that still
            // holds its dictionary and has to drop it. The last frame is then read back without
            // any dictionary.
            ASSERT_EQ(KLEX_deflateReset_keepDict(&strm), Z_OK);
        }
        ASSERT_EQ(deflateReset(&strm), Z_OK);
        expectReadsBack(deflateFrame(strm, input, plan), input);
        deflateEnd(&strm);
    }
}

// Loading a dictionary restarts libquor's stream, which would cut off a frame in progress.
TEST_F(DeflateStream, DictionaryInTheMiddleOfAFrameIsRefused) {
    const Bytes input = corpusFile("alice29.txt", 20000);
    z_stream strm = zeroedStream();
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes frame(QUOR_compressBound(input.size()));
    offer(strm, input, 10000, frame);
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);
    // The refusal must not end the stream, unlike that of an unsupported flush: the context stays,
    // and the frame is finished and read back whole.
    EXPECT_EQ(deflateSetDictionary(&strm, input.data(), 100), Z_STREAM_ERROR);
    ASSERT_NE(strm.state, nullptr);
    // next_in already stands behind the first 10000 bytes, since the first call took them all.
    // Only the count is set again, and the same goes for next_out and the room left in frame.
    strm.avail_in = static_cast<uInt>(input.size() - 10000);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    frame.resize(strm.total_out);
    expectReadsBack(frame, input);
    deflateEnd(&strm);
}

// ---- allocator routing --------------------------------------------------------------------

TEST_F(DeflateStream, CallerAllocatorReceivesEveryAllocationAndRelease) {
    const Bytes input = corpusFile("alice29.txt", 50000);
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    // Initialisation allocates nothing but the context; the rest follows when a dictionary or data
    // arrives. The idle stream at the end of this test shows the same for a stream that is never
    // used.
    EXPECT_EQ(log.allocations, 1u) << "the context alone";
    const Bytes dict(input.begin(), input.begin() + 1000);
    ASSERT_EQ(deflateSetDictionary(&strm, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
    EXPECT_EQ(decodeOneFrame(deflateWholeFrame(strm, input), &dict), input);
    for (int frameIndex = 0; frameIndex < 2; ++frameIndex) {
        ASSERT_EQ(deflateReset(&strm), Z_OK);
        // Windows of 1000 bytes make each of these frames take several calls, so allocations made
        // between calls pass through the log too.
        expectReadsBack(deflateWholeFrame(strm, input, 1000), input);
    }
    EXPECT_GT(log.allocations, 1u);
    ASSERT_EQ(deflateEnd(&strm), Z_OK);
    log.expectAllReturned();

    AllocLog initOnly;
    z_stream idle = zeroedStream();
    initOnly.attachTo(idle);
    ASSERT_EQ(deflateInit(&idle, 1), Z_OK);
    ASSERT_EQ(deflateEnd(&idle), Z_OK);
    EXPECT_EQ(initOnly.allocations, 1u);
    initOnly.expectAllReturned();
}

TEST_F(DeflateStream, AllocatorChangedAfterInitialisationIsNotUsed) {
    const Bytes input = corpusFile("alice29.txt", 50000);
    AllocLog original;
    AllocLog later;
    z_stream strm = zeroedStream();
    original.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    // Replaces the allocator fields after the context was allocated. The stream must go on with
    // the pair it saw at initialisation, otherwise blocks would be released by an allocator that
    // never handed them out.
    later.attachTo(strm);
    expectReadsBack(deflateWholeFrame(strm, input), input);
    ASSERT_EQ(deflateEnd(&strm), Z_OK);
    EXPECT_EQ(later.allocations + later.releases, 0u);
    EXPECT_GT(original.allocations, 1u);
    original.expectAllReturned();
}

TEST_F(DeflateStream, ZallocWithoutZfreeIsNotUsed) {
    const Bytes input = corpusFile("alice29.txt", 50000);
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    // The caller's allocator counts only as a pair. With one half missing neither is called, as a
    // block taken from zalloc could not be given back.
    strm.zfree = nullptr;
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    expectReadsBack(deflateWholeFrame(strm, input), input);
    ASSERT_EQ(deflateEnd(&strm), Z_OK);
    EXPECT_EQ(log.allocations, 0u);
}

TEST_F(DeflateStream, FailingZallocAtInitialisationLeavesTheStreamUnchanged) {
    AllocLog log;
    // Allocations are counted from 0, so this fails the very first one, which is the context.
    log.failAt = 0;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    // A non-zero counter shows whether initialisation clears fields before it knows that it will
    // succeed. The memcmp below compares the whole structure, so a changed message or state
    // pointer would be noticed as well.
    strm.total_in = 11;
    const z_stream before = strm;
    EXPECT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_MEM_ERROR);
    EXPECT_EQ(std::memcmp(&before, &strm, sizeof strm), 0);
}

TEST_F(DeflateStream, FailingZallocLaterEndsTheStreamWithoutLeaks) {
    const Bytes input = corpusFile("alice29.txt", 50000);
    bool reachedSuccess = false;
    for (long failAt = 1; failAt < 64 && !reachedSuccess; ++failAt) {
        SCOPED_TRACE(failAt);
        AllocLog log;
        log.failAt = failAt;
        z_stream strm = zeroedStream();
        log.attachTo(strm);
        ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
        Bytes frame(QUOR_compressBound(input.size()));
        offer(strm, input, input.size(), frame);
        const int rc = deflate(&strm, Z_FINISH);
        if (log.allocations <= static_cast<size_t>(failAt)) {
            reachedSuccess = true;  // every allocation was served
            EXPECT_EQ(rc, Z_STREAM_END);
        } else {
            EXPECT_EQ(rc, Z_MEM_ERROR);
            EXPECT_TRUE(testing_support::holdsNoContext(strm));
        }
        EXPECT_EQ(deflateEnd(&strm), Z_OK);
        log.expectAllReturned();
    }
    EXPECT_TRUE(reachedSuccess);
}

// ---- the side a stream was initialised on --------------------------------------------------

// A stream keeps the side it was initialised on whatever the switch says later: a zlib stream
// goes on in zlib, a QUOR stream goes on writing its frame (and deflateEnd frees what each holds).
TEST_F(DeflateStream, ZlibStreamKeepsItsSideWhenTheSwitchTurnsOn) {
    const Bytes input = corpusFile("alice29.txt", 30000);
    const size_t half = input.size() / 2;
    Bytes mine(compressBound(input.size()) + 100);
    Bytes reference(mine.size());

    z_stream strm = zeroedStream();
    z_stream ref = zeroedStream();
    KLEX_useQUORcompression(0);
    ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
    // The reference stream is driven by the system zlib itself with the same settings, input and
    // calls. Each step on strm has its twin on ref, since a differing call sequence could change
    // the bytes compared at the end.
    ASSERT_EQ(SYSTEM_ZLIB(deflateInit_)(&ref, 6, ZLIB_VERSION, sizeof ref), Z_OK);
    for (z_stream* s : {&strm, &ref}) {
        s->next_in = const_cast<Bytef*>(input.data());
        s->avail_in = static_cast<uInt>(half);
        s->next_out = (s == &strm ? mine : reference).data();
        s->avail_out = static_cast<uInt>(mine.size());
    }
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);
    ASSERT_EQ(SYSTEM_ZLIB(deflate)(&ref, Z_NO_FLUSH), Z_OK);

    KLEX_useQUORcompression(1);
    EXPECT_EQ(KLEX_isQUORcompressionStream(&strm), 0);
    EXPECT_EQ(KLEX_setPledgedSrcSize(&strm, 5), Z_STREAM_ERROR) << "a zlib stream takes no pledge";
    // Level and strategy stay as they were, so the output is not meant to change. The two statuses
    // must agree, which a QUOR answer given to a zlib stream might not.
    EXPECT_EQ(deflateParams(&strm, 6, Z_DEFAULT_STRATEGY), SYSTEM_ZLIB(deflateParams)(&ref, 6, Z_DEFAULT_STRATEGY));
    // Only the counts are set; next_in in both streams already stands at the second half.
    strm.avail_in = ref.avail_in = static_cast<uInt>(input.size() - half);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    ASSERT_EQ(SYSTEM_ZLIB(deflate)(&ref, Z_FINISH), Z_STREAM_END);
    mine.resize(strm.total_out);
    reference.resize(ref.total_out);
    EXPECT_EQ(mine, reference);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    SYSTEM_ZLIB(deflateEnd)(&ref);
}

TEST_F(DeflateStream, QuorStreamKeepsItsSideWhenTheSwitchTurnsOff) {
    const Bytes input = corpusFile("alice29.txt", 30000);
    AllocLog log;
    z_stream strm = zeroedStream();
    log.attachTo(strm);
    ASSERT_EQ(deflateInit(&strm, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes frame(QUOR_compressBound(input.size()));
    offer(strm, input, input.size() / 2, frame);
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);

    KLEX_useQUORcompression(0);
    EXPECT_EQ(KLEX_isQUORcompressionStream(&strm), 1);
    EXPECT_EQ(deflateParams(&strm, 1, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(deflateBound(&strm, 1000), QUOR_compressBound(1000));
    // Written as size minus half and not as half again, so an odd size does not lose its last
    // byte.
    strm.avail_in = static_cast<uInt>(input.size() - input.size() / 2);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    frame.resize(strm.total_out);
    expectReadsBack(frame, input);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    log.expectAllReturned();
}

// ---- switch off: the system zlib's own output -----------------------------------------------

// zlib's compression functions, either libklex's (switch off) or the system zlib's own.
struct DeflateApi {
    decltype(&::deflateInit2_) init2;
    // The leading :: is needed because the member has the name of the function: without it the
    // name would change its meaning inside the struct, which C++ does not allow.
    decltype(&::deflate) deflate;
    decltype(&::deflateEnd) end;
    decltype(&::deflateReset) reset;
    decltype(&::deflateSetDictionary) setDictionary;
    decltype(&::deflateParams) params;
    decltype(&::deflateBound) bound;
};

// Filled by position, so the order has to follow the members of DeflateApi, here and in systemApi.
// deflateInit2 is a macro without an address; the table holds deflateInit2_, and runZlib passes
// the version and structure size itself.
const DeflateApi kKlexApi{deflateInit2_,        deflate,       deflateEnd,  deflateReset,
                          deflateSetDictionary, deflateParams, deflateBound};

DeflateApi systemApi() {
    return {SYSTEM_ZLIB(deflateInit2_),        SYSTEM_ZLIB(deflate),
            SYSTEM_ZLIB(deflateEnd),           SYSTEM_ZLIB(deflateReset),
            SYSTEM_ZLIB(deflateSetDictionary), SYSTEM_ZLIB(deflateParams),
            SYSTEM_ZLIB(deflateBound)};
}

struct ZlibCase {
    const char* name;
    int level, windowBits, memLevel, strategy;
    bool dictionary;
    // -1 could not serve as the mark for no call, since it is Z_DEFAULT_COMPRESSION, a valid
    // level.
    int paramsLevelMidway;  // -2: no deflateParams call
    int flush;              // flush of the data calls
    size_t outWindow;
};

void PrintTo(const ZlibCase& c, std::ostream* os) { *os << c.name; }

// The rows cover the three wrappers (windowBits 15 for zlib, 31 for gzip, negative for raw), the
// flush values, a dictionary, and windows from 7 bytes to 65536. A full flush, which a QUOR stream
// refuses, has to work here.
const ZlibCase kZlibCases[] = {
    {"zlib_default", Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY, false, -2, Z_NO_FLUSH, 1 << 16},
    {"gzip_level9", 9, 31, 9, Z_DEFAULT_STRATEGY, false, -2, Z_NO_FLUSH, 1000},
    {"raw_level1_small_window", 1, -9, 1, Z_DEFAULT_STRATEGY, false, -2, Z_SYNC_FLUSH, 7},
    {"huffman_only", 6, 15, 8, Z_HUFFMAN_ONLY, false, -2, Z_PARTIAL_FLUSH, 4096},
    {"dictionary", 6, 15, 8, Z_DEFAULT_STRATEGY, true, -2, Z_NO_FLUSH, 1 << 16},
    {"params_midway", 1, 15, 8, Z_FILTERED, false, 9, Z_NO_FLUSH, 333},
    {"full_flush_and_block", 6, 15, 8, Z_DEFAULT_STRATEGY, false, -2, Z_FULL_FLUSH, 1 << 16},
};

struct ZlibRun {
    Bytes output;
    // One entry per status-returning call, in call order, so comparing the two vectors also shows
    // a difference in the number of calls.
    std::vector<int> statuses;
    uLong bound = 0;
};

// Two members on one stream (the second after a reset), each written in 10 000-byte pieces.
ZlibRun runZlib(const DeflateApi& api, const ZlibCase& c, const Bytes& input) {
    ZlibRun run;
    z_stream strm = zeroedStream();
    run.statuses.push_back(api.init2(&strm, c.level, Z_DEFLATED, c.windowBits, c.memLevel, c.strategy,
                                     ZLIB_VERSION, sizeof strm));
    // Set directly after initialisation, as zlib accepts a dictionary for a wrapped stream only
    // before data is compressed. The second member is written after a reset and gets none.
    if (c.dictionary) run.statuses.push_back(api.setDictionary(&strm, input.data(), 2000));
    run.bound = api.bound(&strm, input.size());
    Bytes window(c.outWindow);
    for (int member = 0; member < 2; ++member) {
        for (size_t fed = 0; fed < input.size(); fed += 10000) {
            strm.next_in = const_cast<Bytef*>(input.data() + fed);
            strm.avail_in = static_cast<uInt>(std::min<size_t>(10000, input.size() - fed));
            const bool last = fed + 10000 >= input.size();
            if (c.paramsLevelMidway != -2 && fed == 20000) {
                // deflateParams may compress pending input under the old settings and write it
                // out. It therefore gets a full window of its own, and its output is collected
                // like that of a deflate call.
                strm.next_out = window.data();
                strm.avail_out = static_cast<uInt>(window.size());
                run.statuses.push_back(api.params(&strm, c.paramsLevelMidway, Z_DEFAULT_STRATEGY));
                run.output.insert(run.output.end(), window.data(), strm.next_out);
            }
            int rc;
            do {
                strm.next_out = window.data();
                strm.avail_out = static_cast<uInt>(window.size());
                // The piece at offset 30000 goes with Z_BLOCK in every case, unless it is the
                // last. With 60000 bytes the pieces start at 0 to 50000, and the one at 50000
                // carries Z_FINISH.
                rc = api.deflate(&strm, last ? Z_FINISH : (fed == 30000 ? Z_BLOCK : c.flush));
                run.statuses.push_back(rc);
                run.output.insert(run.output.end(), window.data(), strm.next_out);
            } while (rc == Z_OK && (strm.avail_in != 0 || strm.avail_out == 0));
        }
        run.statuses.push_back(api.reset(&strm));
    }
    run.statuses.push_back(api.end(&strm));
    return run;
}

class SwitchOff : public DeflateStream, public ::testing::WithParamInterface<ZlibCase> {};

TEST_P(SwitchOff, OutputIsTheSystemZlibsOwn) {
    const Bytes input = corpusFile("alice29.txt", 60000);
    // Must come before the runs, since a stream's side is settled at initialisation. TearDown
    // turns the switch on again.
    KLEX_useQUORcompression(0);
    const ZlibRun mine = runZlib(kKlexApi, GetParam(), input);
    const ZlibRun reference = runZlib(systemApi(), GetParam(), input);
    EXPECT_EQ(mine.statuses, reference.statuses);
    EXPECT_EQ(mine.bound, reference.bound);
    EXPECT_EQ(mine.output.size(), reference.output.size());
    // Written as a plain truth value so that a mismatch does not print both outputs in full; the
    // sizes are compared on their own above for a first hint.
    EXPECT_TRUE(mine.output == reference.output);
    EXPECT_FALSE(startsWithQuorMagic(mine.output));
}

INSTANTIATE_TEST_SUITE_P(Settings, SwitchOff, ::testing::ValuesIn(kZlibCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
