// Many threads at once, each with its own streams and files: compression and decompression, QUOR
// frames and zlib formats, through the z_ names and through zlib's plain names as a program
// linked against zlib reaches them. Every result must be exact; a ThreadSanitizer build runs
// the same test to show that the streams share nothing unguarded.
//
// The compression switch is process-wide and is only changed while no stream is open, so the
// test runs one round of threads with it on (QUOR frames) and one with it off (zlib, gzip).
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/sample_streams.h"
#include "support/samples.h"
#include "support/system_zlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));
#if defined(KLEX_TSAN) || defined(KLEX_SANITIZED)
constexpr int kThreads = 8;
#else
constexpr int kThreads = 16;
#endif

// Words with a byte of noise here and there.
Bytes sample(size_t size, unsigned seed) {
    return testing_support::toBytes(testing_support::noisyWordSample(
        size, seed, {"thread ", "stream ", "frame ", "QUOR ", "zlib ", "\n", "race ", "klex "}));
}

// zlib's plain names, looked up in the global scope as a program linked against zlib would
// find them: libklex is the first object there that defines them.
struct PlainNames {
    decltype(&::z_deflateInit2_) deflateInit2_;
    decltype(&::z_deflate) deflate;
    decltype(&::z_deflateEnd) deflateEnd;
    decltype(&::z_inflateInit2_) inflateInit2_;
    decltype(&::z_inflate) inflate;
    decltype(&::z_inflateEnd) inflateEnd;
    decltype(&::z_inflateReset) inflateReset;
    decltype(&::z_compress2) compress2;
    decltype(&::z_uncompress) uncompress;
};

template <class F>
F plain(const char* name) {
    void* symbol = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || std::strstr(info.dli_fname, "libklex") == nullptr) {
        ADD_FAILURE() << name << " is not libklex's in the global scope";
        return nullptr;
    }
    return reinterpret_cast<F>(symbol);
}

const PlainNames& plain_names() {
    static const PlainNames names{
        plain<decltype(&::z_deflateInit2_)>("deflateInit2_"), plain<decltype(&::z_deflate)>("deflate"),
        plain<decltype(&::z_deflateEnd)>("deflateEnd"),       plain<decltype(&::z_inflateInit2_)>("inflateInit2_"),
        plain<decltype(&::z_inflate)>("inflate"),             plain<decltype(&::z_inflateEnd)>("inflateEnd"),
        plain<decltype(&::z_inflateReset)>("inflateReset"),   plain<decltype(&::z_compress2)>("compress2"),
        plain<decltype(&::z_uncompress)>("uncompress"),
    };
    return names;
}

// The z_ names, in the same shape.
const PlainNames& prefixed_names() {
    static const PlainNames names{&z_deflateInit2_, &z_deflate,      &z_deflateEnd,   &z_inflateInit2_, &z_inflate,
                                  &z_inflateEnd,    &z_inflateReset, &z_compress2,    &z_uncompress};
    return names;
}

// A per-stream allocator that checks every release is of a block it gave: the codecs under
// libquor route their allocations to the stream running on the calling thread, and a mix-up
// between threads shows here.
class StreamAllocator {
public:
    void attach(z_stream& strm) {
        strm.zalloc = &StreamAllocator::alloc;
        strm.zfree = &StreamAllocator::release;
        strm.opaque = this;
    }
    size_t live() const { return live_.size(); }
    unsigned long strangers() const { return strangers_; }

private:
    static voidpf alloc(voidpf opaque, uInt items, uInt size) {
        auto* self = static_cast<StreamAllocator*>(opaque);
        void* block = ::operator new(size_t{items} * size);
        self->live_[block] = true;
        return block;
    }
    static void release(voidpf opaque, voidpf address) {
        auto* self = static_cast<StreamAllocator*>(opaque);
        if (self->live_.erase(address) == 0) {
            ++self->strangers_;
            return;
        }
        ::operator delete(address);
    }
    std::map<void*, bool> live_;
    unsigned long strangers_ = 0;
};

// Compresses in windows with a sync flush halfway, one frame or member.
Bytes deflate_with(const PlainNames& z, const Bytes& data, int level, int windowBits, StreamAllocator* allocator) {
    z_stream strm{};
    if (allocator != nullptr) allocator->attach(strm);
    EXPECT_EQ(z.deflateInit2_(&strm, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, kStreamSize),
              Z_OK);
    Bytes out(data.size() + data.size() / 8 + 4096);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    const size_t half = data.size() / 2;
    strm.next_in = const_cast<Bytef*>(data.data());
    strm.avail_in = static_cast<uInt>(half);
    EXPECT_EQ(z.deflate(&strm, Z_SYNC_FLUSH), Z_OK);
    strm.avail_in = static_cast<uInt>(data.size() - half);
    EXPECT_EQ(z.deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(z.deflateEnd(&strm), Z_OK);
    return out;
}

// Decodes frames or members back to back with small windows, resetting between them.
Bytes inflate_with(const PlainNames& z, const Bytes& compressed, int windowBits, StreamAllocator* allocator) {
    z_stream strm{};
    if (allocator != nullptr) allocator->attach(strm);
    EXPECT_EQ(z.inflateInit2_(&strm, windowBits, ZLIB_VERSION, kStreamSize), Z_OK);
    Bytes out, window(7777);
    size_t pos = 0;
    while (pos < compressed.size()) {
        strm.next_in = const_cast<Bytef*>(compressed.data() + pos);
        strm.avail_in = static_cast<uInt>(std::min<size_t>(5000, compressed.size() - pos));
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        const uInt before = strm.avail_in;
        int status = z.inflate(&strm, Z_NO_FLUSH);
        out.insert(out.end(), window.data(), strm.next_out);
        pos += before - strm.avail_in;
        if (status == Z_STREAM_END && pos < compressed.size()) status = z.inflateReset(&strm);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            ADD_FAILURE() << "inflate " << status;
            break;
        }
    }
    EXPECT_EQ(z.inflateEnd(&strm), Z_OK);
    return out;
}

