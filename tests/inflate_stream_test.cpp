// The decompression stream: one record decoding QUOR frames and zlib, gzip and raw deflate data
// through zlib's inflate calls, with input and output arriving in windows of any size.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/ended_stream.h"
#include "support/corpus.h"
#include "support/sample_streams.h"
#include "support/system_zlib.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::corpusFile;

constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));
constexpr std::size_t kWhole = ~std::size_t{0};

// Text followed by data that does not compress, so both kinds of block are decoded.
const Bytes& sampleContent() {
    static const Bytes content = [] {
        Bytes text = corpusFile("alice29.txt", 40000);
        const Bytes jpeg = corpusFile("fireworks.jpeg", 9000);
        text.insert(text.end(), jpeg.begin(), jpeg.end());
        return text;
    }();
    return content;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- test data, written with libquor and the system zlib directly ----------------------------

Bytes quorFrame(const Bytes& content, const Bytes& dictionary = {}, int level = 3) {
    QUOR_CStream* zcs = QUOR_createCStream();
    EXPECT_NE(zcs, nullptr);
    Bytes frame(QUOR_compressBound(content.size()) + 64);
    QUOR_outBuffer out{frame.data(), frame.size(), 0};
    QUOR_inBuffer in{content.data(), content.size(), 0};
    const QUOR_parameters params = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, dictionary.size());
    EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, dictionary.empty() ? nullptr : dictionary.data(),
                                                        dictionary.size(), params, QUOR_CONTENTSIZE_UNKNOWN)));
    while (in.pos < in.size) EXPECT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
    std::size_t left;
    while ((left = QUOR_endStream(zcs, &out)) != 0) EXPECT_FALSE(QUOR_isError(left));
    QUOR_freeCStream(zcs);
    frame.resize(out.pos);
    return frame;
}

// zlib's deflateInit2_ calls deflateReset by its plain name, which libklex exports in this
// program: with QUOR compression off that call goes back to zlib.
class QuorCompressionOff {
public:
    QuorCompressionOff() : saved_(KLEX_isUsingQUORcompression()) { KLEX_useQUORcompression(0); }
    ~QuorCompressionOff() { KLEX_useQUORcompression(saved_); }
    QuorCompressionOff(const QuorCompressionOff&) = delete;
    QuorCompressionOff& operator=(const QuorCompressionOff&) = delete;

private:
    int saved_;
};

// zlib data as zlib itself writes it: windowBits 9..15 zlib, -9..-15 raw, +16 gzip.
Bytes zlibData(const Bytes& content, int windowBits, int level = 6) {
    const QuorCompressionOff zlibsOwnDeflate;
    return testing_support::zlibCompressed(content, windowBits, level);
}

// ---- driving z_inflate ---------------------------------------------------------------------

// Presents `input` to z_inflate in windows (the sizes of `inWindows` in turn, the last one
// repeating) with `outWindow` bytes of output room per call, giving again whatever a call did not
// take. Every call must move next_in, next_out, total_in and total_out by exactly what it took
// and gave.
class PiecewiseInflater {
public:
    PiecewiseInflater(z_stream& strm, const Bytes& input) : strm_(strm), input_(input) {}

    int call(std::size_t inWindow, std::size_t outWindow, int flush = Z_NO_FLUSH) {
        const std::size_t inSize = std::min(inWindow, input_.size() - taken_);
        const std::size_t outSize = std::min<std::size_t>(outWindow, 1 << 20);
        room_.resize(std::max<std::size_t>(outSize, 1));
        strm_.next_in = const_cast<Bytef*>(input_.data()) + taken_;
        strm_.avail_in = static_cast<uInt>(inSize);
        strm_.next_out = room_.data();
        strm_.avail_out = static_cast<uInt>(outSize);
        const uLong totalInBefore = strm_.total_in, totalOutBefore = strm_.total_out;
        const int result = inflate(&strm_, flush);
        const std::size_t took = inSize - strm_.avail_in;
        const std::size_t gave = outSize - strm_.avail_out;
        EXPECT_EQ(strm_.next_in, input_.data() + taken_ + took);
        EXPECT_EQ(strm_.next_out, room_.data() + gave);
        // zlib itself does not count what a call took when it answers Z_NEED_DICT or Z_MEM_ERROR.
        const bool zlibLeavesTotals = !KLEX_isUsingQUORdecompression(&strm_) && (result == Z_NEED_DICT || result == Z_MEM_ERROR);
        if (!zlibLeavesTotals) {
            EXPECT_EQ(strm_.total_in - totalInBefore, took);
            EXPECT_EQ(strm_.total_out - totalOutBefore, gave);
        }
        taken_ += took;
        output_.insert(output_.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(gave));
        progressed_ = took + gave > 0;
        // zlib's contract, which loops written for zlib rely on to end: a call that could do
        // nothing answers Z_BUF_ERROR, never Z_OK, and one that progressed is not refused.
        if (result == Z_OK) {
            EXPECT_TRUE(progressed_) << "Z_OK without progress";
        }
        if (result == Z_BUF_ERROR && flush != Z_FINISH) {
            EXPECT_FALSE(progressed_) << "Z_BUF_ERROR after progress";
        }
        return result;
    }

    // Calls until the stream ends, fails or makes no progress in a few calls in a row (all the
    // input given and output still owed shows as such a stall, Z_BUF_ERROR).
    int run(std::vector<std::size_t> inWindows, std::size_t outWindow, int flush = Z_NO_FLUSH) {
        int result = Z_OK;
        for (std::size_t i = 0, idle = 0; idle < 4; ++i) {
            result = call(inWindows[std::min(i, inWindows.size() - 1)], outWindow, flush);
            if (result != Z_OK && result != Z_BUF_ERROR) return result;
            idle = progressed_ ? 0 : idle + 1;
        }
        return result;
    }

    const Bytes& output() const { return output_; }
    std::size_t taken() const { return taken_; }
    std::size_t left() const { return input_.size() - taken_; }

private:
    z_stream& strm_;
    const Bytes& input_;
    Bytes room_;
    Bytes output_;
    std::size_t taken_ = 0;
    bool progressed_ = false;
};

// How a test opens its stream: inflateInit, or inflateInit2 with window bits.
struct Init {
    bool withWindowBits;
    int windowBits;
};
constexpr Init kInflateInit{false, 0};
constexpr Init windowBits(int bits) { return Init{true, bits}; }

int openStream(z_stream& strm, Init init) {
    return init.withWindowBits ? inflateInit2(&strm, init.windowBits) : inflateInit(&strm);
}

// Counts the blocks it hands out and can be told to refuse the n-th request.
struct CountingAllocator {
    int requests = 0;
    int live = 0;
    int failAt = 0;  // 0: never

    static voidpf alloc(voidpf opaque, uInt items, uInt size) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        if (++self->requests == self->failAt) return nullptr;
        ++self->live;
        return std::calloc(items, size);
    }
    static void release(voidpf opaque, voidpf address) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        --self->live;
        std::free(address);
    }
    void attach(z_stream& strm) {
        strm.zalloc = alloc;
        strm.zfree = release;
        strm.opaque = this;
    }
};

