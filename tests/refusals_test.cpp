// zlib's stream operations that QUOR-side and wrapper-managed streams refuse: the message, the
// stream ended, dest untouched by the copies, -2 as a long from inflateMark, the compression
// refusal that must leave zlib's own state alone, and the same operations passing to zlib (and
// giving zlib's results) on every other stream.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/ended_stream.h"
#include "support/sample_streams.h"
#include "support/system_zlib.h"

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::quorFrame;
using testing_support::zlibCompressed;

Bytes sampleText() { return testing_support::sampleText(20000); }
z_stream freshStream() { return testing_support::zeroedStream(); }

// Gives `strm` the first `count` bytes of `input` through inflate, with room for all output.
void inflateSome(int (*inflateFunction)(z_streamp, int), z_stream& strm, const Bytes& input, size_t count,
                 Bytes& output) {
    testing_support::offer(strm, input, count, output);
    EXPECT_EQ(inflateFunction(&strm, Z_NO_FLUSH), Z_OK);
}

// What the operations write into besides the stream, so that libklex's and zlib's answers can
// be compared in full.
struct Scratch {
    unsigned pending = 0;
    int bits = 0;
    gz_header header{};
    Bytef dictionary[32768] = {};
    uInt dictLength = 0;
};

enum class Side { compression, decompression };

// One operation, run on libklex (its z_ function) or on the system zlib, on the tested stream
// `s` (and `d`, the destination of the copies).
struct Operation {
    const char* name;
    Side side;
    long refusedResult;
    bool runsOnAnInflateStream;  // false for inflateBack and inflateBackEnd: inflateBack streams only
    long (*klex)(z_streamp s, z_streamp d, Scratch& x);
    long (*zlib)(z_streamp s, z_streamp d, Scratch& x);

    std::string message() const { return std::string(name) + " is not supported!"; }
    bool copies() const { return std::strstr(name, "Copy") != nullptr; }
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

#define KLEX_OPERATION(side, refused, onInflateStream, name, ...)                                       \
    Operation {                                                                                         \
        #name, Side::side, refused, onInflateStream,                                                    \
            [](z_streamp s, z_streamp d, Scratch& x) -> long {                                          \
                (void)s, (void)d, (void)x;                                                              \
                return z_##name(__VA_ARGS__);                                                           \
            },                                                                                          \
            [](z_streamp s, z_streamp d, Scratch& x) -> long {                                          \
                (void)s, (void)d, (void)x;                                                              \
                return reinterpret_cast<decltype(&z_##name)>(testing_support::SystemZlib::symbol(#name))( \
                    __VA_ARGS__);                                                                       \
            }                                                                                           \
    }

unsigned noInput(void*, z_const unsigned char**) { return 0; }
int noOutput(void*, unsigned char*, unsigned) { return 1; }

const Operation kOperations[] = {
    KLEX_OPERATION(compression, Z_STREAM_ERROR, true, deflateCopy, d, s),
    KLEX_OPERATION(compression, Z_STREAM_ERROR, true, deflateTune, s, 8, 16, 128, 256),
    KLEX_OPERATION(compression, Z_STREAM_ERROR, true, deflatePending, s, &x.pending, &x.bits),
    KLEX_OPERATION(compression, Z_STREAM_ERROR, true, deflatePrime, s, 3, 5),
    KLEX_OPERATION(compression, Z_STREAM_ERROR, true, deflateGetDictionary, s, x.dictionary, &x.dictLength),
    KLEX_OPERATION(compression, Z_STREAM_ERROR, true, deflateResetKeep, s),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateGetDictionary, s, x.dictionary, &x.dictLength),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateCopy, d, s),
    KLEX_OPERATION(decompression, -2L, true, inflateMark, s),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflatePrime, s, 3, 5),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateGetHeader, s, &x.header),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateSyncPoint, s),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateUndermine, s, 1),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateValidate, s, 0),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, true, inflateResetKeep, s),
    KLEX_OPERATION(decompression, -1L, true, inflateCodesUsed, s),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, false, inflateBack, s, noInput, nullptr, noOutput, nullptr),
    KLEX_OPERATION(decompression, Z_STREAM_ERROR, false, inflateBackEnd, s),
};

