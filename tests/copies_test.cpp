// Copies of streams and the dictionaries they report, on QUOR streams: deflateCopy gives a
// stream that goes on exactly as its source (the same bytes for the same calls), at every
// engine, with a dictionary, pledges, flushes, deflateParams and workers; deflateGetDictionary
// reports what zlib's window holds for the same calls.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/quor_levels.h"
#include "support/sample_streams.h"
#include "support/samples.h"
#include "support/system_zlib.h"
#include "support/zalloc_log.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::ZallocLog;
using testing_support::zeroedStream;

// Text with some noise: every engine finds matches, some far back.
Bytes copyInput() {
    static const Bytes data = [] {
        Bytes text = testing_support::toBytes(testing_support::noisyWordSample(
            600 * 1024, 7, {"copy ", "stream ", "frame ", "block ", "history ", "window ", "dictionary "}));
        const Bytes noise = testing_support::randomBytes(100 * 1024, 3);
        text.insert(text.begin() + 300 * 1024, noise.begin(), noise.end());
        return text;
    }();
    return data;
}

Bytes dictionaryBytes() {
    return testing_support::toBytes(testing_support::wordSample(40 * 1024, 11, {"dictionary ", "word ", "copy "}));
}

// One step of a compression script: input with a flush, or a change of level.
struct Step {
    size_t size;
    int flush;
    int level = -100;   // deflateParams to this level instead (no input)
    bool once = false;  // one deflate call only (a Z_FINISH that the output cuts short)
};

// Runs a step on `strm` over data[pos..), output `chunk` bytes at a time, appended to `out`.
// Input steps stop once the input is taken (Z_NO_FLUSH, output may wait in the stream) or once
// everything is out (flushes), or at the end of the frame (Z_FINISH).
void runStep(z_stream& strm, const Bytes& data, size_t& pos, const Step& step, Bytes& out, size_t chunk) {
    Bytes buffer(chunk);
    auto collect = [&] {
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(chunk - strm.avail_out));
        strm.next_out = buffer.data();
        strm.avail_out = static_cast<uInt>(chunk);
    };
    strm.next_out = buffer.data();
    strm.avail_out = static_cast<uInt>(chunk);
    if (step.level != -100) {
        int result;
        do {
            result = deflateParams(&strm, step.level, Z_DEFAULT_STRATEGY);
            collect();
        } while (result == Z_BUF_ERROR);
        ASSERT_EQ(result, Z_OK);
        return;
    }
    const size_t size = std::min(step.size, data.size() - pos);
    strm.next_in = const_cast<Bytef*>(data.data() + pos);
    strm.avail_in = static_cast<uInt>(size);
    for (;;) {
        const int result = deflate(&strm, step.flush);
        ASSERT_TRUE(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) << result;
        const bool full = strm.avail_out == 0;
        collect();
        if (result == Z_STREAM_END || step.once) break;
        if (strm.avail_in == 0 && (step.flush == Z_NO_FLUSH || !full)) break;
    }
    pos += size - strm.avail_in;
}

// Decodes one frame through inflate (with workers when asked, and the dictionary it asks for),
// in 64 KiB windows.
Bytes inflated(const Bytes& frame, unsigned workers = 0, const Bytes* dict = nullptr) {
    z_stream strm = zeroedStream();
    EXPECT_EQ(inflateInit(&strm), Z_OK);
    if (workers > 0) {
        EXPECT_EQ(KLEX_setNbWorkers(&strm, workers), Z_OK);
    }
    Bytes out, buffer(64 * 1024);
    strm.next_in = const_cast<Bytef*>(frame.data());
    strm.avail_in = static_cast<uInt>(frame.size());
    int result;
    do {
        strm.next_out = buffer.data();
        strm.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&strm, Z_NO_FLUSH);
        out.insert(out.end(), buffer.begin(), buffer.end() - strm.avail_out);
        if (result == Z_NEED_DICT && dict != nullptr) {
            result = inflateSetDictionary(&strm, dict->data(), static_cast<uInt>(dict->size()));
        }
    } while (result == Z_OK);
    EXPECT_EQ(result, Z_STREAM_END) << (strm.msg ? strm.msg : "");
    inflateEnd(&strm);
    return out;
}