// ---- every kind of data through windows of every size -----------------------------------------

struct Format {
    const char* name;
    bool quor;
    int encoderWindowBits;  // for zlib's deflate
    int level;
    Init init;
};

// Window bits 8 take data of a 256-byte window, which zlib's deflate does not write (it raises 8
// to 9); stored blocks (level 0) refer to no earlier data and fit any window.
const Format kFormats[] = {
    {"quor_inflateInit", true, 0, 3, kInflateInit},
    {"quor_wbits31", true, 0, 3, windowBits(31)},
    {"zlib_inflateInit", false, 15, 6, kInflateInit},
    {"zlib_window_1k_inflateInit", false, 10, 6, kInflateInit},  // begins 0x28, as the magic does
    {"zlib_wbits0", false, 15, 6, windowBits(0)},
    {"zlib_wbits9", false, 9, 6, windowBits(9)},
    {"zlib_wbits15", false, 15, 6, windowBits(15)},
    {"zlib_wbits47", false, 15, 6, windowBits(47)},
    {"gzip_wbits31", false, 31, 6, windowBits(31)},
    {"gzip_wbits47", false, 31, 6, windowBits(47)},
    {"gzip_stored_wbits24", false, 25, 0, windowBits(24)},
    {"raw_wbits_minus15", false, -15, 6, windowBits(-15)},
    {"raw_wbits_minus9", false, -9, 6, windowBits(-9)},
    {"raw_stored_wbits_minus8", false, -9, 0, windowBits(-8)},
};

void PrintTo(const Format& format, std::ostream* os) { *os << format.name; }

struct Windows {
    std::size_t in, out;
};

const Windows kWindows[] = {
    {1, 1}, {1, kWhole}, {kWhole, 1}, {5, 3}, {6, 7}, {4, 100}, {65536, 65536}, {kWhole, 4096}, {kWhole, kWhole},
};

void PrintTo(const Windows& windows, std::ostream* os) { *os << windows.in << " in, " << windows.out << " out"; }

Bytes encode(const Format& format, const Bytes& content) {
    return format.quor ? quorFrame(content, {}, format.level) : zlibData(content, format.encoderWindowBits, format.level);
}

class InflateRoundTrip : public testing::TestWithParam<std::tuple<Format, Windows>> {};

// Output windows smaller than the content also show that output is never stranded: once all the
// input is given, further calls with output room must deliver the rest.
TEST_P(InflateRoundTrip, DecodesEveryByteAndCountsExactly) {
    const auto& [format, windows] = GetParam();
    const Bytes& content = sampleContent();
    const Bytes input = encode(format, content);
    z_stream strm{};
    ASSERT_EQ(openStream(strm, format.init), Z_OK);
    PiecewiseInflater inflater(strm, input);
    EXPECT_EQ(inflater.run({windows.in}, windows.out), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content) << inflater.output().size() << " of " << content.size() << " bytes";
    EXPECT_EQ(inflater.left(), 0u);
    EXPECT_EQ(strm.total_in, input.size());
    EXPECT_EQ(strm.total_out, content.size());
    EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), format.quor ? 1 : 0);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

std::string windowsName(std::size_t size) { return size == kWhole ? "whole" : std::to_string(size); }

std::string roundTripName(const testing::TestParamInfo<InflateRoundTrip::ParamType>& info) {
    const Format& format = std::get<0>(info.param);
    const Windows& windows = std::get<1>(info.param);
    return std::string(format.name) + "_in" + windowsName(windows.in) + "_out" + windowsName(windows.out);
}

INSTANTIATE_TEST_SUITE_P(FormatsAndWindows, InflateRoundTrip,
                         testing::Combine(testing::ValuesIn(kFormats), testing::ValuesIn(kWindows)), roundTripName);

// Streams whose first bytes agree with the magic for a while, or that are shorter than it.
struct Lookalike {
    const char* name;
    Bytes stream;
    Bytes content;
};

std::vector<Lookalike> lookalikes() {
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    // A raw stored block of 0x2FB5 bytes begins 28 B5 2F 4A: three bytes of the magic.
    Bytes long_content(0x2FB5);
    for (std::size_t i = 0; i < long_content.size(); ++i) long_content[i] = static_cast<unsigned char>(i * 7);
    Bytes threeMagicBytes{0x28, 0xB5, 0x2F, 0x4A, 0xD0};
    threeMagicBytes = concat(concat(threeMagicBytes, long_content), {0x03, 0x00});
    return {
        {"raw_stored_block_28_05", concat(concat({0x28, 0x05, 0x00, 0xFA, 0xFF}, hello), {0x03, 0x00}), hello},
        {"raw_stored_block_28_B5_2F", threeMagicBytes, long_content},
        {"raw_empty_stream_of_two_bytes", {0x03, 0x00}, {}},
    };
}

// Regression: the kind test waited for four bytes, so zlib was shown the first four raw deflate
// bytes without output room (it may decode a literal from two and leave the rest), and a raw
// stream shorter than four bytes never ended.
TEST(InflateKindTest, RegressionRawStreamsLikeTheMagicOrShorterDecodeInAnyPieces) {
    for (const Lookalike& data : lookalikes()) {
        for (std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kWhole}) {
            SCOPED_TRACE(std::string(data.name) + " in windows of " + windowsName(window));
            z_stream strm{};
            ASSERT_EQ(inflateInit2(&strm, -15), Z_OK);
            PiecewiseInflater inflater(strm, data.stream);
            EXPECT_EQ(inflater.run({window}, window), Z_STREAM_END);
            EXPECT_TRUE(inflater.output() == data.content);
            EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), 0);
            EXPECT_EQ(inflateEnd(&strm), Z_OK);
        }
    }
}