static_assert(std::is_same_v<decltype(z_inflateMark(nullptr)), long>);

bool answeredOnQuorStreams(const Operation& op);

std::vector<Operation> operationsOf(Side side) {
    std::vector<Operation> chosen;
    for (const Operation& op : kOperations) {
        if (op.side == side) chosen.push_back(op);
    }
    return chosen;
}

// The operations a QUOR stream refuses.
std::vector<Operation> refusedOn(Side side) {
    std::vector<Operation> chosen;
    for (const Operation& op : operationsOf(side)) {
        if (!answeredOnQuorStreams(op)) chosen.push_back(op);
    }
    return chosen;
}

class SwitchesRestored : public ::testing::Test {
protected:
    void TearDown() override {
        KLEX_useQUORcompression(1);
        KLEX_setDecompressionType(KLEX_AUTO);
    }
};

// A destination record full of a pattern, to show that a refused copy never writes it.
struct Destination {
    Destination() { std::memset(&strm, 0x5A, sizeof strm); }
    bool untouched() const {
        z_stream pattern;
        std::memset(&pattern, 0x5A, sizeof pattern);
        return std::memcmp(&strm, &pattern, sizeof strm) == 0;
    }
    z_stream strm;
};

// ---- refusals ---------------------------------------------------------------------------------

// Runs `op` on `strm` and expects the refusal: its result, its message, the stream ended, and a
// copy's destination never written.
void expectRefusal(const Operation& op, z_stream& strm) {
    Destination dest;
    Scratch scratch;
    EXPECT_EQ(op.klex(&strm, &dest.strm, scratch), op.refusedResult);
    ASSERT_NE(strm.msg, nullptr);
    EXPECT_EQ(std::string(strm.msg), op.message());
    EXPECT_TRUE(testing_support::holdsNoContext(strm));
    EXPECT_TRUE(dest.untouched());
}

class CompressionRefusal : public SwitchesRestored, public ::testing::WithParamInterface<Operation> {};