// Decodes one frame through uncompress (the one-shot decoder), or libquor's one-shot decoder
// with workers.
Bytes uncompressed(const Bytes& frame, size_t size, unsigned workers = 0) {
    Bytes out(size + 1);
    if (workers > 0) {
        const size_t length = QUOR_decompress_advanced(out.data(), out.size(), frame.data(), frame.size(), workers,
                                                       QUOR_customMem{});
        EXPECT_FALSE(QUOR_isError(length)) << QUOR_getErrorName(length);
        out.resize(QUOR_isError(length) ? 0 : length);
        return out;
    }
    uLongf length = out.size();
    EXPECT_EQ(uncompress(out.data(), &length, frame.data(), frame.size()), Z_OK);
    out.resize(length);
    return out;
}

Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

struct CopyCase {
    const char* name;
    size_t copyAfter;  // steps run before the copy
    bool dictionary;
    unsigned workers;
    size_t chunk;  // output window
};

const CopyCase kCopyCases[] = {
    {"before any input", 0, false, 0, 65536},
    {"right after a sync flush", 2, false, 0, 65536},
    {"input buffered, output waiting, dictionary", 3, true, 0, 777},
    {"workers, output waiting", 3, false, 2, 777},
    {"workers, after a full flush", 6, false, 3, 65536},
    {"far into the frame", 5, false, 0, 4096},
    {"during the finish, output waiting", 8, false, 0, 777},
    {"workers, during the finish", 8, false, 2, 777},
};

int otherLevel(int level) { return level == 6 ? 2 : 6; }

std::vector<Step> script(int level) {
    return {{100 * 1024, Z_NO_FLUSH}, {50 * 1024, Z_SYNC_FLUSH}, {30 * 1024, Z_NO_FLUSH},
            {200 * 1024, Z_NO_FLUSH}, {0, 0, otherLevel(level)},     {100 * 1024, Z_FULL_FLUSH},
            {50 * 1024, Z_NO_FLUSH},  {~size_t{0}, Z_FINISH, -100, true}, {~size_t{0}, Z_FINISH}};
}

class DeflateCopy : public testing::TestWithParam<std::tuple<int, CopyCase>> {};