TEST(InflateKindTest, QuorFrameOneBytePerCallIsGatheredThenDecoded) {
    const Bytes content = corpusFile("html", 5000);
    const Bytes frame = quorFrame(content);
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, frame);
    for (uLong call = 1; call <= 5; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(inflater.call(1, 100), Z_OK);
        EXPECT_EQ(strm.total_in, call);
        EXPECT_TRUE(inflater.output().empty());
        EXPECT_EQ(KLEX_isUsingQUORdecompression(&strm), call >= 4 ? 1 : 0);
    }
    EXPECT_EQ(inflater.run({1}, 100), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

TEST(InflateKindTest, ZlibDataIsHandedOverAtItsFirstByte) {
    const Bytes stream = zlibData(sampleContent(), 15);
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    EXPECT_EQ(strm.reserved, uLong{KLEX_UNKNOWN_STREAM});
    PiecewiseInflater inflater(strm, stream);
    EXPECT_EQ(inflater.call(1, 1), Z_OK);
    EXPECT_EQ(strm.reserved, uLong{KLEX_ZLIB_STREAM});
    EXPECT_EQ(inflater.run({1}, 1), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == sampleContent());
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// A QUOR frame whose first four or five bytes come in one call: all are taken, the next call
// completes the six from its own input and decodes the rest.
TEST(InflateKindTest, FirstCallWithFourOrFiveFrameBytesTakesThemAll) {
    const Bytes content = corpusFile("html", 3000);
    const Bytes frame = quorFrame(content);
    for (std::size_t first : {std::size_t{4}, std::size_t{5}}) {
        SCOPED_TRACE(first);
        z_stream strm{};
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        PiecewiseInflater inflater(strm, frame);
        EXPECT_EQ(inflater.call(first, 100), Z_OK);
        EXPECT_EQ(inflater.taken(), first);
        EXPECT_EQ(inflater.run({kWhole}, kWhole), Z_STREAM_END);
        EXPECT_TRUE(inflater.output() == content);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// ---- the end of a stream and what follows it -----------------------------------------------

TEST(InflateStreamEnd, BytesAfterTheEndStayInTheInput) {
    const Bytes content = corpusFile("asyoulik.txt", 20000);
    const Bytes trailer{'n', 'e', 'x', 't', ' ', 'm', 'e', 'm', 'b', 'e', 'r'};
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        const Bytes input = concat(encode(format, content), trailer);
        z_stream strm{};
        ASSERT_EQ(openStream(strm, format.init), Z_OK);
        PiecewiseInflater inflater(strm, input);
        EXPECT_EQ(inflater.call(kWhole, kWhole), Z_STREAM_END);
        EXPECT_EQ(strm.avail_in, trailer.size());
        EXPECT_EQ(std::memcmp(strm.next_in, trailer.data(), trailer.size()), 0);
        EXPECT_TRUE(inflater.output() == content);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

TEST(InflateStreamEnd, FramesBackToBackDecodeAfterAReset) {
    const Bytes first = corpusFile("alice29.txt", 30000), second = corpusFile("urls.10K", 20000);
    const Bytes frames = concat(quorFrame(first), quorFrame(second));
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, frames);
    EXPECT_EQ(inflater.run({kWhole}, 1000), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == first);
    EXPECT_EQ(inflater.left(), frames.size() - quorFrame(first).size());
    // Until a reset the ended frame answers Z_STREAM_END and takes nothing.
    EXPECT_EQ(inflater.call(kWhole, kWhole), Z_STREAM_END);
    EXPECT_EQ(inflater.taken(), quorFrame(first).size());
    ASSERT_EQ(inflateReset(&strm), Z_OK);
    EXPECT_EQ(strm.total_in, 0u);
    EXPECT_EQ(strm.total_out, 0u);
    EXPECT_EQ(inflater.run({kWhole}, 1000), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == concat(first, second));
    EXPECT_EQ(inflater.left(), 0u);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

struct ResetCase {
    const char* name;
    int (*reset)(z_streamp);
};

int resetTo31(z_streamp strm) { return inflateReset2(strm, 31); }

const ResetCase kResets[] = {
    {"inflateReset", [](z_streamp strm) { return inflateReset(strm); }},
    {"inflateReset2_31", resetTo31},
    {"KLEX_inflateReset_keepDict", [](z_streamp strm) { return KLEX_inflateReset_keepDict(strm); }},
};

// A record whose last stream was a QUOR frame tests the kind of the next one afresh.
TEST(InflateStreamEnd, ResetRecordDecodesZlibOrGzipAfterAQuorFrame) {
    const Bytes content = corpusFile("geo.protodata", 30000);
    for (const ResetCase& reset : kResets) {
        SCOPED_TRACE(reset.name);
        z_stream strm{};
        ASSERT_EQ(inflateInit2(&strm, 31), Z_OK);
        const Bytes frame = quorFrame(content);
        PiecewiseInflater first(strm, frame);
        ASSERT_EQ(first.run({kWhole}, kWhole), Z_STREAM_END);
        ASSERT_EQ(reset.reset(&strm), Z_OK);
        const Bytes gzip = zlibData(content, 31);
        PiecewiseInflater second(strm, gzip);
        EXPECT_EQ(second.run({3}, 5000), Z_STREAM_END);
        EXPECT_TRUE(second.output() == content);
        EXPECT_EQ(strm.reserved, uLong{KLEX_ZLIB_STREAM});
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// A reset brings a stream that zlib decoded back to looking at its next input: a QUOR frame after
// a gzip member on one z_stream decodes (ImageMagick on optipng's PNGs, Node's gunzipSync, Perl's
// AnyInflate read such sequences).
TEST(InflateStreamEnd, RegressionResetAfterZlibDataReadsAQuorFrame) {
    const Bytes content = corpusFile("kppkn.gtb", 20000);
    for (const ResetCase& reset : kResets) {
        SCOPED_TRACE(reset.name);
        z_stream strm{};
        ASSERT_EQ(inflateInit2(&strm, 31), Z_OK);
        const Bytes gzip = zlibData(content, 31);
        PiecewiseInflater first(strm, gzip);
        ASSERT_EQ(first.run({kWhole}, kWhole), Z_STREAM_END);
        ASSERT_EQ(reset.reset(&strm), Z_OK);
        const Bytes frame = quorFrame(content);
        PiecewiseInflater second(strm, frame);
        EXPECT_EQ(second.run({3}, 5000), Z_STREAM_END);
        EXPECT_TRUE(second.output() == content);
        EXPECT_EQ(strm.reserved, uLong{KLEX_QUOR_STREAM});
        ASSERT_EQ(reset.reset(&strm), Z_OK);
        PiecewiseInflater third(strm, gzip);
        EXPECT_EQ(third.run({kWhole}, 700), Z_STREAM_END) << "and zlib data again after that";
        EXPECT_TRUE(third.output() == content);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// A frame cut at a flush point: everything before the flush, then the rest of the frame.
struct FlushedFrame {
    Bytes beforeFlush, rest;
};

FlushedFrame quorFrameFlushedAfter(const Bytes& first, const Bytes& second) {
    QUOR_CStream* zcs = QUOR_createCStream();
    const QUOR_parameters params = QUOR_getParams(3, QUOR_CONTENTSIZE_UNKNOWN, 0);
    EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, params, QUOR_CONTENTSIZE_UNKNOWN)));
    Bytes frame(QUOR_compressBound(first.size() + second.size()) + 64);
    QUOR_outBuffer out{frame.data(), frame.size(), 0};
    QUOR_inBuffer in{first.data(), first.size(), 0};
    while (in.pos < in.size) EXPECT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
    std::size_t left;
    while ((left = QUOR_flushStream(zcs, &out)) != 0) EXPECT_FALSE(QUOR_isError(left));
    const std::size_t flushedSize = out.pos;
    in = QUOR_inBuffer{second.data(), second.size(), 0};
    while (in.pos < in.size) EXPECT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
    while ((left = QUOR_endStream(zcs, &out)) != 0) EXPECT_FALSE(QUOR_isError(left));
    QUOR_freeCStream(zcs);
    return {Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(flushedSize)),
            Bytes(frame.begin() + static_cast<std::ptrdiff_t>(flushedSize), frame.begin() + static_cast<std::ptrdiff_t>(out.pos))};
}

// A call without input returns at once, so output held by the decoder would wait for more input;
// at a flush point the caller has given all that the sender wrote so far, and must still get
// everything before it (the decoder leaves input untaken while it holds output).
TEST(InflateStreamEnd, OutputBeforeAFlushPointComesWithoutMoreInput) {
    const Bytes first = corpusFile("lcet10.txt", 60000), second = corpusFile("plrabn12.txt", 20000);
    const FlushedFrame frame = quorFrameFlushedAfter(first, second);
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater flushed(strm, frame.beforeFlush);
    EXPECT_EQ(flushed.run({kWhole}, 1000), Z_BUF_ERROR);  // ends with calls that bring no input
    EXPECT_EQ(flushed.left(), 0u);
    EXPECT_TRUE(flushed.output() == first) << flushed.output().size() << " of " << first.size() << " bytes";
    PiecewiseInflater rest(strm, frame.rest);
    EXPECT_EQ(rest.run({kWhole}, 1000), Z_STREAM_END);
    EXPECT_TRUE(rest.output() == second);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

TEST(InflateStreamEnd, NoInputChangesNothing) {
    const Bytes frame = quorFrame(corpusFile("html", 2000));
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, frame);
    auto expectIdle = [&](const char* when, int expected) {
        SCOPED_TRACE(when);
        const z_stream before = strm;
        EXPECT_EQ(inflater.call(0, 100), expected);
        EXPECT_EQ(strm.total_in, before.total_in);
        EXPECT_EQ(strm.total_out, before.total_out);
        EXPECT_EQ(strm.state, before.state);
        EXPECT_EQ(strm.reserved, before.reserved);
    };
    expectIdle("fresh stream", Z_BUF_ERROR);
    ASSERT_EQ(inflater.run({kWhole}, kWhole), Z_STREAM_END);
    expectIdle("after the end", Z_STREAM_END);
    strm.avail_in = 0;
    ASSERT_EQ(inflateSync(&strm), Z_BUF_ERROR);  // no input: nothing happens
    ASSERT_EQ(inflateReset(&strm), Z_OK);
    strm.next_in = const_cast<Bytef*>(frame.data());
    strm.avail_in = static_cast<uInt>(frame.size());
    ASSERT_EQ(inflateSync(&strm), Z_OK);  // a search at a frame start finds it there
    EXPECT_EQ(strm.total_in, 0u);
    PiecewiseInflater again(strm, frame);
    EXPECT_EQ(again.run({kWhole}, kWhole), Z_STREAM_END);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// ---- the sync request ----------------------------------------------------------------------

// While fewer than four bytes have come, the request gathers them like any other call (and
// has found nothing yet); once they are the magic, the stream is at a frame start, which the
// next call decodes.
TEST(InflateSync, AtTheStartOfAQuorFrame) {
    const Bytes content = corpusFile("html", 2000);
    const Bytes frame = quorFrame(content);
    for (const bool throughInflate : {false, true}) {
        SCOPED_TRACE(throughInflate ? "z_inflate with flush 8" : "z_inflateSync");
        auto sync = [&](z_stream& strm) { return throughInflate ? inflate(&strm, 8) : inflateSync(&strm); };
        z_stream strm{};
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        strm.next_in = const_cast<Bytef*>(frame.data());
        strm.avail_in = 2;
        EXPECT_EQ(sync(strm), Z_DATA_ERROR);
        EXPECT_EQ(strm.total_in, 2u);
        strm.avail_in = static_cast<uInt>(frame.size() - 2);
        EXPECT_EQ(sync(strm), Z_OK);
        EXPECT_EQ(strm.reserved, uLong{KLEX_QUOR_STREAM});
        Bytes out(content.size() + 1);
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_END);
        EXPECT_EQ(strm.total_out, content.size());
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// On zlib data the request is zlib's inflateSync, answered as zlib answers it.
TEST(InflateSync, OnZlibDataIsZlibsOwn) {
    Bytes damaged = zlibData(sampleContent(), 15);
    for (std::size_t i = 2; i < 40; ++i) damaged[i] = 0xAA;  // zlib has to search for a sync point
    z_stream expected{};
    // Not zlib's inflateInit_: it calls inflateInit2_ by its plain name, which is libklex's here.
    ASSERT_EQ(SYSTEM_ZLIB(inflateInit2_)(&expected, 15, ZLIB_VERSION, kStreamSize), Z_OK);
    expected.next_in = damaged.data();
    expected.avail_in = static_cast<uInt>(damaged.size());
    const int zlibResult = SYSTEM_ZLIB(inflateSync)(&expected);

    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    strm.next_in = damaged.data();
    strm.avail_in = static_cast<uInt>(damaged.size());
    EXPECT_EQ(inflateSync(&strm), zlibResult);
    EXPECT_EQ(strm.avail_in, expected.avail_in);
    EXPECT_EQ(strm.reserved, uLong{KLEX_ZLIB_STREAM});
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    SYSTEM_ZLIB(inflateEnd)(&expected);
}

// ---- dictionaries and failed decoding steps --------------------------------------------------

struct DictionaryFeed {
    const char* name;
    std::vector<std::size_t> inWindows;  // the last one repeats
};

const DictionaryFeed kDictionaryFeeds[] = {
    {"whole_frame_in_one_call", {kWhole}},
    {"one_byte_per_call", {1}},
    {"three_and_three", {3, 3, kWhole}},
    {"four_then_rest", {4, kWhole}},
    {"five_then_rest", {5, kWhole}},
    {"exactly_six_then_rest", {6, kWhole}},  // taken in place, yet fed again after the dictionary
};

void PrintTo(const DictionaryFeed& feed, std::ostream* os) { *os << feed.name; }

class InflateDictionary : public testing::TestWithParam<DictionaryFeed> {
protected:
    const Bytes dictionary = corpusFile("alice29.txt", 8000);
    const Bytes content = concat(corpusFile("alice29.txt", 6000), corpusFile("asyoulik.txt", 3000));
    const Bytes frame = quorFrame(content, dictionary);
};

TEST_P(InflateDictionary, NeedDictThenSetDictionaryDecodes) {
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, frame);
    ASSERT_EQ(inflater.run(GetParam().inWindows, 4096), Z_NEED_DICT);
    EXPECT_NE(strm.state, nullptr);
    ASSERT_EQ(inflateSetDictionary(&strm, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
    EXPECT_EQ(inflater.run(GetParam().inWindows, 4096), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content);
    EXPECT_EQ(strm.total_in, frame.size());
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// Regression: a wrong dictionary was loaded and the frame then failed, ending the stream. As
// zlib refuses a dictionary whose id is not its stream's, the wrong one is refused with
// Z_DATA_ERROR as soon as the frame's header shows its id; the stream goes on and decodes with
// the right one.
TEST_P(InflateDictionary, RegressionWrongDictionaryIsRefusedAndTheFrameStillWaits) {
    const Bytes wrong = corpusFile("urls.10K", 8000);
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, frame);
    ASSERT_EQ(inflater.run(GetParam().inWindows, 4096), Z_NEED_DICT);
    const int loaded = inflateSetDictionary(&strm, wrong.data(), static_cast<uInt>(wrong.size()));
    if (std::string(GetParam().name) == "whole_frame_in_one_call") {
        EXPECT_EQ(loaded, Z_DATA_ERROR);
    }
    if (loaded == Z_OK) {
        // The header was not all in sight: the wrong dictionary shows once it is read, and the
        // frame asks again while it can begin again, else the stream ends.
        const int next = inflater.run(GetParam().inWindows, 4096);
        if (next == Z_DATA_ERROR) {
            EXPECT_TRUE(testing_support::holdsNoContext(strm));
            EXPECT_EQ(inflateEnd(&strm), Z_OK);
            return;
        }
        EXPECT_EQ(next, Z_NEED_DICT);
    } else {
        EXPECT_EQ(loaded, Z_DATA_ERROR);
    }
    EXPECT_FALSE(testing_support::holdsNoContext(strm));
    ASSERT_EQ(inflateSetDictionary(&strm, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
    EXPECT_EQ(inflater.run(GetParam().inWindows, 4096), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

INSTANTIATE_TEST_SUITE_P(FirstBytes, InflateDictionary, testing::ValuesIn(kDictionaryFeeds),
                         [](const testing::TestParamInfo<DictionaryFeed>& info) { return info.param.name; });

// Regression: the first failed step answered Z_NEED_DICT whatever the cause, so damaged data
// read as "Error 2". Damage is Z_DATA_ERROR with libquor's description in msg, and ends the
// stream; only a frame that asks for a dictionary answers Z_NEED_DICT, and keeps asking.
TEST(InflateFailure, RegressionEachFailureAnswersZlibsCodeForItsCause) {
    const Bytes content = corpusFile("html", 4000);
    Bytes corrupt = quorFrame(content);
    for (std::size_t i = 12; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
    Bytes badChecksum = quorFrame(content);
    badChecksum.back() ^= 1;
    Bytes badHeader = quorFrame(content);
    badHeader[4] ^= 0xFF;
    const struct {
        const char* name;
        Bytes frame;
        int first;
    } cases[] = {{"frame needing a dictionary", quorFrame(content, corpusFile("urls.10K", 4000)), Z_NEED_DICT},
                 {"corrupt blocks", corrupt, Z_DATA_ERROR},
                 {"bad content checksum", badChecksum, Z_DATA_ERROR},
                 {"bad frame header", badHeader, Z_DATA_ERROR}};
    for (const auto& data : cases) {
        SCOPED_TRACE(data.name);
        z_stream strm{};
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        PiecewiseInflater inflater(strm, data.frame);
        EXPECT_EQ(inflater.run({kWhole}, kWhole), data.first);
        ASSERT_NE(strm.msg, nullptr);
        EXPECT_GT(std::strlen(strm.msg), 0u);
        EXPECT_EQ(strm.reserved, uLong{KLEX_QUOR_STREAM});
        if (data.first == Z_NEED_DICT) {
            EXPECT_EQ(inflater.run({kWhole}, kWhole), Z_NEED_DICT) << "still waiting for it";
            EXPECT_NE(strm.state, nullptr);
        } else {
            EXPECT_TRUE(testing_support::holdsNoContext(strm));
            EXPECT_EQ(inflater.run({kWhole}, kWhole), Z_STREAM_ERROR);
        }
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// zlib's one-shot loops call inflate until it stops answering Z_OK: a truncated frame, the magic
// alone, or no room must end them with Z_BUF_ERROR, and more input or room carries on.
TEST(InflateFailure, TruncatedFrameOrNoRoomAnswersBufErrorAndCarriesOn) {
    const Bytes content = corpusFile("html", 20000);
    const Bytes frame = quorFrame(content);
    for (std::size_t cut : {std::size_t{4}, std::size_t{6}, frame.size() / 2, frame.size() - 1}) {
        SCOPED_TRACE(cut);
        z_stream strm{};
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
        PiecewiseInflater first(strm, head);
        EXPECT_EQ(first.run({kWhole}, kWhole, Z_FINISH), Z_BUF_ERROR);
        EXPECT_EQ(first.left(), 0u);
        Bytes room(content.size());
        strm.next_out = room.data();
        strm.avail_out = 0;
        EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_BUF_ERROR) << "no room and no input";
        const Bytes tail(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end());
        PiecewiseInflater rest(strm, tail);
        EXPECT_EQ(rest.run({kWhole}, kWhole), Z_STREAM_END);
        Bytes all = first.output();
        all.insert(all.end(), rest.output().begin(), rest.output().end());
        EXPECT_TRUE(all == content);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

// Regression: a dictionary given right after initialisation was refused, so raw deflate written
// with a preset dictionary could not be read (Python's decompressobj(wbits=-15, zdict=...)). It
// now waits for whatever the stream holds: raw deflate decodes as zlib alone decodes it, a QUOR
// frame uses it as its dictionary, and one that needs none decodes all the same.
TEST(InflateDictionaryUse, RegressionDictionaryBeforeTheFirstInputServesEveryKind) {
    const Bytes dictionary = corpusFile("lcet10.txt", 6000);
    const Bytes content = corpusFile("lcet10.txt", 9000);
    Bytes raw(compressBound(content.size()) + 64);
    {
        z_stream zs{};
        ASSERT_EQ(SYSTEM_ZLIB(deflateInit2_)(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof zs), Z_OK);
        ASSERT_EQ(SYSTEM_ZLIB(deflateSetDictionary)(&zs, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
        zs.next_in = const_cast<Bytef*>(content.data());
        zs.avail_in = static_cast<uInt>(content.size());
        zs.next_out = raw.data();
        zs.avail_out = static_cast<uInt>(raw.size());
        ASSERT_EQ(SYSTEM_ZLIB(deflate)(&zs, Z_FINISH), Z_STREAM_END);
        raw.resize(zs.total_out);
        SYSTEM_ZLIB(deflateEnd)(&zs);
    }
    const struct {
        const char* name;
        Bytes stream;
        int windowBits;
    } cases[] = {{"raw deflate", raw, -15},
                 {"quor frame with that dictionary", quorFrame(content, dictionary), 15},
                 {"quor frame without one", quorFrame(content), 15}};
    for (const auto& data : cases) {
        for (std::size_t window : {kWhole, std::size_t{1}}) {
            SCOPED_TRACE(std::string(data.name) + (window == 1 ? ", byte by byte" : ""));
            z_stream strm{};
            ASSERT_EQ(inflateInit2(&strm, data.windowBits), Z_OK);
            ASSERT_EQ(inflateSetDictionary(&strm, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
            PiecewiseInflater inflater(strm, data.stream);
            EXPECT_EQ(inflater.run({window}, kWhole), Z_STREAM_END);
            EXPECT_TRUE(inflater.output() == content);
            EXPECT_EQ(inflateEnd(&strm), Z_OK);
        }
    }
}

// KLEX_inflateReset_keepDict keeps the loaded dictionary for the next frame; z_inflateReset drops
// it; a dictionary given after a reset serves the next frame.
TEST(InflateDictionaryUse, ResetsKeepOrDropTheDictionary) {
    const Bytes dictionary = corpusFile("lcet10.txt", 6000);
    const Bytes content = corpusFile("lcet10.txt", 9000);
    const Bytes frame = quorFrame(content, dictionary);
    const uInt dictSize = static_cast<uInt>(dictionary.size());
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater first(strm, frame);
    ASSERT_EQ(first.run({kWhole}, kWhole), Z_NEED_DICT);
    ASSERT_EQ(inflateSetDictionary(&strm, dictionary.data(), dictSize), Z_OK);
    ASSERT_EQ(first.run({kWhole}, kWhole), Z_STREAM_END);

    ASSERT_EQ(KLEX_inflateReset_keepDict(&strm), Z_OK);
    PiecewiseInflater kept(strm, frame);
    EXPECT_EQ(kept.run({kWhole}, 500), Z_STREAM_END);
    EXPECT_TRUE(kept.output() == content);

    ASSERT_EQ(inflateReset(&strm), Z_OK);
    PiecewiseInflater dropped(strm, frame);
    EXPECT_EQ(dropped.run({kWhole}, kWhole), Z_NEED_DICT);

    ASSERT_EQ(inflateReset(&strm), Z_OK);
    ASSERT_EQ(inflateSetDictionary(&strm, dictionary.data(), dictSize), Z_OK);
    PiecewiseInflater given(strm, frame);
    EXPECT_EQ(given.run({2}, 700), Z_STREAM_END);
    EXPECT_TRUE(given.output() == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// ---- initialisation ------------------------------------------------------------------------

// Regression: initialisation left a stale message in msg; callers format msg after an error.
TEST(InflateInit, RegressionClearsAStaleMessage) {
    for (const Init init : {kInflateInit, windowBits(31)}) {
        z_stream strm{};
        strm.msg = const_cast<char*>("stale");
        ASSERT_EQ(openStream(strm, init), Z_OK);
        EXPECT_EQ(strm.msg, nullptr);
        EXPECT_EQ(strm.adler, 0u);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
}

TEST(InflateInit, NullStreamOrVersionIsAnsweredAsZlibAnswersIt) {
    {
        // Forced zlib decoding hands zlib a version of its own, but a null one is still refused.
        KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
        z_stream forced{};
        EXPECT_EQ(inflateInit_(&forced, nullptr, kStreamSize), Z_VERSION_ERROR);
        KLEX_setDecompressionType(KLEX_AUTO);
    }
    z_stream strm{};
    EXPECT_EQ(inflateInit_(nullptr, ZLIB_VERSION, kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(inflateInit2_(nullptr, 15, ZLIB_VERSION, kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(inflateInit_(&strm, nullptr, kStreamSize), Z_VERSION_ERROR);
    EXPECT_EQ(inflateInit2_(&strm, 15, nullptr, kStreamSize), Z_VERSION_ERROR);
    EXPECT_EQ(inflate(nullptr, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(inflateEnd(nullptr), Z_STREAM_ERROR);
    EXPECT_EQ(inflateReset(nullptr), Z_STREAM_ERROR);
    EXPECT_EQ(inflateReset2(nullptr, 15), Z_STREAM_ERROR);
    EXPECT_EQ(KLEX_inflateReset_keepDict(nullptr), Z_STREAM_ERROR);
    EXPECT_EQ(inflateSetDictionary(nullptr, nullptr, 0), Z_STREAM_ERROR);
    EXPECT_EQ(inflateSync(nullptr), Z_STREAM_ERROR);
}

// A window with a size but no address is refused before anything is read, and the stream
// goes on, as zlib answers it.
TEST(InflateWindows, RegressionNullInputWindowIsRefusedNotRead) {
    const Bytes content = corpusFile("html", 3000);
    const Bytes frame = quorFrame(content);
    z_stream strm{};
    ASSERT_EQ(inflateInit_(&strm, ZLIB_VERSION, kStreamSize), Z_OK);
    Bytes out(content.size() + 16);
    strm.next_in = nullptr;
    strm.avail_in = 10;
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    strm.next_in = const_cast<Bytef*>(frame.data());
    strm.avail_in = static_cast<uInt>(frame.size());
    strm.next_out = nullptr;
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(strm.avail_in, frame.size()) << "nothing taken";
    strm.next_out = out.data();
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_END);
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<long>(strm.total_out)) == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// What zlib refuses at initialisation is refused there, whatever the stream would turn out to
// hold: a version or record size that is not the interface's, and a window zlib cannot have.
TEST(InflateInit, ArgumentsZlibRefusesAreRefusedAtInitialisation) {
    const struct {
        const char* version;
        int streamSize;
    } versions[] = {{"0.9.0", kStreamSize}, {ZLIB_VERSION, kStreamSize - 8}};
    for (const auto& refused : versions) {
        SCOPED_TRACE(refused.version);
        z_stream strm{};
        EXPECT_EQ(inflateInit_(&strm, refused.version, refused.streamSize), Z_VERSION_ERROR);
        EXPECT_EQ(inflateInit2_(&strm, 15, refused.version, refused.streamSize), Z_VERSION_ERROR);
        EXPECT_EQ(strm.state, nullptr);
    }
    for (int windowBits : {0, 8, 15, -8, -15, 16, 24, 31, 32, 40, 47, 1, 7, 17, 23, 33, 48, -7, -16, 64}) {
        SCOPED_TRACE(windowBits);
        z_stream zlibs{};
        const int expected = SYSTEM_ZLIB(inflateInit2_)(&zlibs, windowBits, ZLIB_VERSION, kStreamSize);
        if (expected == Z_OK) SYSTEM_ZLIB(inflateEnd)(&zlibs);
        z_stream strm{};
        EXPECT_EQ(inflateInit2(&strm, windowBits), expected);
        if (expected == Z_OK) {
            EXPECT_EQ(inflateReset2(&strm, 99), Z_STREAM_ERROR) << "and by inflateReset2";
            EXPECT_EQ(inflateReset2(&strm, windowBits), Z_OK);
            EXPECT_EQ(inflateEnd(&strm), Z_OK);
        }
    }
}

// A hand-over whose replay zlib refuses gives zlib's answer, as zlib alone would give it: the
// caller's cursors stay, zlib keeps its state (and its answer) until inflateEnd releases it.
TEST(InflateInit, FailedReplayGivesZlibsAnswerAndLeavesTheCursors) {
    const Bytes notZlib{0x28, 0xB5, 0x00, 0x01, 0x02, 0x03};  // zlib's header check fails
    CountingAllocator allocator;
    z_stream strm{};
    allocator.attach(strm);
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, notZlib);
    ASSERT_EQ(inflater.call(1, 10), Z_OK);
    ASSERT_EQ(inflater.call(1, 10), Z_OK);
    unsigned char room[10];
    strm.next_in = const_cast<Bytef*>(notZlib.data()) + 2;
    strm.avail_in = 4;
    strm.next_out = room;
    strm.avail_out = sizeof room;
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_DATA_ERROR);
    EXPECT_EQ(strm.next_in, notZlib.data() + 2);
    EXPECT_EQ(strm.avail_in, 4u);
    EXPECT_EQ(strm.next_out, room);
    EXPECT_EQ(strm.avail_out, sizeof room);
    EXPECT_EQ(strm.total_in, 2u);
    EXPECT_NE(strm.msg, nullptr);  // zlib's own text
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_DATA_ERROR) << "zlib's stream stays in its error";
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(inflateEnd(&strm), Z_STREAM_ERROR);
}

// ---- the zlib-only switch ------------------------------------------------------------------

class InflateForcedZlib : public testing::Test {
protected:
    void SetUp() override { KLEX_setDecompressionType(KLEX_FORCE_ZLIB); }
    void TearDown() override { KLEX_setDecompressionType(KLEX_AUTO); }
    const Bytes content = corpusFile("paper-100k.pdf", 30000);
};

TEST_F(InflateForcedZlib, InflateInitGivesZlibTheLibrarysOwnInterface) {
    z_stream strm{};
    strm.reserved = 77;
    ASSERT_EQ(inflateInit_(&strm, "0.9.0", 64), Z_OK);
    EXPECT_EQ(strm.reserved, uLong{KLEX_ZLIB_STREAM});
    const Bytes zlib = zlibData(content, 15);
    PiecewiseInflater inflater(strm, zlib);
    EXPECT_EQ(inflater.run({1000}, 1000), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

TEST_F(InflateForcedZlib, InflateInit2PassesTheCallersArguments) {
    z_stream strm{};
    strm.reserved = 77;
    EXPECT_EQ(inflateInit2_(&strm, 31, "0.9.0", kStreamSize), Z_VERSION_ERROR);
    EXPECT_EQ(strm.reserved, 77u);
    ASSERT_EQ(inflateInit2(&strm, 31), Z_OK);
    EXPECT_EQ(strm.reserved, 77u);
    const Bytes frame = quorFrame(content);
    PiecewiseInflater inflater(strm, frame);
    EXPECT_EQ(inflater.run({kWhole}, kWhole), Z_DATA_ERROR);  // zlib's answer to a QUOR frame
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// A stream that zlib initialised keeps going to zlib when the switch is turned while it is open,
// whatever its marker holds: its state is never taken for a decompression context.
TEST_F(InflateForcedZlib, SwitchTurnedWhileAZlibStreamIsOpenLeavesItWithZlib) {
    z_stream strm{};
    strm.reserved = 5;
    CountingAllocator allocator;
    allocator.attach(strm);
    ASSERT_EQ(inflateInit2(&strm, 31), Z_OK);
    const Bytes gzip = zlibData(content, 31);
    PiecewiseInflater inflater(strm, gzip);
    ASSERT_EQ(inflater.call(1000, 4096), Z_OK);  // zlib is in the middle of the member
    KLEX_setDecompressionType(KLEX_AUTO);
    EXPECT_EQ(inflater.run({4096}, 4096), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content);
    EXPECT_EQ(inflateReset(&strm), Z_OK);
    EXPECT_EQ(inflateSync(&strm), Z_BUF_ERROR);  // zlib's answer without input
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(allocator.live, 0);
}

// ---- the caller's allocator ----------------------------------------------------------------

TEST(InflateAllocation, EverythingGoesThroughTheCallersAllocatorAndComesBack) {
    const Bytes content = corpusFile("html_x_4", 50000);
    const Bytes dictionary = corpusFile("html", 5000);
    const struct {
        const char* name;
        Bytes stream;
        Init init;
    } cases[] = {{"quor frame", quorFrame(content), kInflateInit},
                 {"quor frame with a dictionary", quorFrame(content, dictionary), kInflateInit},
                 {"gzip member", zlibData(content, 31), windowBits(31)}};
    for (const auto& data : cases) {
        SCOPED_TRACE(data.name);
        CountingAllocator allocator;
        z_stream strm{};
        allocator.attach(strm);
        ASSERT_EQ(openStream(strm, data.init), Z_OK);
        PiecewiseInflater inflater(strm, data.stream);
        int result = inflater.run({1}, 7);
        if (result == Z_NEED_DICT) {
            ASSERT_EQ(inflateSetDictionary(&strm, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
            result = inflater.run({1000}, 7);
        }
        EXPECT_EQ(result, Z_STREAM_END);
        EXPECT_TRUE(inflater.output() == content);
        EXPECT_GT(allocator.requests, 1);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
        EXPECT_EQ(allocator.live, 0);
    }
}

// Each allocation in turn is refused: the call that needed it fails with an error, and nothing is
// left allocated once the stream is ended.
TEST(InflateAllocation, ARefusedAllocationFailsCleanly) {
    const Bytes content = corpusFile("html", 20000);
    const struct {
        const char* name;
        Bytes stream;
    } cases[] = {{"quor frame", quorFrame(content)}, {"zlib data", zlibData(content, 15)}};
    for (const auto& data : cases) {
        for (int failAt = 1; failAt < 100; ++failAt) {
            SCOPED_TRACE(std::string(data.name) + ", allocation " + std::to_string(failAt) + " refused");
            CountingAllocator allocator;
            allocator.failAt = failAt;
            z_stream strm{};
            allocator.attach(strm);
            const int init = inflateInit(&strm);
            int result = init;
            if (init == Z_OK) {
                PiecewiseInflater inflater(strm, data.stream);
                result = inflater.run({2}, kWhole);
                if (result == Z_STREAM_END) {
                    EXPECT_TRUE(inflater.output() == content);
                }
                EXPECT_EQ(inflateEnd(&strm), Z_OK);
            } else {
                EXPECT_EQ(init, Z_MEM_ERROR);
                EXPECT_TRUE(testing_support::holdsNoContext(strm));
            }
            EXPECT_EQ(allocator.live, 0);
            if (result == Z_STREAM_END && allocator.requests < failAt) break;
            ASSERT_LT(failAt, 99) << "never succeeded";
            EXPECT_EQ(result, Z_MEM_ERROR);
        }
    }
}

// Regression: with zlib decoding forced while a QUOR stream was open, inflateEnd passed the
// context to zlib, which refused it, and it leaked.
TEST(InflateAllocation, RegressionEndReleasesTheContextWhateverTheDecompressionType) {
    const Bytes frame = quorFrame(corpusFile("html", 20000));
    CountingAllocator allocator;
    z_stream strm{};
    allocator.attach(strm);
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, frame);
    ASSERT_EQ(inflater.call(frame.size() / 2, 1000), Z_OK);
    KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    KLEX_setDecompressionType(KLEX_AUTO);
    EXPECT_EQ(allocator.live, 0);
}

TEST(InflateAllocation, RefusedFirstAllocationLeavesNoState) {
    CountingAllocator allocator;
    allocator.failAt = 1;
    z_stream strm{};
    allocator.attach(strm);
    strm.state = reinterpret_cast<decltype(strm.state)>(&allocator);
    strm.reserved = 9;
    EXPECT_EQ(inflateInit(&strm), Z_MEM_ERROR);
    EXPECT_TRUE(testing_support::holdsNoContext(strm));
    EXPECT_EQ(strm.reserved, 9u);
}

}  // namespace

namespace {

// What libpng does to the first two bytes of a zlib stream holding `dataSize` bytes of image
// data once deflate has written them: it shrinks the window field to fit (optimize_cmf).
void shrinkWindowFieldAsLibpngDoes(Bytes& stream, std::size_t dataSize) {
    unsigned cmf = stream[0];
    if (dataSize > 16384 || (cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
    unsigned cinfo = cmf >> 4;
    unsigned halfWindow = 1u << (cinfo + 7);
    if (dataSize > halfWindow) return;
    do {
        halfWindow >>= 1;
        --cinfo;
    } while (cinfo > 0 && dataSize <= halfWindow);
    cmf = (cmf & 0x0f) | (cinfo << 4);
    stream[0] = static_cast<unsigned char>(cmf);
    unsigned flg = stream[1] & 0xe0;
    flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
    stream[1] = static_cast<unsigned char>(flg);
}

}  // namespace

// Regression: a small PNG written on libklex lost its image data. libpng rewrites the first two
// bytes of the QUOR frame (28 B5) as it would a zlib header's window field (08 B8 or 18 B4),
// and neither libklex nor zlib read the frame afterwards. A frame start rewritten so, with the
// rest of the magic and a valid frame header behind it, is read as the frame.
TEST(InflateKindTest, RegressionFrameStartRewrittenByLibpngIsReadAsTheFrame) {
    for (std::size_t size : {std::size_t{60}, std::size_t{200}, std::size_t{400}, std::size_t{3000}}) {
        SCOPED_TRACE(size);
        const Bytes content = corpusFile("alice29.txt", size);
        Bytes frame = quorFrame(content);
        shrinkWindowFieldAsLibpngDoes(frame, content.size());
        if (size <= 512) {
            EXPECT_NE(frame[0], 0x28) << "libpng rewrites a frame this small";
        }
        z_stream strm{};
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        PiecewiseInflater inflater(strm, frame);
        EXPECT_EQ(inflater.run({kWhole}, 100), Z_STREAM_END);
        EXPECT_TRUE(inflater.output() == content);
        EXPECT_EQ(strm.total_in, frame.size());
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
    // The same start before anything that is not a valid frame header stays zlib's data.
    Bytes notAFrame = quorFrame(corpusFile("alice29.txt", 100));
    shrinkWindowFieldAsLibpngDoes(notAFrame, 100);
    notAFrame[5] ^= 0xff;
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater inflater(strm, notAFrame);
    EXPECT_EQ(inflater.run({kWhole}, 100), Z_NEED_DICT) << "zlib reads a header that names a dictionary";
    EXPECT_EQ(strm.reserved, uLong{KLEX_ZLIB_STREAM});
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// A dictionary kept by KLEX_inflateReset_keepDict that the next frame does not record makes it
// ask for its own with Z_NEED_DICT (the kept one refused as another dictionary), as a stream
// that was given none asks.
TEST(InflateDictionaries, RegressionKeptDictionaryTheNextFrameDoesNotRecordAsksForItsOwn) {
    const Bytes first = corpusFile("alice29.txt", 8000), second = corpusFile("asyoulik.txt", 8000);
    const Bytes content = corpusFile("lcet10.txt", 5000);
    const Bytes frames[] = {quorFrame(content, first), quorFrame(content, second)};
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    PiecewiseInflater one(strm, frames[0]);
    ASSERT_EQ(one.run({kWhole}, kWhole), Z_NEED_DICT);
    ASSERT_EQ(inflateSetDictionary(&strm, first.data(), static_cast<uInt>(first.size())), Z_OK);
    ASSERT_EQ(one.run({kWhole}, kWhole), Z_STREAM_END);
    ASSERT_EQ(KLEX_inflateReset_keepDict(&strm), Z_OK);
    PiecewiseInflater two(strm, frames[1]);
    EXPECT_EQ(two.run({kWhole}, kWhole), Z_NEED_DICT);
    EXPECT_EQ(inflateSetDictionary(&strm, first.data(), static_cast<uInt>(first.size())), Z_DATA_ERROR);
    ASSERT_EQ(inflateSetDictionary(&strm, second.data(), static_cast<uInt>(second.size())), Z_OK);
    EXPECT_EQ(two.run({kWhole}, kWhole), Z_STREAM_END);
    EXPECT_TRUE(two.output() == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

// Regression: inflateGetHeader, inflateValidate and inflatePrime right after initialisation ended
// the stream (pngcrush calls inflateValidate on every PNG, and wrote no file). They are kept for
// whatever the stream holds: zlib's answers and effect on zlib data, a header record marked
// "no gzip header" (done = -1) by a QUOR frame.
TEST(InflateBeforeTheKind, RegressionHeaderValidationAndPrimedBitsAreKept) {
    const Bytes content = corpusFile("alice29.txt", 30000);
    for (const bool quor : {false, true}) {
        SCOPED_TRACE(quor ? "QUOR frame" : "gzip member");
        const Bytes data = quor ? quorFrame(content) : zlibData(content, 31);
        z_stream strm{};
        ASSERT_EQ(inflateInit2(&strm, 47), Z_OK);
        gz_header head{};
        head.done = 7;
        ASSERT_EQ(inflateGetHeader(&strm, &head), Z_OK);
        EXPECT_EQ(head.done, 0);
        ASSERT_EQ(inflateValidate(&strm, 0), Z_OK);
        PiecewiseInflater inflater(strm, data);
        EXPECT_EQ(inflater.run({kWhole}, 4096), Z_STREAM_END);
        EXPECT_TRUE(inflater.output() == content);
        EXPECT_EQ(head.done, quor ? -1 : 1);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
    }
    z_stream strm{};
    ASSERT_EQ(inflateInit2(&strm, 15), Z_OK);
    gz_header head{};
    EXPECT_EQ(inflateGetHeader(&strm, &head), Z_STREAM_ERROR) << "zlib's answer: no gzip wrapper asked for";
    EXPECT_EQ(inflateEnd(&strm), Z_OK);

    // Raw deflate that begins in the middle of a byte: the primed bits lead, as with zlib.
    const Bytes raw = zlibData(content, -15);
    ASSERT_EQ(inflateInit2(&strm, -15), Z_OK);
    ASSERT_EQ(inflatePrime(&strm, 3, raw[0] & 7), Z_OK);
    Bytes shifted(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        shifted[i] = static_cast<unsigned char>((raw[i] >> 3) | (i + 1 < raw.size() ? raw[i + 1] << 5 : 0));
    PiecewiseInflater inflater(strm, shifted);
    EXPECT_EQ(inflater.run({kWhole}, 4096), Z_STREAM_END);
    EXPECT_TRUE(inflater.output() == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}