TEST_P(CompressionRefusal, EndsTheQuorStreamWithTheMessage) {
    const Operation& op = GetParam();
    z_stream strm = freshStream();
    ASSERT_EQ(z_deflateInit_(&strm, 6, ZLIB_VERSION, sizeof strm), Z_OK);
    expectRefusal(op, strm);

    const Bytes data = sampleText();
    Bytes out(1024);
    testing_support::offer(strm, data, data.size(), out);
    EXPECT_EQ(z_deflate(&strm, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(z_deflateEnd(&strm), Z_OK);
}

TEST_P(CompressionRefusal, OnAnEndedStreamOnlySetsTheMessage) {
    const Operation& op = GetParam();
    z_stream strm = freshStream();
    expectRefusal(op, strm);
}

// A stream opened while the switch was off holds zlib's state and stays zlib's: the operation is
// zlib's own, and the QUOR release never frees that state.
TEST_P(CompressionRefusal, RegressionLeavesZlibStateOpenedWhileTheSwitchWasOff) {
    const Operation& op = GetParam();
    KLEX_useQUORcompression(0);
    z_stream strm = freshStream();
    ASSERT_EQ(z_deflateInit_(&strm, 6, ZLIB_VERSION, sizeof strm), Z_OK);
    void* const zlibState = strm.state;
    KLEX_useQUORcompression(1);
    Destination dest;
    Scratch scratch;

    op.klex(&strm, &dest.strm, scratch);
    EXPECT_EQ(strm.state, zlibState);
    EXPECT_TRUE(strm.msg == nullptr || std::strstr(strm.msg, "not supported") == nullptr) << "refused as a QUOR stream";
    if (!dest.untouched()) {
        EXPECT_EQ(z_deflateEnd(&dest.strm), Z_OK);  // the copy zlib made
    }

    KLEX_useQUORcompression(0);  // the stream still works as zlib's, and ends without a leak
    const Bytes data = sampleText();
    Bytes out(data.size() + 1024);
    testing_support::offer(strm, data, data.size(), out);
    EXPECT_EQ(z_deflate(&strm, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z_deflateEnd(&strm), Z_OK);
}

INSTANTIATE_TEST_SUITE_P(Operations, CompressionRefusal, ::testing::ValuesIn(refusedOn(Side::compression)),
                         [](const auto& info) { return std::string(info.param.name); });

// How far a wrapper-managed decompression stream has come when the operation is called.
enum class Progress { justInitialised, foundQuorFrame };

class DecompressionRefusal : public SwitchesRestored,
                             public ::testing::WithParamInterface<std::tuple<Operation, Progress>> {};

TEST_P(DecompressionRefusal, EndsTheWrapperManagedStreamWithTheMessage) {
    const auto& [op, progress] = GetParam();
    z_stream strm = freshStream();
    ASSERT_EQ(z_inflateInit2_(&strm, 15, ZLIB_VERSION, sizeof strm), Z_OK);
    if (progress == Progress::foundQuorFrame) {
        const Bytes frame = quorFrame(sampleText());
        Bytes out(100);
        inflateSome(z_inflate, strm, frame, frame.size() / 2, out);
        ASSERT_EQ(strm.reserved, static_cast<uLong>(KLEX_QUOR_STREAM));
    } else {
        ASSERT_EQ(strm.reserved, static_cast<uLong>(KLEX_UNKNOWN_STREAM));
    }
    expectRefusal(op, strm);
    EXPECT_EQ(z_inflateEnd(&strm), Z_OK);
}

// What zlib users ask right after initialisation (the gzip header record, validation, primed
// bits) is kept for whatever the stream turns out to hold: refused only on a QUOR frame.
// Queries and settings that QUOR streams answer instead of refusing them (the stream goes on).
bool answeredOnQuorStreams(const Operation& op) {
    const std::string name = op.name;
    return name == "deflateTune" || name == "deflatePending" || name == "inflateMark" || name == "inflateSyncPoint" ||
           name == "inflateUndermine" || name == "inflateCodesUsed" || name == "deflateCopy" ||
           name == "deflateGetDictionary" || name == "inflateCopy" || name == "inflateGetDictionary";
}

bool keptBeforeTheKind(const Operation& op) {
    const std::string name = op.name;
    return name == "inflateGetHeader" || name == "inflateValidate" || name == "inflatePrime";
}

std::vector<Operation> refusedBeforeTheKind() {
    std::vector<Operation> chosen;
    for (const Operation& op : refusedOn(Side::decompression)) {
        if (!keptBeforeTheKind(op)) chosen.push_back(op);
    }
    return chosen;
}

std::string decompressionCaseName(const testing::TestParamInfo<std::tuple<Operation, Progress>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Progress::justInitialised ? "_Fresh" : "_Quor");
}

INSTANTIATE_TEST_SUITE_P(Operations, DecompressionRefusal,
                         ::testing::Combine(::testing::ValuesIn(refusedBeforeTheKind()),
                                            ::testing::Values(Progress::justInitialised)),
                         decompressionCaseName);
INSTANTIATE_TEST_SUITE_P(OnQuorFrames, DecompressionRefusal,
                         ::testing::Combine(::testing::ValuesIn(refusedOn(Side::decompression)),
                                            ::testing::Values(Progress::foundQuorFrame)),
                         decompressionCaseName);

// ---- answered on QUOR streams ----------------------------------------------------------------

// Regression: these queries and settings ended a QUOR stream. They give zlib's answers for a
// stream that cannot report (inflateMark's and inflateCodesUsed's for a state zlib does not know,
// no sync point, no undermining in this zlib), or take the setting, and the stream goes on.
TEST_F(SwitchesRestored, RegressionQueriesAnswerAndTheQuorStreamGoesOn) {
    const Bytes data = sampleText();
    z_stream strm = freshStream();
    ASSERT_EQ(z_deflateInit_(&strm, 6, ZLIB_VERSION, sizeof strm), Z_OK);
    EXPECT_EQ(z_deflateTune(&strm, 8, 16, 128, 256), Z_OK);
    Bytes frame(compressBound(data.size()));
    testing_support::offer(strm, data, data.size(), frame);
    strm.avail_out = 10;  // room for part of the frame: the rest is held, pending
    ASSERT_EQ(z_deflate(&strm, Z_SYNC_FLUSH), Z_OK);
    unsigned pending = 0;
    int bits = -1;
    ASSERT_EQ(z_deflatePending(&strm, &pending, &bits), Z_OK);
    EXPECT_GT(pending, 0u);
    EXPECT_EQ(bits, 0);
    strm.avail_out = static_cast<uInt>(frame.size() - strm.total_out);
    ASSERT_EQ(z_deflate(&strm, Z_FINISH), Z_STREAM_END);
    ASSERT_EQ(z_deflatePending(&strm, &pending, nullptr), Z_OK);
    EXPECT_EQ(pending, 0u);
    frame.resize(strm.total_out);
    EXPECT_EQ(z_deflateEnd(&strm), Z_OK);

    for (const Progress progress : {Progress::justInitialised, Progress::foundQuorFrame}) {
        SCOPED_TRACE(progress == Progress::justInitialised ? "undecided" : "QUOR frame");
        z_stream in = freshStream();
        ASSERT_EQ(z_inflateInit_(&in, ZLIB_VERSION, sizeof in), Z_OK);
        Bytes out(data.size() + 1);
        if (progress == Progress::foundQuorFrame) inflateSome(z_inflate, in, frame, frame.size() / 2, out);
        EXPECT_EQ(z_inflateMark(&in), -(1L << 16));
        EXPECT_EQ(z_inflateCodesUsed(&in), ~0UL);
        EXPECT_EQ(z_inflateSyncPoint(&in), 0);
        EXPECT_EQ(z_inflateUndermine(&in, 1), Z_DATA_ERROR);
        const std::size_t taken = in.total_in;
        in.next_in = const_cast<Bytef*>(frame.data()) + taken;
        in.avail_in = static_cast<uInt>(frame.size() - taken);
        in.next_out = out.data() + in.total_out;
        in.avail_out = static_cast<uInt>(out.size() - in.total_out);
        EXPECT_EQ(z_inflate(&in, Z_FINISH), Z_STREAM_END);
        out.resize(in.total_out);
        EXPECT_TRUE(out == data);
        EXPECT_EQ(z_inflateEnd(&in), Z_OK);
        EXPECT_EQ(z_inflateMark(&in), -(1L << 16)) << "an ended stream: zlib's answer for no state";
    }
}

// ---- passing to zlib --------------------------------------------------------------------------

// Runs `op` on a libklex stream and on a twin stream of the system zlib, both prepared by
// `prepare` (given the inflate or deflate function to use), and expects the same answers.
template <class Prepare>
void expectZlibAnswers(const Operation& op, Prepare prepare, int (*endKlex)(z_streamp), int (*endZlib)(z_streamp)) {
    SCOPED_TRACE(op.name);
    z_stream klexStream = freshStream(), zlibStream = freshStream();
    z_stream klexCopy = freshStream(), zlibCopy = freshStream();
    prepare(klexStream, true);
    prepare(zlibStream, false);
    Scratch klexScratch, zlibScratch;
    const long klexResult = op.klex(&klexStream, &klexCopy, klexScratch);
    const long zlibResult = op.zlib(&zlibStream, &zlibCopy, zlibScratch);
    EXPECT_EQ(klexResult, zlibResult);
    EXPECT_EQ(klexStream.msg == nullptr, zlibStream.msg == nullptr);
    EXPECT_EQ(klexScratch.pending, zlibScratch.pending);
    EXPECT_EQ(klexScratch.bits, zlibScratch.bits);
    EXPECT_EQ(klexScratch.dictLength, zlibScratch.dictLength);
    EXPECT_EQ(std::memcmp(klexScratch.dictionary, zlibScratch.dictionary, sizeof klexScratch.dictionary), 0);
    // An end in the middle of deflate data is Z_DATA_ERROR for zlib: the answers must agree.
    if (op.copies() && klexResult == Z_OK) {
        EXPECT_EQ(endKlex(&klexCopy), endZlib(&zlibCopy));
    }
    EXPECT_EQ(endKlex(&klexStream), endZlib(&zlibStream));
}

TEST_F(SwitchesRestored, CompressionOperationsPassToZlibWhileTheSwitchIsOff) {
    KLEX_useQUORcompression(0);
    const Bytes data = sampleText();
    for (const Operation& op : operationsOf(Side::compression)) {
        expectZlibAnswers(
            op,
            [&](z_stream& strm, bool klex) {
                auto init = klex ? z_deflateInit2_ : SYSTEM_ZLIB(deflateInit2_);
                auto deflateFunction = klex ? z_deflate : SYSTEM_ZLIB(deflate);
                ASSERT_EQ(init(&strm, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof strm), Z_OK);
                static Bytes out(64);
                testing_support::offer(strm, data, 5000, out);
                ASSERT_EQ(deflateFunction(&strm, Z_NO_FLUSH), Z_OK);
            },
            z_deflateEnd, SYSTEM_ZLIB(deflateEnd));
    }
}

// Under KLEX_FORCE_ZLIB every stream is zlib's; under KLEX_AUTO a stream becomes zlib's once its
// input turned out not to be a QUOR frame.
class DecompressionPassing : public SwitchesRestored, public ::testing::WithParamInterface<KLEX_decompress_type> {};

TEST_P(DecompressionPassing, OperationsGiveZlibsAnswers) {
    KLEX_setDecompressionType(GetParam());
    const Bytes data = sampleText();
    const Bytes gzip = zlibCompressed(data, 31);
    for (const Operation& op : operationsOf(Side::decompression)) {
        if (!op.runsOnAnInflateStream) continue;
        expectZlibAnswers(
            op,
            [&](z_stream& strm, bool klex) {
                auto init = klex ? z_inflateInit2_ : SYSTEM_ZLIB(inflateInit2_);
                ASSERT_EQ(init(&strm, 31, ZLIB_VERSION, sizeof strm), Z_OK);
                static Bytes out(data.size());
                inflateSome(klex ? z_inflate : SYSTEM_ZLIB(inflate), strm, gzip, gzip.size() / 2, out);
                if (klex) {
                    ASSERT_EQ(strm.reserved, static_cast<uLong>(KLEX_ZLIB_STREAM));
                }
            },
            z_inflateEnd, SYSTEM_ZLIB(inflateEnd));
    }
}

INSTANTIATE_TEST_SUITE_P(DecompressionTypes, DecompressionPassing, ::testing::Values(KLEX_FORCE_ZLIB, KLEX_AUTO),
                         [](const auto& info) { return info.param == KLEX_AUTO ? "Auto" : "ForceZlib"; });

TEST_F(SwitchesRestored, ForcedZlibPassesEvenAStreamMarkedQuor) {
    KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
    z_stream strm = freshStream();
    ASSERT_EQ(z_inflateInit2_(&strm, 31, ZLIB_VERSION, sizeof strm), Z_OK);
    strm.reserved = KLEX_QUOR_STREAM;
    gz_header header{};
    EXPECT_EQ(z_inflateGetHeader(&strm, &header), Z_OK);
    EXPECT_EQ(strm.msg, nullptr);
    EXPECT_EQ(z_inflateEnd(&strm), Z_OK);
}

TEST_F(SwitchesRestored, NullStreamsGetZlibsAnswerWithoutACrash) {
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        Destination dest;
        Scratch klexScratch, zlibScratch;
        EXPECT_EQ(op.klex(nullptr, &dest.strm, klexScratch), op.zlib(nullptr, &dest.strm, zlibScratch));
        EXPECT_TRUE(dest.untouched());
    }
}

// ---- inflateBack ------------------------------------------------------------------------------

struct Span {
    const Bytes* bytes;
    bool given = false;
};

unsigned giveAll(void* desc, z_const unsigned char** buf) {
    Span* in = static_cast<Span*>(desc);
    if (in->given) return 0;
    in->given = true;
    *buf = const_cast<unsigned char*>(in->bytes->data());
    return static_cast<unsigned>(in->bytes->size());
}

int append(void* desc, unsigned char* buf, unsigned len) {
    static_cast<Bytes*>(desc)->insert(static_cast<Bytes*>(desc)->end(), buf, buf + len);
    return 0;
}

class InflateBack : public SwitchesRestored, public ::testing::WithParamInterface<KLEX_decompress_type> {};

// Programs keep the z_stream of inflateBack on the stack and set only zalloc, zfree and opaque:
// whatever reserved and state hold must be neither followed nor freed.
TEST_P(InflateBack, RegressionInitOnAnUnpreparedRecordNeverFollowsItsLeftovers) {
    KLEX_setDecompressionType(GetParam());
    const Bytes data = sampleText();
    const Bytes raw = zlibCompressed(data, -15);
    z_stream strm;
    std::memset(&strm, 0xA5, sizeof strm);
    strm.zalloc = Z_NULL;
    strm.zfree = Z_NULL;
    strm.opaque = Z_NULL;
    std::vector<unsigned char> window(1u << 15);

    ASSERT_EQ(z_inflateBackInit_(&strm, 15, window.data(), ZLIB_VERSION, sizeof strm), Z_OK);
    EXPECT_EQ(strm.reserved, static_cast<uLong>(KLEX_ZLIB_STREAM));
    Span in{&raw};
    Bytes out;
    strm.next_in = Z_NULL;  // inflateBack takes its first input from here, then from giveAll
    strm.avail_in = 0;
    EXPECT_EQ(z_inflateBack(&strm, giveAll, &in, append, &out), Z_STREAM_END);
    EXPECT_EQ(out, data);
    EXPECT_EQ(z_inflateBackEnd(&strm), Z_OK);
}

INSTANTIATE_TEST_SUITE_P(DecompressionTypes, InflateBack, ::testing::Values(KLEX_FORCE_ZLIB, KLEX_AUTO),
                         [](const auto& info) { return info.param == KLEX_AUTO ? "Auto" : "ForceZlib"; });

// Regression: `git archive --format=tar.gz` aborted, as git takes a refused deflateSetHeader for
// a bug of its own. Before the frame begins the header is accepted (a QUOR frame has no place for
// it); after, it is refused as zlib refuses it, and the stream goes on.
TEST(GzipHeaderOnAQuorStream, RegressionAcceptedBeforeTheFrameBeginsRefusedAfter) {
    z_stream strm{};
    ASSERT_EQ(z_deflateInit2_(&strm, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof strm), Z_OK);
    gz_header header{};
    header.os = 3;
    EXPECT_EQ(z_deflateSetHeader(&strm, &header), Z_OK);
    const Bytes data = sampleText();
    Bytes out(data.size() + 1024);
    testing_support::offer(strm, data, data.size() / 2, out);
    ASSERT_EQ(z_deflate(&strm, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(z_deflateSetHeader(&strm, &header), Z_STREAM_ERROR);
    ASSERT_NE(strm.state, nullptr);
    strm.avail_in = static_cast<uInt>(data.size() - data.size() / 2);
    ASSERT_EQ(z_deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    Bytes back(data.size());
    uLongf backSize = back.size();
    EXPECT_EQ(z_uncompress(back.data(), &backSize, out.data(), out.size()), Z_OK);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(z_deflateEnd(&strm), Z_OK);
}

}  // namespace