// From the copy on, the source and the copy write the same bytes for the same calls, and the
// frame each completes decodes to the input with every decoder.
TEST_P(DeflateCopy, GoesOnAsTheSource) {
    const auto [level, c] = GetParam();
    if (testing_support::sampledOut(level)) GTEST_SKIP();
    const Bytes data = testing_support::inputAt(copyInput(), level);
    const Bytes dict = dictionaryBytes();
    z_stream source = zeroedStream();
    ASSERT_EQ(deflateInit(&source, level), Z_OK);
    // (The strongest levels with no size declared take hundreds of MiB a stream.)
    if (level >= 17) {
        ASSERT_EQ(KLEX_setPledgedSrcSize(&source, data.size()), Z_OK);
    }
    if (c.workers > 0) {
        ASSERT_EQ(KLEX_setNbWorkers(&source, c.workers), Z_OK);
    }
    if (c.dictionary) {
        ASSERT_EQ(deflateSetDictionary(&source, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
    }
    const std::vector<Step> steps = script(level);
    Bytes before;
    size_t pos = 0;
    for (size_t i = 0; i < c.copyAfter; ++i) runStep(source, data, pos, steps[i], before, c.chunk);

    z_stream copy;
    std::memset(&copy, 0xA5, sizeof copy);
    ASSERT_EQ(deflateCopy(&copy, &source), Z_OK);
    Bytes afterSource, afterCopy;
    size_t copyPos = pos;
    for (size_t i = c.copyAfter; i < steps.size(); ++i) {
        runStep(source, data, pos, steps[i], afterSource, c.chunk);
        runStep(copy, data, copyPos, steps[i], afterCopy, c.chunk);
        // Workers hand out blocks as they finish them, so how much each call writes depends on
        // timing; the bytes written, in the end, do not.
        if (c.workers == 0) {
            ASSERT_EQ(afterSource, afterCopy) << "after step " << i;
        }
    }
    ASSERT_EQ(afterSource, afterCopy);
    EXPECT_EQ(copy.total_in, source.total_in);
    EXPECT_EQ(copy.total_out, source.total_out);
    EXPECT_EQ(deflateEnd(&source), Z_OK);
    EXPECT_EQ(deflateEnd(&copy), Z_OK);

    const Bytes frame = joined(before, afterCopy);
    const Bytes* usedDict = c.dictionary ? &dict : nullptr;
    EXPECT_EQ(inflated(frame, 0, usedDict) == data, true);
    EXPECT_EQ(inflated(frame, 2, usedDict) == data, true);
    if (!c.dictionary) {
        EXPECT_EQ(uncompressed(frame, data.size()) == data, true);
        EXPECT_EQ(uncompressed(frame, data.size(), 3) == data, true);
    }
}

// A test name from a level and a case.
template <class Info>
std::string levelCaseName(const Info& info) {
    const int level = std::get<0>(info.param);
    std::string name = (level < 0 ? "minus" + std::to_string(-level) : std::to_string(level)) + "_" +
                       std::get<1>(info.param).name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Levels, DeflateCopy,
                         testing::Combine(testing::Values(-1, 1, 2, 3, 6, 9, 12, 19, 0),
                                          testing::ValuesIn(kCopyCases)),
                         levelCaseName<testing::TestParamInfo<DeflateCopy::ParamType>>);

// Copies `source` into `dest` through `copy` with the allocator refusing each allocation in
// turn: every refusal must be Z_MEM_ERROR with dest as it was. Returns the answer once memory
// suffices; `refusals` counts the others.
template <class Copy>
int copyThroughRefusals(ZallocLog& log, z_stream& dest, z_stream& source, Copy copy, int& refusals) {
    std::memset(&dest, 0x5A, sizeof dest);
    const z_stream untouched = dest;
    int result = Z_MEM_ERROR;
    for (long k = 0; result == Z_MEM_ERROR; ++k) {
        log.failAt = static_cast<long>(log.allocations) + k;
        result = copy(&dest, &source);
        if (result == Z_MEM_ERROR) {
            ++refusals;
            EXPECT_EQ(std::memcmp(&dest, &untouched, sizeof dest), 0);
        }
    }
    log.failAt = -1;
    return result;
}

// A copy that runs out of memory answers Z_MEM_ERROR and leaves dest as it was; the source goes
// on, and a copy made later still matches it.
TEST(DeflateCopyFailure, RefusedAllocationLeavesDestAndSource) {
    const Bytes data = copyInput();
    for (const auto& [level, workers] : {std::pair{6, 0u}, std::pair{1, 0u}, std::pair{12, 0u}, std::pair{2, 2u}}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", workers " + std::to_string(workers));
        ZallocLog log;
        z_stream source = zeroedStream();
        log.attachTo(source);
        ASSERT_EQ(deflateInit(&source, level), Z_OK);
        if (workers > 0) {
            ASSERT_EQ(KLEX_setNbWorkers(&source, workers), Z_OK);
        }
        const std::vector<Step> steps = script(level);
        Bytes before;
        size_t pos = 0;
        for (size_t i = 0; i < 3; ++i) runStep(source, data, pos, steps[i], before, 777);
        z_stream copy;
        int refusals = 0;
        ASSERT_EQ(copyThroughRefusals(log, copy, source, z_deflateCopy, refusals), Z_OK);
        EXPECT_GT(refusals, 2);
        Bytes afterSource, afterCopy;
        size_t copyPos = pos;
        for (size_t i = 3; i < steps.size(); ++i) {
            runStep(source, data, pos, steps[i], afterSource, 4096);
            runStep(copy, data, copyPos, steps[i], afterCopy, 4096);
        }
        EXPECT_EQ(afterSource, afterCopy);
        EXPECT_EQ(inflated(joined(before, afterSource)) == data, true);
        deflateEnd(&source);
        deflateEnd(&copy);
        EXPECT_TRUE(log.live.empty()) << log.live.size() << " blocks still allocated";
        EXPECT_EQ(log.strayReleases, 0u);
    }
}

// libquor's copies take only a fresh stream as the copy, and refuse a stream whose frame failed;
// a deflate copy of an ended stream answers Z_STREAM_ERROR and leaves dest alone.
TEST(QuorCopies, WhatTheyRefuse) {
    QUOR_CStream* source = QUOR_createCStream();
    QUOR_CStream* used = QUOR_createCStream();
    QUOR_CStream* fresh = QUOR_createCStream();
    ASSERT_EQ(QUOR_initCStream(source, 6), 0u);
    ASSERT_EQ(QUOR_initCStream(used, 6), 0u);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_copyCStream(used, source)), QUOR_error_parameter_invalid);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_copyCStream(source, source)), QUOR_error_parameter_invalid);
    // A frame that fails: more input than it pledged.
    ASSERT_EQ(QUOR_initCStream_advanced(source, nullptr, 0, QUOR_getParams(6, 10, 0), 10), 0u);
    const char text[] = "more than ten bytes of input";
    unsigned char out[256];
    QUOR_outBuffer output{out, sizeof out, 0};
    QUOR_inBuffer input{text, sizeof text, 0};
    ASSERT_EQ(QUOR_getErrorCode(QUOR_compressStream(source, &output, &input)), QUOR_error_pledged_exceeded);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_copyCStream(fresh, source)), QUOR_error_stage_wrong);
    EXPECT_EQ(QUOR_getCStreamHistory(source, nullptr, 32768), 0u);
    QUOR_freeCStream(source);
    QUOR_freeCStream(used);
    QUOR_freeCStream(fresh);

    z_stream ended = zeroedStream();
    ASSERT_EQ(deflateInit(&ended, 6), Z_OK);
    ASSERT_EQ(deflatePrime(&ended, 1, 1), Z_STREAM_ERROR);  // (a refusal: the stream is ended)
    z_stream dest;
    std::memset(&dest, 0x77, sizeof dest);
    const z_stream untouched = dest;
    EXPECT_EQ(deflateCopy(&dest, &ended), Z_STREAM_ERROR);
    EXPECT_EQ(inflateCopy(&dest, &ended), Z_STREAM_ERROR);
    EXPECT_EQ(std::memcmp(&dest, &untouched, sizeof dest), 0);
    EXPECT_EQ(deflateEnd(&ended), Z_OK);
}

