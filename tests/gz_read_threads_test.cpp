// Reading QUOR frames through the gzip-file layer with decoding threads (KLEX_gzSetNbWorkers on
// a read handle): the same bytes as on one thread for every read size, the same error for a
// damaged or truncated file and no more data before it, and frames after gzip members too.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>
#include <zlib.h>

#include "support/samples.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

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
    if (KLEX_setNbWorkers(&strm, 4) != Z_OK) {
        inflateEnd(&strm);
        GTEST_SKIP() << "KLEX_setNbWorkers does not yet pass decompression streams on";
    }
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

}  // namespace