// A gzip member made by the system zlib, for the threads to decode.
Bytes system_gzip(const Bytes& data) { return testing_support::zlibCompressed(data, 31); }

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("klex-threads-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_NE(plain_names().inflate, nullptr);
    }
    void TearDown() override {
        KLEX_useQUORcompression(1);
        fs::remove_all(dir_);
    }

    // Runs `work(thread index)` on kThreads threads at once, released together.
    static void run_together(const std::function<void(int)>& work) {
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                work(t);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }

    fs::path dir_;
};

// One thread's work: its own data, streams through both sets of names, a one-shot round trip,
// decoding of a gzip member made elsewhere, and a gzip file of its own.
void round_trips(int t, bool quor, const fs::path& dir) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const Bytes data = sample(60000 + 997 * size_t(t), unsigned(t) + 1);
    const int level = quor ? (t % 11) - 1 : t % 10;  // every engine on the QUOR side
    const int windowBits = quor ? 15 : (t % 3 == 0 ? 15 : t % 3 == 1 ? 31 : -15);
    for (const PlainNames* z : {&prefixed_names(), &plain_names()}) {
        StreamAllocator compressing, decompressing;
        StreamAllocator* a = t % 2 == 0 ? &compressing : nullptr;
        StreamAllocator* b = t % 2 == 0 ? &decompressing : nullptr;
        const Bytes packed = deflate_with(*z, data, level, windowBits, a);
        if (quor) {
            ASSERT_GE(packed.size(), 4u);
            EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
        }
        // Two frames or members back to back, one from this stream and one from the system zlib.
        Bytes both = packed;
        const Bytes gzip = system_gzip(data);
        if (windowBits == 31 || quor) both.insert(both.end(), gzip.begin(), gzip.end());
        Bytes expected = data;
        if (windowBits == 31 || quor) expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_TRUE(inflate_with(*z, both, quor ? 31 : windowBits, b) == expected);
        for (StreamAllocator* allocator : {a, b}) {
            if (allocator == nullptr) continue;
            EXPECT_EQ(allocator->live(), 0u);
            EXPECT_EQ(allocator->strangers(), 0u) << "a block released through another stream's allocator";
        }

        Bytes one_shot(compressBound(uLong(data.size())));
        uLongf one_shot_size = uLongf(one_shot.size());
        ASSERT_EQ(z->compress2(one_shot.data(), &one_shot_size, data.data(), uLong(data.size()), level), Z_OK);
        Bytes back(data.size());
        uLongf back_size = uLongf(back.size());
        ASSERT_EQ(z->uncompress(back.data(), &back_size, one_shot.data(), one_shot_size), Z_OK);
        EXPECT_TRUE(back == data);
    }

    const std::string file = (dir / ("thread-" + std::to_string(t) + ".gz")).string();
    gzFile out = gzopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, data.data(), unsigned(data.size() / 3)), int(data.size() / 3));
    EXPECT_EQ(gzflush(out, Z_FINISH), Z_OK);
    EXPECT_EQ(gzwrite(out, data.data() + data.size() / 3, unsigned(data.size() - data.size() / 3)),
              int(data.size() - data.size() / 3));
    EXPECT_EQ(gzclose(out), Z_OK);
    gzFile in = gzopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    Bytes read(data.size() + 1);
    EXPECT_EQ(gzread(in, read.data(), unsigned(read.size())), int(data.size()));
    read.resize(data.size());
    EXPECT_TRUE(read == data);
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(Threads, QuorStreamsOnManyThreadsAtOnce) {
    KLEX_useQUORcompression(1);
    run_together([&](int t) { round_trips(t, true, dir_); });
}

TEST_F(Threads, ZlibStreamsOnManyThreadsAtOnce) {
    KLEX_useQUORcompression(0);
    run_together([&](int t) { round_trips(t, false, dir_); });
}

// The plain inflate and inflateEnd keep a guard while they hand a stream to zlib, which calls
// back through the same names; the guard is per thread, so zlib streams decoded on many threads
// at once through the plain names all come back whole.
TEST_F(Threads, PlainInflateHandsZlibStreamsOverOnEveryThread) {
    const PlainNames& z = plain_names();
    std::vector<Bytes> inputs, members;
    for (int t = 0; t < kThreads; ++t) {
        inputs.push_back(sample(30000, 100 + unsigned(t)));
        members.push_back(system_gzip(inputs.back()));
    }
    run_together([&](int t) {
        for (int round = 0; round < 20; ++round) {
            EXPECT_TRUE(inflate_with(z, members[size_t(t)], 31, nullptr) == inputs[size_t(t)]);
        }
    });
}

}  // namespace
