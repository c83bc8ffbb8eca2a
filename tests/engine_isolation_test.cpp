// A program that uses libdeflate itself, through the system's libdeflate.so with its own
// allocator hook, next to libquor streams at the levels libquor codes with libdeflate: each
// side's allocations must reach its own allocator only (the program's hook sees exactly the
// program's compressors and decompressors, the stream's QUOR_customMem sees the stream's
// libdeflate state), in either order of first use.
#include <libdeflate.h>
#include <quor.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "support/quor_stream_drivers.h"
#include "support/samples.h"

namespace {

using namespace testing_support;

// Records every block it hands out, and frees it only when it is its own: a block from another
// allocator counts as foreign and is left alone.
struct Heap {
    std::map<void*, std::size_t> live;
    std::vector<std::size_t> sizes;  // of every allocation, in order
    std::size_t frees = 0;
    std::size_t foreign_frees = 0;

    void* allocate(std::size_t size) {
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p == nullptr) return nullptr;
        live[p] = size;
        sizes.push_back(size);
        return p;
    }
    void release(void* p) {
        if (p == nullptr) return;
        auto it = live.find(p);
        if (it == live.end()) {
            ++foreign_frees;
            return;
        }
        live.erase(it);
        ++frees;
        std::free(p);
    }
    bool saw_size(std::size_t size) const {
        for (std::size_t s : sizes)
            if (s == size) return true;
        return false;
    }
};

// The program's libdeflate hook takes no context: it reaches its heap through this.
Heap* g_program_heap = nullptr;
void* programMalloc(std::size_t size) { return g_program_heap->allocate(size); }
void programFree(void* p) { g_program_heap->release(p); }

void* quorAlloc(void* opaque, std::size_t size) { return static_cast<Heap*>(opaque)->allocate(size); }
void quorFree(void* opaque, void* p) { static_cast<Heap*>(opaque)->release(p); }

// The levels libquor codes with libdeflate, and libdeflate's level for each.
std::vector<QUOR_parameters> libdeflate_levels() {
    std::vector<QUOR_parameters> found;
    for (int level = QUOR_minCLevel(); level <= QUOR_maxCLevel(); ++level) {
        QUOR_parameters p = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        if (p.engine == QUOR_ENGINE_LIBDEFLATE) found.push_back(p);
    }
    return found;
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using ProgramCompressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;
using ProgramDecompressor = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

struct CStreamDeleter {
    void operator()(QUOR_CStream* s) const { QUOR_freeCStream(s); }
};
using QuorStream = std::unique_ptr<QUOR_CStream, CStreamDeleter>;

class EngineIsolation : public ::testing::Test {
protected:
    void SetUp() override {
        g_program_heap = &program_;
        libdeflate_set_memory_allocator(programMalloc, programFree);
        levels_ = libdeflate_levels();
        ASSERT_FALSE(levels_.empty()) << "no level is coded with libdeflate";
    }
    void TearDown() override {
        libdeflate_set_memory_allocator(std::malloc, std::free);
        g_program_heap = nullptr;
    }

    // The size of one allocation the program's libdeflate makes for a compressor at a level
    // (libquor's copy of libdeflate asks the same for its own).
    std::size_t compressor_size(int engine_level) {
        std::size_t before = program_.sizes.size();
        ProgramCompressor c(libdeflate_alloc_compressor(engine_level));
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(program_.sizes.size(), before + 1) << "the program's hook missed its compressor";
        ++program_objects_;
        return program_.sizes.size() == before + 1 ? program_.sizes.back() : 0;
    }

    // A stream whose every allocation goes through quor_.
    QuorStream stream_at(const QUOR_parameters& p) {
        QuorStream s(QUOR_createCStream_advanced({quorAlloc, quorFree, &quor_}));
        EXPECT_NE(s, nullptr);
        if (s != nullptr) {
            EXPECT_FALSE(QUOR_isError(QUOR_initCStream_advanced(s.get(), nullptr, 0, p, QUOR_CONTENTSIZE_UNKNOWN)));
        }
        return s;
    }

    // Compresses data on the stream and checks that the frame decodes back to it.
    void quor_round_trip(QUOR_CStream* s, const Bytes& data) {
        Encoded enc = streamFrame(s, data, {});
        ASSERT_TRUE(enc.ok()) << QUOR_getErrorName(enc.error);
        OneShot back = oneShotDecompress(enc.frame, data.size());
        ASSERT_FALSE(QUOR_isError(back.result)) << QUOR_getErrorName(back.result);
        EXPECT_TRUE(sameBytes(data, back.out));
    }

    // The program's own deflate round trip with its compressor and decompressor.
    void program_round_trip(libdeflate_compressor* c, libdeflate_decompressor* d, const Bytes& data) {
        Bytes packed(libdeflate_deflate_compress_bound(c, data.size()));
        std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), packed.data(), packed.size());
        ASSERT_GT(n, 0u);
        Bytes back(data.size());
        std::size_t got = 0;
        ASSERT_EQ(libdeflate_deflate_decompress(d, packed.data(), n, back.data(), back.size(), &got), LIBDEFLATE_SUCCESS);
        back.resize(got);
        EXPECT_TRUE(sameBytes(data, back));
    }

    void expect_each_side_saw_its_own() {
        EXPECT_EQ(program_.sizes.size(), program_objects_) << "the program's hook saw allocations it did not make";
        EXPECT_EQ(program_.frees, program_objects_) << "the program's frees went elsewhere";
        EXPECT_EQ(program_.foreign_frees, 0u) << "the program's hook freed blocks it never gave";
        EXPECT_TRUE(program_.live.empty()) << program_.live.size() << " program blocks never freed";
        EXPECT_EQ(quor_.foreign_frees, 0u) << "libquor's allocator freed blocks it never gave";
        EXPECT_TRUE(quor_.live.empty()) << quor_.live.size() << " libquor blocks never freed";
    }

    Heap program_;
    Heap quor_;
    std::size_t program_objects_ = 0;  // compressors and decompressors the program allocated
    std::vector<QUOR_parameters> levels_;
    const Bytes data_ = smallAlphabet(200000, 20);
};