// deflateGetDictionary reports what zlib's does after the same calls: the last 32 KiB taken
// (buffered input included) after the dictionary, none after a full flush or a reset, the
// length alone for a null buffer.
TEST(DeflateGetDictionary, AsZlibReportsIt) {
    const Bytes data = copyInput();
    const Bytes dict = dictionaryBytes();
    const std::vector<Step> steps = {{10 * 1024, Z_NO_FLUSH}, {100, Z_NO_FLUSH},   {50 * 1024, Z_SYNC_FLUSH},
                                     {5 * 1024, Z_FULL_FLUSH}, {3 * 1024, Z_NO_FLUSH}, {200 * 1024, Z_NO_FLUSH},
                                     {~size_t{0}, Z_FINISH}};
    for (int level : {-1, 0, 1, 2, 3, 6, 9, 12}) {
        for (bool withDictionary : {false, true}) {
            SCOPED_TRACE("level " + std::to_string(level) + (withDictionary ? ", dictionary" : ""));
            z_stream klex = zeroedStream(), zlib = zeroedStream();
            ASSERT_EQ(deflateInit(&klex, level), Z_OK);
            ASSERT_EQ(SYSTEM_ZLIB(deflateInit_)(&zlib, std::clamp(level, 0, 9), ZLIB_VERSION, sizeof zlib), Z_OK);
            auto compare = [&](const char* when) {
                SCOPED_TRACE(when);
                Bytes ours(32 * 1024, 0), theirs(32 * 1024, 1);
                uInt ourSize = 7, theirSize = 9, lengthOnly = 5;
                ASSERT_EQ(deflateGetDictionary(&klex, ours.data(), &ourSize), Z_OK);
                ASSERT_EQ(SYSTEM_ZLIB(deflateGetDictionary)(&zlib, theirs.data(), &theirSize), Z_OK);
                ASSERT_EQ(ourSize, theirSize);
                EXPECT_EQ(std::memcmp(ours.data(), theirs.data(), ourSize), 0);
                ASSERT_EQ(deflateGetDictionary(&klex, nullptr, &lengthOnly), Z_OK);
                EXPECT_EQ(lengthOnly, ourSize);
            };
            compare("after init");
            if (withDictionary) {
                ASSERT_EQ(deflateSetDictionary(&klex, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
                ASSERT_EQ(SYSTEM_ZLIB(deflateSetDictionary)(&zlib, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
                compare("after the dictionary");
            }
            size_t ourPos = 0, theirPos = 0;
            for (size_t i = 0; i < steps.size(); ++i) {
                Bytes ignored;
                runStep(klex, data, ourPos, steps[i], ignored, 1000);
                // zlib through the same driver, on its own functions.
                Bytes buffer(1 << 20);
                const size_t size = std::min(steps[i].size, data.size() - theirPos);
                zlib.next_in = const_cast<Bytef*>(data.data() + theirPos);
                zlib.avail_in = static_cast<uInt>(size);
                zlib.next_out = buffer.data();
                zlib.avail_out = static_cast<uInt>(buffer.size());
                SYSTEM_ZLIB(deflate)(&zlib, steps[i].flush);
                theirPos += size;
                compare(("after step " + std::to_string(i)).c_str());
            }
            ASSERT_EQ(deflateReset(&klex), Z_OK);
            ASSERT_EQ(SYSTEM_ZLIB(deflateReset)(&zlib), Z_OK);
            compare("after a reset");
            deflateEnd(&klex);
            SYSTEM_ZLIB(deflateEnd)(&zlib);
        }
    }
}

}  // namespace

// ---- decompression -------------------------------------------------------------------------

namespace {

// A frame of the copy input written through deflate by the compression script (several blocks,
// flushes, a change of level; LZ4 frames of continuing history, ISA-L streams that go on from
// block to block), with a dictionary when given.
Bytes scriptedFrame(int level, const Bytes& data, const Bytes* dict = nullptr, unsigned workers = 0) {
    z_stream strm = zeroedStream();
    EXPECT_EQ(deflateInit(&strm, level), Z_OK);
    if (level >= 17) {
        EXPECT_EQ(KLEX_setPledgedSrcSize(&strm, data.size()), Z_OK);
    }
    if (workers > 0) {
        EXPECT_EQ(KLEX_setNbWorkers(&strm, workers), Z_OK);
    }
    if (dict != nullptr) {
        EXPECT_EQ(deflateSetDictionary(&strm, dict->data(), static_cast<uInt>(dict->size())), Z_OK);
    }
    Bytes frame;
    size_t pos = 0;
    for (const Step& step : script(level)) runStep(strm, data, pos, step, frame, 1 << 20);
    deflateEnd(&strm);
    return frame;
}

// Decoding in small windows, one call at a time: the input in pieces of `inChunk`, the output in
// windows of `outChunk`, Z_NEED_DICT answered with `dict`.
struct Decoding {
    z_stream strm = zeroedStream();
    const Bytes* frame;
    const Bytes* dict;
    Bytes out;
    size_t inChunk = 3000, outChunk = 1000;
    int last = Z_OK;

    int step() {
        Bytes buffer(outChunk);
        const size_t taken = strm.total_in;
        strm.next_in = const_cast<Bytef*>(frame->data() + taken);
        strm.avail_in = static_cast<uInt>(std::min(inChunk, frame->size() - taken));
        strm.next_out = buffer.data();
        strm.avail_out = static_cast<uInt>(outChunk);
        last = inflate(&strm, Z_NO_FLUSH);
        out.insert(out.end(), buffer.begin(), buffer.end() - strm.avail_out);
        if (last == Z_NEED_DICT && dict != nullptr) {
            last = inflateSetDictionary(&strm, dict->data(), static_cast<uInt>(dict->size()));
        }
        return last;
    }
    bool finished() const { return last != Z_OK; }
};

struct InflateCopyCase {
    const char* name;
    bool dictionary;
    size_t copyAfterCalls;
};

const InflateCopyCase kInflateCopyCases[] = {
    {"before any input", false, 0},
    {"after the first call", false, 1},
    {"early, dictionary", true, 3},
    {"in the middle", false, 150},
    {"near the end", false, 600},
};

class InflateCopy : public testing::TestWithParam<std::tuple<int, InflateCopyCase>> {};

// The copy decodes exactly as the source: the same answers, totals and bytes for the same input,
// wherever it is made. An LZMA2 frame whose decoding has begun cannot be copied: the answer is
// Z_STREAM_ERROR, dest untouched, and the source goes on.
TEST_P(InflateCopy, DecodesAsTheSource) {
    const auto [level, c] = GetParam();
    if (testing_support::sampledOut(level)) GTEST_SKIP();
    const Bytes data = testing_support::inputAt(copyInput(), level);
    const Bytes dict = dictionaryBytes();
    const Bytes frame = scriptedFrame(level, data, c.dictionary ? &dict : nullptr);
    Decoding source;
    source.frame = &frame;
    source.dict = &dict;
    ASSERT_EQ(inflateInit(&source.strm), Z_OK);
    for (size_t i = 0; i < c.copyAfterCalls && !source.finished(); ++i) source.step();
    Decoding copy = source;
    std::memset(&copy.strm, 0x3C, sizeof copy.strm);
    const z_stream untouched = copy.strm;
    const int copied = inflateCopy(&copy.strm, &source.strm);
    const bool refused = testing_support::isLzma2Level(level) && source.strm.total_out > 0 && !source.finished();
    if (refused) {
        EXPECT_EQ(copied, Z_STREAM_ERROR);
        EXPECT_EQ(std::memcmp(&copy.strm, &untouched, sizeof untouched), 0);
    } else {
        ASSERT_EQ(copied, Z_OK);
    }
    while (!source.finished()) {
        source.step();
        if (refused) continue;
        copy.step();
        ASSERT_EQ(copy.last, source.last);
        ASSERT_EQ(copy.strm.total_in, source.strm.total_in);
        ASSERT_EQ(copy.strm.total_out, source.strm.total_out);
    }
    EXPECT_EQ(source.last, Z_STREAM_END);
    EXPECT_EQ(source.out == data, true);
    if (!refused) {
        EXPECT_EQ(copy.out == data, true);
        EXPECT_EQ(inflateEnd(&copy.strm), Z_OK);
    }
    EXPECT_EQ(inflateEnd(&source.strm), Z_OK);
}

INSTANTIATE_TEST_SUITE_P(Levels, InflateCopy,
                         testing::Combine(testing::Values(-1, 1, 2, 3, 6, 9, 12, 19, 0),
                                          testing::ValuesIn(kInflateCopyCases)),
                         levelCaseName<testing::TestParamInfo<InflateCopy::ParamType>>);

// Between frames an LZMA2 stream copies: after its frame ended, the copy and the source, reset,
// decode the next frame alike.
TEST(InflateCopy, LzmaStreamBetweenFrames) {
    const Bytes data = testing_support::inputAt(copyInput(), 12);
    const Bytes frame = scriptedFrame(12, data);
    Decoding source;
    source.frame = &frame;
    source.dict = nullptr;
    ASSERT_EQ(inflateInit(&source.strm), Z_OK);
    while (!source.finished()) source.step();
    ASSERT_EQ(source.last, Z_STREAM_END);
    Decoding copy = source;
    ASSERT_EQ(inflateCopy(&copy.strm, &source.strm), Z_OK);
    for (Decoding* d : {&source, &copy}) {
        ASSERT_EQ(inflateReset(&d->strm), Z_OK);
        d->out.clear();
        d->last = Z_OK;
        while (!d->finished()) d->step();
        EXPECT_EQ(d->last, Z_STREAM_END);
        EXPECT_EQ(d->out == data, true);
        inflateEnd(&d->strm);
    }
}

// With workers decoding a frame's pieces the copy is refused, as zlib refuses a state it cannot
// copy, and the source goes on; between frames (and before one) it is made.
TEST(InflateCopyWorkers, RefusedWhilePiecesAreDecoded) {
    const Bytes data = copyInput();
    const Bytes frame = scriptedFrame(6, data, nullptr, 2);
    Decoding source;
    source.frame = &frame;
    source.dict = nullptr;
    ASSERT_EQ(inflateInit(&source.strm), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&source.strm, 2), Z_OK);
    z_stream early = zeroedStream();
    ASSERT_EQ(inflateCopy(&early, &source.strm), Z_OK);
    for (int i = 0; i < 50; ++i) source.step();
    z_stream refused = zeroedStream();
    EXPECT_EQ(inflateCopy(&refused, &source.strm), Z_STREAM_ERROR);
    while (!source.finished()) source.step();
    EXPECT_EQ(source.last, Z_STREAM_END);
    EXPECT_EQ(source.out == data, true);
    Decoding fromEarly = source;
    fromEarly.strm = early;
    fromEarly.out.clear();
    fromEarly.last = Z_OK;
    while (!fromEarly.finished()) fromEarly.step();
    EXPECT_EQ(fromEarly.out == data, true);
    inflateEnd(&source.strm);
    inflateEnd(&fromEarly.strm);
}

// An inflate copy that runs out of memory answers Z_MEM_ERROR and leaves dest as it was; the
// source goes on.
TEST(InflateCopyFailure, RefusedAllocationLeavesDestAndSource) {
    const Bytes data = copyInput();
    for (int level : {1, 6, -1}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Bytes frame = scriptedFrame(level, data);
        ZallocLog log;
        Decoding source;
        source.frame = &frame;
        source.dict = nullptr;
        log.attachTo(source.strm);
        ASSERT_EQ(inflateInit(&source.strm), Z_OK);
        for (int i = 0; i < 100; ++i) source.step();
        Decoding copy = source;
        int refusals = 0;
        ASSERT_EQ(copyThroughRefusals(log, copy.strm, source.strm, z_inflateCopy, refusals), Z_OK);
        EXPECT_GT(refusals, 1);
        while (!source.finished()) {
            source.step();
            copy.step();
        }
        EXPECT_EQ(source.out == data, true);
        EXPECT_EQ(copy.out == data, true);
        inflateEnd(&source.strm);
        inflateEnd(&copy.strm);
        EXPECT_TRUE(log.live.empty()) << log.live.size() << " blocks still allocated";
        EXPECT_EQ(log.strayReleases, 0u);
    }
}

// inflateGetDictionary on a QUOR frame reports what zlib's does decoding the same content as a
// zlib stream, call by call: the last 32 KiB delivered, after the dictionary, and at the end
// what the calls before the last one delivered.
TEST(InflateGetDictionary, AsZlibReportsIt) {
    const Bytes data = copyInput();
    const Bytes dict = dictionaryBytes();
    for (int level : {-1, 0, 1, 6, 12}) {
        for (bool withDictionary : {false, true}) {
            if (withDictionary && level == 0) continue;  // (a stored frame records no dictionary)
            SCOPED_TRACE("level " + std::to_string(level) + (withDictionary ? ", dictionary" : ""));
            const Bytes frame = scriptedFrame(level, data, withDictionary ? &dict : nullptr);
            Bytes zlibData;
            {
                z_stream z = zeroedStream();
                ASSERT_EQ(SYSTEM_ZLIB(deflateInit_)(&z, 6, ZLIB_VERSION, sizeof z), Z_OK);
                if (withDictionary) {
                    SYSTEM_ZLIB(deflateSetDictionary)(&z, dict.data(), static_cast<uInt>(dict.size()));
                }
                zlibData.resize(SYSTEM_ZLIB(deflateBound)(&z, data.size()));
                testing_support::offer(z, data, data.size(), zlibData);
                ASSERT_EQ(SYSTEM_ZLIB(deflate)(&z, Z_FINISH), Z_STREAM_END);
                zlibData.resize(z.total_out);
                SYSTEM_ZLIB(deflateEnd)(&z);
            }
            z_stream ours = zeroedStream(), theirs = zeroedStream();
            ASSERT_EQ(inflateInit(&ours), Z_OK);
            ASSERT_EQ(SYSTEM_ZLIB(inflateInit_)(&theirs, ZLIB_VERSION, sizeof theirs), Z_OK);
            auto compare = [&](const char* when) {
                SCOPED_TRACE(when);
                Bytes a(32 * 1024, 0), b(32 * 1024, 1);
                uInt aSize = 3, bSize = 4, lengthOnly = 5;
                ASSERT_EQ(inflateGetDictionary(&ours, a.data(), &aSize), Z_OK);
                ASSERT_EQ(SYSTEM_ZLIB(inflateGetDictionary)(&theirs, b.data(), &bSize), Z_OK);
                ASSERT_EQ(aSize, bSize);
                EXPECT_EQ(std::memcmp(a.data(), b.data(), aSize), 0);
                ASSERT_EQ(inflateGetDictionary(&ours, nullptr, &lengthOnly), Z_OK);
                EXPECT_EQ(lengthOnly, aSize);
            };
            compare("after init");
            Bytes window(20000);
            int ourResult = Z_OK, theirResult = Z_OK;
            ours.next_in = const_cast<Bytef*>(frame.data());
            theirs.next_in = zlibData.data();
            for (int call = 0; ourResult == Z_OK || theirResult == Z_OK; ++call) {
                // (The input goes on from next_in: zlib's total_in leaves out a header that
                // asked for its dictionary.)
                auto run = [&](z_stream& s, const Bytes& in, int& result, auto inflateFn, auto setDict) {
                    if (result != Z_OK) return;
                    s.avail_in = static_cast<uInt>(in.data() + in.size() - s.next_in);
                    s.next_out = window.data();
                    s.avail_out = static_cast<uInt>(window.size());
                    result = inflateFn(&s, Z_NO_FLUSH);
                    if (result == Z_NEED_DICT) result = setDict(&s, dict.data(), static_cast<uInt>(dict.size()));
                };
                run(ours, frame, ourResult, z_inflate, z_inflateSetDictionary);
                run(theirs, zlibData, theirResult, SYSTEM_ZLIB(inflate), SYSTEM_ZLIB(inflateSetDictionary));
                ASSERT_EQ(ours.total_out, theirs.total_out) << "call " << call;
                compare(("after call " + std::to_string(call)).c_str());
            }
            EXPECT_EQ(ourResult, Z_STREAM_END);
            EXPECT_EQ(theirResult, Z_STREAM_END);
            inflateEnd(&ours);
            SYSTEM_ZLIB(inflateEnd)(&theirs);
        }
    }
}

}  // namespace
