// zlib's plain names, as a program linked against zlib reaches them: they forward to libklex's
// z_ functions; the inflate and inflateEnd guards hand zlib streams to zlib and are per thread;
// zlib's own calls of its public functions stay inside zlib; the gzip-file names reach libklex's
// gzip-file layer. This process has no zlib in its global scope (libklex loads the system zlib
// privately), so the guards here run on the resolved zlib functions.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/quor_frame_bytes.h"
#include "support/sample_streams.h"
#include "support/system_zlib.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::Bytes;
using testing_support::startsWithQuorMagic;

void* plainSymbol(const char* name) {
    void* address = dlsym(RTLD_DEFAULT, name);
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || std::strstr(info.dli_fname, "libklex") == nullptr) {
        ADD_FAILURE() << name << " is not libklex's";
        std::abort();
    }
    return address;
}

// PLAIN(deflate) is libklex's plain-name `deflate`, with the type of z_deflate.
#define PLAIN(name) reinterpret_cast<decltype(&::name)>(plainSymbol(#name))

Bytes sampleText() { return testing_support::sampleText(60000); }
z_stream freshStream() { return testing_support::zeroedStream(); }

// Compresses with the given deflate functions (plain names, or the system zlib's).
Bytes deflateWith(decltype(&z_deflateInit2_) init, decltype(&z_deflate) deflateFunction,
                  decltype(&z_deflateEnd) end, const Bytes& data, int windowBits) {
    z_stream strm = freshStream();
    EXPECT_EQ(init(&strm, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof strm), Z_OK);
    Bytes out(data.size() + 1024);
    testing_support::offer(strm, data, data.size(), out);
    EXPECT_EQ(deflateFunction(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(end(&strm), Z_OK);
    return out;
}

Bytes gzipOf(const Bytes& data) { return testing_support::zlibCompressed(data, 31); }

// Deflates `data` on an initialised stream, from level 9 on halfway, then ends the stream with the
// plain deflateEnd (which must free whichever state the stream holds).
Bytes deflateChangingLevelHalfway(z_stream& strm, const Bytes& data, decltype(&z_deflate) deflateFunction,
                                  decltype(&z_deflateParams) paramsFunction) {
    Bytes packed(data.size() + 1024);
    testing_support::offer(strm, data, data.size() / 2, packed);
    EXPECT_EQ(deflateFunction(&strm, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(paramsFunction(&strm, 9, Z_DEFAULT_STRATEGY), Z_OK);
    strm.avail_in = static_cast<uInt>(data.size() - data.size() / 2);
    EXPECT_EQ(deflateFunction(&strm, Z_FINISH), Z_STREAM_END);
    packed.resize(strm.total_out);
    EXPECT_EQ(PLAIN(deflateEnd)(&strm), Z_OK);
    return packed;
}

// Inflates all of `packed` through windows of 4096 bytes; the status of the last call.
int inflateWith(decltype(&z_inflate) inflateFunction, z_stream& strm, const Bytes& packed, Bytes& out) {
    out.assign(packed.size() * 20 + 4096, 0);
    strm.next_in = const_cast<Bytef*>(packed.data());
    strm.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        strm.next_out = out.data() + strm.total_out;
        strm.avail_out = static_cast<uInt>(std::min<size_t>(4096, out.size() - strm.total_out));
        status = inflateFunction(&strm, Z_NO_FLUSH);
    }
    out.resize(strm.total_out);
    return status;
}

// Decodes `packed` with the plain-name inflate functions; true when it gives `expected`.
bool plainInflateGives(const Bytes& packed, const Bytes& expected) {
    z_stream strm = freshStream();
    if (PLAIN(inflateInit2_)(&strm, 47, ZLIB_VERSION, sizeof strm) != Z_OK) return false;
    Bytes out;
    const int status = inflateWith(PLAIN(inflate), strm, packed, out);
    return PLAIN(inflateEnd)(&strm) == Z_OK && status == Z_STREAM_END && out == expected;
}

class SwitchesRestored : public ::testing::Test {
protected:
    void TearDown() override {
        KLEX_useQUORcompression(1);
        KLEX_setDecompressionType(KLEX_AUTO);
    }
};

using PlainNames = SwitchesRestored;

TEST_F(PlainNames, OneShotCallsWriteAndReadQuorFrames) {
    const Bytes data = sampleText();
    Bytes packed(z_compressBound(data.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(PLAIN(compress2)(packed.data(), &packedSize, data.data(), data.size(), 5), Z_OK);
    packed.resize(packedSize);
    EXPECT_TRUE(startsWithQuorMagic(packed));

    Bytes back(data.size());
    uLongf backSize = back.size();
    ASSERT_EQ(PLAIN(uncompress)(back.data(), &backSize, packed.data(), packed.size()), Z_OK);
    back.resize(backSize);
    EXPECT_EQ(back, data);
}

TEST_F(PlainNames, StreamsWriteAndReadQuorFrames) {
    const Bytes data = sampleText();
    const Bytes packed = deflateWith(PLAIN(deflateInit2_), PLAIN(deflate), PLAIN(deflateEnd), data, 15);
    EXPECT_TRUE(startsWithQuorMagic(packed));
    EXPECT_TRUE(plainInflateGives(packed, data));
}

// A stream that turns out to hold zlib data is zlib's: the guarded inflate answers as zlib does,
// damaged data included, and the guard is clear again for the QUOR stream that follows.
TEST_F(PlainNames, GuardedInflateGivesZlibsAnswersForZlibData) {
    const Bytes data = sampleText();
    Bytes damaged = gzipOf(data);
    damaged[damaged.size() / 2] ^= 0x55;
    for (const Bytes& packed : {gzipOf(data), damaged}) {
        z_stream klexStream = freshStream(), zlibStream = freshStream();
        ASSERT_EQ(PLAIN(inflateInit2_)(&klexStream, 31, ZLIB_VERSION, sizeof klexStream), Z_OK);
        ASSERT_EQ(SYSTEM_ZLIB(inflateInit2_)(&zlibStream, 31, ZLIB_VERSION, sizeof zlibStream), Z_OK);
        Bytes klexOut, zlibOut;
        EXPECT_EQ(inflateWith(PLAIN(inflate), klexStream, packed, klexOut),
                  inflateWith(SYSTEM_ZLIB(inflate), zlibStream, packed, zlibOut));
        EXPECT_EQ(klexOut, zlibOut);
        EXPECT_EQ(klexStream.total_in, zlibStream.total_in);
        EXPECT_EQ(std::string(klexStream.msg ? klexStream.msg : ""), std::string(zlibStream.msg ? zlibStream.msg : ""));
        EXPECT_EQ(PLAIN(inflateEnd)(&klexStream), Z_OK);
        EXPECT_EQ(SYSTEM_ZLIB(inflateEnd)(&zlibStream), Z_OK);
    }
    const Bytes quor = deflateWith(z_deflateInit2_, z_deflate, z_deflateEnd, data, 15);
    EXPECT_TRUE(plainInflateGives(quor, data));
}

// The guards used to be one process-wide pointer each: while one thread was inside the plain
// inflate, another thread's call looked nested and went to zlib with a QUOR context.
TEST_F(PlainNames, RegressionGuardsAreHeldPerThread) {
    const Bytes data = sampleText();
    const Bytes quor = deflateWith(z_deflateInit2_, z_deflate, z_deflateEnd, data, 15);
    const Bytes gzip = gzipOf(data);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 16; ++round) {
                if (!plainInflateGives((round + t) % 2 == 0 ? quor : gzip, data)) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// zlib calls deflate from its deflateParams and the stream functions from compress2; those calls
// reach the plain names and must go straight back to zlib, whatever the stream holds.
TEST_F(PlainNames, ZlibsCallsOfItsOwnPublicFunctionsStayInZlib) {
    KLEX_useQUORcompression(0);
    const Bytes data = sampleText();

    z_stream strm = freshStream();
    ASSERT_EQ(PLAIN(deflateInit_)(&strm, 1, ZLIB_VERSION, sizeof strm), Z_OK);
    const Bytes packed = deflateChangingLevelHalfway(strm, data, PLAIN(deflate), PLAIN(deflateParams));

    Bytes oneShot(z_compressBound(data.size()));
    uLongf oneShotSize = oneShot.size();
    ASSERT_EQ(PLAIN(compress2)(oneShot.data(), &oneShotSize, data.data(), data.size(), 9), Z_OK);
    oneShot.resize(oneShotSize);

    for (const Bytes& zlibData : {packed, oneShot}) {
        EXPECT_FALSE(startsWithQuorMagic(zlibData));
        z_stream zlibStream = freshStream();
        ASSERT_EQ(SYSTEM_ZLIB(inflateInit2_)(&zlibStream, 15, ZLIB_VERSION, sizeof zlibStream), Z_OK);
        Bytes back;
        EXPECT_EQ(inflateWith(SYSTEM_ZLIB(inflate), zlibStream, zlibData, back), Z_STREAM_END);
        EXPECT_EQ(back, data);
        SYSTEM_ZLIB(inflateEnd)(&zlibStream);

        uLongf backSize = data.size();
        ASSERT_EQ(PLAIN(uncompress)(back.data(), &backSize, zlibData.data(), zlibData.size()), Z_OK);
        EXPECT_EQ(back, data);
    }
}

// zlib's deflateInit2_ calls deflateReset, and its deflateParams calls deflate, through the symbol
// scope, also when a program calls the system zlib itself; in this process those calls reach
// libklex's plain names, which once handed zlib's state to the QUOR side (QUOR compression is on).
TEST_F(PlainNames, RegressionStreamsOfTheSystemZlibCalledDirectlyStayZlibs) {
    const Bytes data = sampleText();
    z_stream strm = freshStream();
    ASSERT_EQ(SYSTEM_ZLIB(deflateInit2_)(&strm, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                         static_cast<int>(sizeof strm)),
              Z_OK);
    const Bytes packed = deflateChangingLevelHalfway(strm, data, SYSTEM_ZLIB(deflate), SYSTEM_ZLIB(deflateParams));
    EXPECT_FALSE(startsWithQuorMagic(packed));
    EXPECT_TRUE(plainInflateGives(packed, data));
}

// A compression stream that holds zlib's state is zlib's also while QUOR compression is on: the
// plain deflateBound, deflateGetDictionary and deflateResetKeep give zlib's answers for it, where
// libklex's own functions would give the QUOR bound and refuse the other two.
TEST_F(PlainNames, StreamQueriesOnAStreamHoldingZlibsStateGiveZlibsAnswers) {
    static const Bytef dictionary[] = "a dictionary of words that the data below might use";
    z_stream strm = freshStream(), twin = freshStream();
    for (z_stream* stream : {&strm, &twin}) {
        ASSERT_EQ(SYSTEM_ZLIB(deflateInit2_)(stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                             static_cast<int>(sizeof *stream)),
                  Z_OK);
    }
    // Raw deflate has no wrapper: zlib's bound is not the QUOR one, which counts zlib's.
    EXPECT_EQ(PLAIN(deflateBound)(&strm, 100000), SYSTEM_ZLIB(deflateBound)(&twin, 100000));
    EXPECT_NE(PLAIN(deflateBound)(&strm, 100000), PLAIN(compressBound)(100000));

    ASSERT_EQ(SYSTEM_ZLIB(deflateSetDictionary)(&strm, dictionary, sizeof dictionary), Z_OK);
    Bytef readBack[64];
    uInt readBackSize = 0;
    ASSERT_EQ(PLAIN(deflateGetDictionary)(&strm, readBack, &readBackSize), Z_OK);
    EXPECT_EQ(Bytes(readBack, readBack + readBackSize), Bytes(dictionary, dictionary + sizeof dictionary));

    EXPECT_EQ(PLAIN(deflateResetKeep)(&strm), Z_OK);
    const Bytes data = sampleText();
    Bytes packed(data.size() + 1024);
    testing_support::offer(strm, data, data.size(), packed);
    EXPECT_EQ(SYSTEM_ZLIB(deflate)(&strm, Z_FINISH), Z_STREAM_END);
    packed.resize(strm.total_out);
    EXPECT_EQ(PLAIN(deflateEnd)(&strm), Z_OK);
    EXPECT_EQ(SYSTEM_ZLIB(deflateEnd)(&twin), Z_OK);

    z_stream reader = freshStream();  // the reset kept the dictionary, which the data may refer to
    ASSERT_EQ(SYSTEM_ZLIB(inflateInit2_)(&reader, -15, ZLIB_VERSION, static_cast<int>(sizeof reader)), Z_OK);
    ASSERT_EQ(SYSTEM_ZLIB(inflateSetDictionary)(&reader, dictionary, sizeof dictionary), Z_OK);
    Bytes back;
    EXPECT_EQ(inflateWith(SYSTEM_ZLIB(inflate), reader, packed, back), Z_STREAM_END);
    EXPECT_EQ(back, data);
    SYSTEM_ZLIB(inflateEnd)(&reader);
}

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = ::testing::TempDir() + "klex_plain_names_XXXXXX";
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TemporaryDirectory() {
        for (const std::string& file : files_) unlink(file.c_str());
        rmdir(path_.c_str());
    }
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// With only the z_ names exported, a program's gzopen/gzwrite/gzread reached zlib's own gzip-file
// layer, whose reader does not know QUOR frames: it read the compressed bytes back as data.
TEST_F(PlainNames, RegressionGzipFilesWrittenThroughPlainNamesReadBack) {
    TemporaryDirectory directory;
    const std::string path = directory.file("plain.gz");
    const Bytes data = sampleText();

    gzFile out = PLAIN(gzopen)(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PLAIN(gzwrite)(out, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    EXPECT_EQ(PLAIN(gzprintf)(out, "%s %d\n", "printed", 42), 11);
    EXPECT_EQ(PLAIN(gzputs)(out, "put\n"), 4);
    EXPECT_EQ(PLAIN(gzputc)(out, 'z'), 'z');
    EXPECT_EQ(PLAIN(gzclose)(out), Z_OK);

    gzFile in = PLAIN(gzopen)(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(PLAIN(gzdirect)(in), 0);
    Bytes back(data.size());
    EXPECT_EQ(PLAIN(gzread)(in, back.data(), static_cast<unsigned>(back.size())), static_cast<int>(data.size()));
    EXPECT_EQ(back, data);
    char line[32];
    ASSERT_NE(PLAIN(gzgets)(in, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "printed 42\n");
    ASSERT_NE(PLAIN(gzgets)(in, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "put\n");
    EXPECT_EQ(PLAIN(gzgetc)(in), 'z');
    EXPECT_EQ(PLAIN(gzgetc)(in), -1);
    EXPECT_EQ(PLAIN(gzeof)(in), 1);
    EXPECT_EQ(PLAIN(gzclose)(in), Z_OK);

    FILE* raw = std::fopen(path.c_str(), "rb");
    ASSERT_NE(raw, nullptr);
    Bytes head(4);
    EXPECT_EQ(std::fread(head.data(), 1, head.size(), raw), head.size());
    std::fclose(raw);
    EXPECT_TRUE(startsWithQuorMagic(head));
}

}  // namespace