// The program sets its hook and holds libdeflate objects before libquor first uses libdeflate,
// and keeps using them, and allocating more, between libquor's streams.
TEST_F(EngineIsolation, ProgramFirstThenStreamsAtEveryLibdeflateLevel) {
    ProgramCompressor held(libdeflate_alloc_compressor(levels_.front().engineLevel));
    ProgramDecompressor decoder(libdeflate_alloc_decompressor());
    ASSERT_NE(held, nullptr);
    ASSERT_NE(decoder, nullptr);
    program_objects_ += 2;
    for (const QUOR_parameters& p : levels_) {
        SCOPED_TRACE("level " + std::to_string(p.compressionLevel));
        const std::size_t engine_state = compressor_size(p.engineLevel);
        {
            QuorStream s = stream_at(p);
            ASSERT_NE(s, nullptr);
            quor_round_trip(s.get(), data_);
            program_round_trip(held.get(), decoder.get(), data_);
        }
        EXPECT_TRUE(quor_.saw_size(engine_state)) << "the stream's libdeflate state bypassed its allocator";
    }
    held.reset();
    decoder.reset();
    expect_each_side_saw_its_own();
}

// libquor uses libdeflate first; the program sets its hook while a stream holds libdeflate
// state, and libquor frees that state and allocates more afterwards.
TEST_F(EngineIsolation, StreamFirstThenProgramHookThenStreams) {
    libdeflate_set_memory_allocator(std::malloc, std::free);
    const QUOR_parameters& p = levels_.back();
    QuorStream before = stream_at(p);
    ASSERT_NE(before, nullptr);
    quor_round_trip(before.get(), data_);

    libdeflate_set_memory_allocator(programMalloc, programFree);
    const std::size_t engine_state = compressor_size(p.engineLevel);
    ProgramCompressor held(libdeflate_alloc_compressor(p.engineLevel));
    ProgramDecompressor decoder(libdeflate_alloc_decompressor());
    ASSERT_NE(held, nullptr);
    ASSERT_NE(decoder, nullptr);
    program_objects_ += 2;
    before.reset();

    quor_.sizes.clear();
    {
        QuorStream after = stream_at(p);
        ASSERT_NE(after, nullptr);
        quor_round_trip(after.get(), data_);
        program_round_trip(held.get(), decoder.get(), data_);
    }
    EXPECT_TRUE(quor_.saw_size(engine_state)) << "the stream's libdeflate state bypassed its allocator";
    held.reset();
    decoder.reset();
    expect_each_side_saw_its_own();
}

}  // namespace
