// Every call tells a compression record from a decompression one, and answers a record of the
// other kind, or one it does not own, with Z_STREAM_ERROR without touching it; End calls answer
// as zlib's do; initialisations check their arguments as zlib does.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/corpus.h"
#include "support/sample_streams.h"
#include "support/system_zlib.h"
#include "support/zalloc_log.h"

#include <dirent.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::corpusFile;
using testing_support::offer;
using testing_support::ZallocLog;

Bytes compressed(const Bytes& input, int level, unsigned workers = 0) {
    z_stream strm{};
    EXPECT_EQ(deflateInit(&strm, level), Z_OK);
    EXPECT_EQ(KLEX_setNbWorkers(&strm, workers), Z_OK);
    Bytes out(compressBound(input.size()));
    offer(strm, input, input.size(), out);
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    return out;
}

// Decodes `frame` whole through `strm` (initialised), which must give `content`.
void expectDecodes(z_stream& strm, const Bytes& frame, const Bytes& content) {
    Bytes out(content.size() + 1);
    offer(strm, frame, frame.size(), out);
    EXPECT_EQ(inflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_TRUE(out == content);
}

// Calls of the compression side, each given a stream that is not a compression stream.
const struct {
    const char* name;
    std::function<int(z_stream*)> call;
} kCompressionCalls[] = {
    {"deflate", [](z_stream* s) { return deflate(s, Z_FINISH); }},
    {"deflateEnd", [](z_stream* s) { return deflateEnd(s); }},
    {"deflateReset", [](z_stream* s) { return deflateReset(s); }},
    {"KLEX_deflateReset_keepDict", [](z_stream* s) { return KLEX_deflateReset_keepDict(s); }},
    {"deflateParams", [](z_stream* s) { return deflateParams(s, 9, Z_DEFAULT_STRATEGY); }},
    {"deflateSetDictionary",
     [](z_stream* s) { return deflateSetDictionary(s, reinterpret_cast<const Bytef*>("dictionary"), 10); }},
    {"KLEX_setPledgedSrcSize", [](z_stream* s) { return KLEX_setPledgedSrcSize(s, 1000); }},
    {"deflateCopy",
     [](z_stream* s) {
         z_stream dest{};
         return deflateCopy(&dest, s);
     }},
    {"deflateTune", [](z_stream* s) { return deflateTune(s, 4, 4, 8, 16); }},
    {"deflatePending",
     [](z_stream* s) {
         unsigned pending = 0;
         int bits = 0;
         return deflatePending(s, &pending, &bits);
     }},
    {"deflatePrime", [](z_stream* s) { return deflatePrime(s, 3, 5); }},
    {"deflateSetHeader",
     [](z_stream* s) {
         gz_header head{};
         return deflateSetHeader(s, &head);
     }},
    {"deflateGetDictionary",
     [](z_stream* s) {
         Bytef dictionary[32768];
         uInt length = 0;
         return deflateGetDictionary(s, dictionary, &length);
     }},
};

// Calls of the decompression side, each given a compression stream.
const struct {
    const char* name;
    std::function<int(z_stream*)> call;
} kDecompressionCalls[] = {
    {"inflate", [](z_stream* s) { return inflate(s, Z_NO_FLUSH); }},
    {"inflateEnd", [](z_stream* s) { return inflateEnd(s); }},
    {"inflateReset", [](z_stream* s) { return inflateReset(s); }},
    {"inflateReset2", [](z_stream* s) { return inflateReset2(s, 15); }},
    {"KLEX_inflateReset_keepDict", [](z_stream* s) { return KLEX_inflateReset_keepDict(s); }},
    {"inflateSetDictionary",
     [](z_stream* s) { return inflateSetDictionary(s, reinterpret_cast<const Bytef*>("dictionary"), 10); }},
    {"inflateSync", [](z_stream* s) { return inflateSync(s); }},
    {"inflateCopy",
     [](z_stream* s) {
         z_stream dest{};
         return inflateCopy(&dest, s);
     }},
    {"inflatePrime", [](z_stream* s) { return inflatePrime(s, 3, 5); }},
    {"inflateGetHeader",
     [](z_stream* s) {
         gz_header head{};
         return inflateGetHeader(s, &head);
     }},
    {"inflateBackEnd", [](z_stream* s) { return inflateBackEnd(s); }},
    {"inflateValidate", [](z_stream* s) { return inflateValidate(s, 0); }},
    {"inflateUndermine", [](z_stream* s) { return inflateUndermine(s, 1); }},
};

// Regression: a decompression context passed for a compression one, so compression calls on an
// inflate stream wrote into it: a pledge over its saved zfree (then inflateEnd crashed with the
// caller's allocator), a worker count over its saved adler, and deflate, deflateEnd and
// deflateReset crashed. Each now answers Z_STREAM_ERROR, and the stream decodes as before.
TEST(RecordKinds, RegressionCompressionCallsLeaveAnInflateStreamAlone) {
    const Bytes content = corpusFile("alice29.txt", 20000);
    const Bytes frame = compressed(content, 6);
    for (const auto& c : kCompressionCalls) {
        SCOPED_TRACE(c.name);
        ZallocLog log;
        z_stream strm{};
        log.attachTo(strm);
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        const z_stream before = strm;
        EXPECT_EQ(c.call(&strm), Z_STREAM_ERROR);
        EXPECT_EQ(std::memcmp(&strm, &before, sizeof strm), 0) << "the record is untouched";
        EXPECT_EQ(KLEX_isQUORcompressionStream(&strm), 0);
        expectDecodes(strm, frame, content);
        EXPECT_EQ(inflateEnd(&strm), Z_OK);
        log.expectAllReturned();
    }
}

TEST(RecordKinds, DecompressionCallsLeaveADeflateStreamAlone) {
    const Bytes content = corpusFile("alice29.txt", 20000);
    for (const auto& c : kDecompressionCalls) {
        SCOPED_TRACE(c.name);
        for (uLong marker : {uLong{KLEX_ZLIB_STREAM}, uLong{KLEX_QUOR_STREAM}, uLong{KLEX_UNKNOWN_STREAM}}) {
            ZallocLog log;
            z_stream strm{};
            log.attachTo(strm);
            ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
            strm.reserved = marker;  // whatever the caller leaves there
            const z_stream before = strm;
            EXPECT_EQ(c.call(&strm), Z_STREAM_ERROR);
            EXPECT_EQ(std::memcmp(&strm, &before, sizeof strm), 0) << "the record is untouched";
            EXPECT_EQ(KLEX_isQUORcompressionStream(&strm), 1);
            Bytes out(compressBound(content.size()));
            offer(strm, content, content.size(), out);
            EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
            out.resize(strm.total_out);
            EXPECT_EQ(deflateEnd(&strm), Z_OK);
            log.expectAllReturned();
            z_stream in{};
            ASSERT_EQ(inflateInit(&in), Z_OK);
            expectDecodes(in, out, content);
            inflateEnd(&in);
        }
    }
}

// The End calls answer as zlib's: Z_OK once, Z_STREAM_ERROR for the stream already ended, Z_OK
// after an error ended it, and Z_DATA_ERROR from deflateEnd for a frame begun and given up.
TEST(RecordKinds, RegressionEndCallsAnswerAsZlibs) {
    const Bytes content = corpusFile("alice29.txt", 20000);
    Bytes out(compressBound(content.size()));
    auto offerAll = [&](z_stream& strm) { offer(strm, content, content.size(), out); };
    z_stream strm{};
    ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    EXPECT_EQ(deflateEnd(&strm), Z_STREAM_ERROR);

    ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
    offerAll(strm);
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(deflateEnd(&strm), Z_DATA_ERROR) << "zlib: stream freed prematurely";
    EXPECT_EQ(deflateEnd(&strm), Z_STREAM_ERROR);

    ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
    offerAll(strm);
    ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);

    ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
    ASSERT_EQ(KLEX_setPledgedSrcSize(&strm, 10), Z_OK);
    offerAll(strm);
    ASSERT_EQ(deflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);  // the pledge is broken: the stream ends
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    EXPECT_EQ(deflateEnd(&strm), Z_STREAM_ERROR);

    Bytes damaged = compressed(content, 6);
    for (std::size_t i = 20; i < damaged.size(); i += 7) damaged[i] ^= 0x55;
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(inflateEnd(&strm), Z_STREAM_ERROR);
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    offer(strm, damaged, damaged.size(), out);
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_DATA_ERROR);
    EXPECT_EQ(inflate(&strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    EXPECT_EQ(inflateEnd(&strm), Z_STREAM_ERROR);
}

// deflateInit and deflateInit2 refuse what zlib refuses; the level may be any of libquor's.
TEST(RecordKinds, RegressionDeflateInitChecksItsArgumentsAsZlibDoes) {
    const struct {
        int level, method, windowBits, memLevel, strategy;
    } cases[] = {
        {6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY}, {6, Z_DEFLATED, 31, 8, Z_FIXED},
        {6, Z_DEFLATED, -15, 9, Z_RLE},             {6, Z_DEFLATED, 8, 1, Z_FILTERED},
        {6, Z_DEFLATED, -8, 8, 0},                  {6, Z_DEFLATED, 24, 8, 0},
        {6, Z_DEFLATED, 7, 8, 0},                   {6, Z_DEFLATED, 16, 8, 0},
        {6, Z_DEFLATED, 32, 8, 0},                  {6, Z_DEFLATED, -16, 8, 0},
        {6, 7, 15, 8, 0},                           {6, Z_DEFLATED, 15, 0, 0},
        {6, Z_DEFLATED, 15, 10, 0},                 {6, Z_DEFLATED, 15, 8, -1},
        {6, Z_DEFLATED, 15, 8, Z_FIXED + 1},        {Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, 0},
        {0, Z_DEFLATED, 15, 8, 0},                  {9, Z_DEFLATED, 15, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.windowBits << " " << c.memLevel << " " << c.strategy);
        z_stream zlibs{};
        const int expected = SYSTEM_ZLIB(deflateInit2_)(&zlibs, c.level, c.method, c.windowBits, c.memLevel,
                                                         c.strategy, ZLIB_VERSION, int(sizeof(z_stream)));
        if (expected == Z_OK) SYSTEM_ZLIB(deflateEnd)(&zlibs);
        z_stream strm{};
        EXPECT_EQ(deflateInit2(&strm, c.level, c.method, c.windowBits, c.memLevel, c.strategy), expected);
        if (expected == Z_OK) {
            EXPECT_EQ(deflateEnd(&strm), Z_OK);
        }
    }
    for (int level : {QUOR_minCLevel(), -1, 0, 9, 10, QUOR_maxCLevel()}) {
        z_stream strm{};
        EXPECT_EQ(deflateInit(&strm, level), Z_OK) << level;
        EXPECT_EQ(deflateEnd(&strm), Z_OK);
    }
    for (int level : {QUOR_minCLevel() - 1, QUOR_maxCLevel() + 1, 42, -100}) {
        z_stream strm{};
        EXPECT_EQ(deflateInit(&strm, level), Z_STREAM_ERROR) << level;
        EXPECT_EQ(deflateInit2(&strm, level, Z_DEFLATED, 15, 8, 0), Z_STREAM_ERROR) << level;
    }
    z_stream strm{};
    EXPECT_EQ(deflateInit_(&strm, 6, "0.9", int(sizeof strm)), Z_VERSION_ERROR);
    EXPECT_EQ(deflateInit_(&strm, 6, ZLIB_VERSION, int(sizeof strm) - 8), Z_VERSION_ERROR);
}

std::size_t threadsOfTheProcess() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Regression: KLEX_setNbWorkers on an inflate stream answered Z_OK, wrote the count into the
// record and no worker ever started. A frame that marks fresh starts now decodes on the
// workers asked for, which run while the stream is in the middle of it.
TEST(RecordKinds, RegressionWorkersOfAnInflateStreamRun) {
    Bytes content;
    const Bytes text = corpusFile("alice29.txt");
    while (content.size() < (std::size_t{12} << 20)) content.insert(content.end(), text.begin(), text.end());
    const Bytes frame = compressed(content, 6, 4);
    z_stream strm{};
    ASSERT_EQ(inflateInit(&strm), Z_OK);
    ASSERT_EQ(KLEX_setNbWorkers(&strm, 4), Z_OK);
    const std::size_t threadsBefore = threadsOfTheProcess();
    Bytes out(content.size());
    strm.next_in = const_cast<Bytef*>(frame.data());
    strm.avail_in = static_cast<uInt>(frame.size());
    strm.next_out = out.data();
    strm.avail_out = 1 << 16;
    ASSERT_EQ(inflate(&strm, Z_NO_FLUSH), Z_OK);
    EXPECT_GE(threadsOfTheProcess(), threadsBefore + 3) << "the workers run";
    strm.avail_out = static_cast<uInt>(out.size() - strm.total_out);
    ASSERT_EQ(inflate(&strm, Z_FINISH), Z_STREAM_END);
    EXPECT_TRUE(out == content);
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
}

}  // namespace
