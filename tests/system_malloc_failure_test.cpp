// malloc, calloc and realloc refusing one request, for every request that a gzip-file or
// one-shot call reaches.
//
// The gzip-file layer and the one-shot calls allocate with the C library (as do libquor's
// one-shot codec and the system zlib under them), so this program replaces malloc, calloc,
// realloc and free for the whole process and forwards them to the C library's own
// implementation. While a case runs, the replacement counts requests, refuses the n-th and
// remembers every block it granted. Each case runs once with nothing refused, to count its
// requests, and then once for each n. Every run must end without a crash, with every block
// given back once the handle is closed, and with a result that never claims more than was
// done: a call that reports success did its whole job, and what was read is what the file
// holds.
//
// Sanitizer runtimes own malloc themselves; those builds skip these tests.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/samples.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#if defined(KLEX_SANITIZED) || defined(KLEX_TSAN)
#define KLEX_REPLACES_MALLOC 0
#else
#define KLEX_REPLACES_MALLOC 1
#endif

namespace {

// ---- the replacement allocator ----------------------------------------------------------------
//
// Only requests made by the libraries count (libklex, libquor, the system zlib and the codecs
// under libquor, told by the caller's address), so the test's own allocations are never
// refused. Plain globals and a fixed table: nothing here may allocate. The tests run on one
// thread.
struct Injection {
    bool armed = false;           // counting and refusing
    unsigned long requests = 0;   // library requests since arming
    unsigned long refuse_at = 0;  // the request to refuse (1-based); 0: none
    bool refused = false;
    static constexpr size_t kSlots = 4096;
    void* live[kSlots] = {};      // blocks granted to the libraries while armed, not yet freed
    size_t used = 0;              // slots ever used since the last clear
    size_t live_count = 0;
    bool table_full = false;

    struct Range {
        uintptr_t begin, end;
    };
    Range code[32] = {};  // executable segments of the libraries
    int code_count = 0;
};
Injection g_injection;

bool from_library(const void* caller) {
    const auto address = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < g_injection.code_count; ++i) {
        if (address >= g_injection.code[i].begin && address < g_injection.code[i].end) return true;
    }
    return false;
}

// Whether this request counts, and whether it is the one to refuse.
[[maybe_unused]] bool counts(const void* caller) { return g_injection.armed && from_library(caller); }
[[maybe_unused]] bool refuse(const void* caller) {
    if (!counts(caller) || ++g_injection.requests != g_injection.refuse_at) return false;
    g_injection.refused = true;
    return true;
}

[[maybe_unused]] void remember(void* block) {
    if (block == nullptr) return;
    for (size_t i = 0; i < Injection::kSlots; ++i) {
        if (g_injection.live[i] == nullptr) {
            g_injection.live[i] = block;
            ++g_injection.live_count;
            if (i >= g_injection.used) g_injection.used = i + 1;
            return;
        }
    }
    g_injection.table_full = true;
}

// True when the block was one being remembered.
[[maybe_unused]] bool forget(void* block) {
    if (block == nullptr || g_injection.live_count == 0) return false;
    for (size_t i = 0; i < g_injection.used; ++i) {
        if (g_injection.live[i] == block) {
            g_injection.live[i] = nullptr;
            --g_injection.live_count;
            return true;
        }
    }
    return false;
}

int note_library_code(dl_phdr_info* info, size_t, void*) {
    static const char* const libraries[] = {"libklex.so", "libquor.so", "libz.so", "liblz4.so",
                                            "libisal.so", "libdeflate.so", "libxxhash.so"};
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    bool wanted = false;
    for (const char* library : libraries) wanted = wanted || std::strstr(name, library) != nullptr;
    if (!wanted) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0 || g_injection.code_count == 32) continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        g_injection.code[g_injection.code_count++] = {begin, begin + segment.p_memsz};
    }
    return 0;
}

}  // namespace

#if KLEX_REPLACES_MALLOC
// Exported whatever the build's default visibility, so that the libraries' calls reach them.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

__attribute__((visibility("default"))) void* malloc(size_t size) noexcept {
    const void* caller = __builtin_return_address(0);
    if (refuse(caller)) return nullptr;
    void* block = __libc_malloc(size);
    if (counts(caller)) remember(block);
    return block;
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) noexcept {
    const void* caller = __builtin_return_address(0);
    if (refuse(caller)) return nullptr;
    void* block = __libc_calloc(count, size);
    if (counts(caller)) remember(block);
    return block;
}

__attribute__((visibility("default"))) void* realloc(void* block, size_t size) noexcept {
    const void* caller = __builtin_return_address(0);
    if (block != nullptr && size == 0) {
        forget(block);
        return __libc_realloc(block, 0);
    }
    if (refuse(caller)) return nullptr;  // the old block stays valid
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr) {
        const bool remembered = forget(block);
        if (remembered || counts(caller)) remember(moved);
    }
    return moved;
}

__attribute__((visibility("default"))) void free(void* block) noexcept {
    forget(block);
    __libc_free(block);
}
}  // extern "C"
#endif

namespace {

namespace fs = std::filesystem;

// Stops counting for a while: checks of a run's results allocate through the libraries too.
class NotCounted {
public:
    NotCounted() : was_armed_(g_injection.armed) { g_injection.armed = false; }
    ~NotCounted() { g_injection.armed = was_armed_; }
    NotCounted(const NotCounted&) = delete;
    NotCounted& operator=(const NotCounted&) = delete;

private:
    bool was_armed_;
};

// What one armed run did.
struct Tally {
    unsigned long requests = 0;
    bool refused = false;
    size_t leaked = 0;
};

Tally run_armed(unsigned long refuse_at, const std::function<void()>& body) {
    g_injection.requests = 0;
    g_injection.refuse_at = refuse_at;
    g_injection.refused = false;
    g_injection.armed = true;
    body();
    g_injection.armed = false;
    Tally tally{g_injection.requests, g_injection.refused, g_injection.live_count};
    // Forget what leaked, so that the next run counts afresh (the blocks themselves stay lost).
    for (void*& slot : g_injection.live) slot = nullptr;
    g_injection.live_count = 0;
    g_injection.used = 0;
    return tally;
}

// Runs `body` unarmed (so that one-time set-up, such as resolving the system zlib, is done),
// then armed with nothing refused, then with each request refused in turn. `body` gets
// whether the run may be expected to succeed and checks its own results.
void exhaust(const std::function<void(bool may_fail)>& body) {
    body(false);
    // After that first run, which has loaded everything the case uses (the system zlib is
    // loaded on first need).
    g_injection.code_count = 0;
    dl_iterate_phdr(note_library_code, nullptr);
    ASSERT_GE(g_injection.code_count, 2) << "libklex and libquor not found";
    const Tally clean = run_armed(0, [&] { body(false); });
    ASSERT_EQ(clean.leaked, 0u);
    ASSERT_GT(clean.requests, 0u) << "no allocation seen: is malloc replaced?";
    ASSERT_FALSE(g_injection.table_full);
    ::testing::Test::RecordProperty("allocations", std::to_string(clean.requests));
    for (unsigned long n = 1; n <= clean.requests; ++n) {
        SCOPED_TRACE("request " + std::to_string(n) + " of " + std::to_string(clean.requests) + " refused");
        const Tally tally = run_armed(n, [&] { body(true); });
        EXPECT_TRUE(tally.refused);
        EXPECT_EQ(tally.leaked, 0u) << "blocks still allocated after the close";
        if (::testing::Test::HasFatalFailure()) return;
    }
}

using Bytes = std::string;

Bytes sample(size_t size, unsigned seed) {
    return testing_support::wordSample(
        size, seed, {"malloc ", "gzip ", "member ", "frame ", "QUOR ", "\n", "handle ", "buffer ", "8192 ", "klex "});
}

class MallocFailure : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KLEX_REPLACES_MALLOC) GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
        const char* preloaded = std::getenv("LD_PRELOAD");
        if (preloaded != nullptr && std::strstr(preloaded, "vgpreload") != nullptr) {
            GTEST_SKIP() << "valgrind replaces malloc, this program's own included";
        }
        dir_ = fs::temp_directory_path() /
               ("klex-malloc-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        KLEX_useQUORcompression(1);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Reads a whole file through the gzip-file layer, nothing refused; -1 on any failure.
    static Bytes gz_contents(const std::string& file, bool* ok) {
        Bytes data;
        *ok = false;
        gzFile in = gzopen(file.c_str(), "rb");
        if (in == nullptr) return data;
        char buffer[4096];
        int got;
        while ((got = gzread(in, buffer, sizeof buffer)) > 0) data.append(buffer, size_t(got));
        *ok = got == 0 && gzclose(in) == Z_OK;
        if (got != 0) gzclose(in);
        return data;
    }

    fs::path dir_;
};

// ---- writing ----------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    bool quor;
    const char* mode;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

// Writes through several kinds of call; every call that claims success adds to `claimed`.
// Returns the result of gzclose (or a note that the open failed).
int write_through_the_layer(const std::string& file, const char* mode, Bytes& claimed, bool may_fail) {
    static const Bytes small = sample(5000, 1), large = sample(70000, 2);
    claimed.clear();
    gzFile out = gzopen(file.c_str(), mode);
    if (out == nullptr) {
        EXPECT_TRUE(may_fail) << "gzopen failed";
        return Z_ERRNO;
    }
    auto check = [&](bool ok, const char* what, const Bytes& data) {
        if (ok) {
            claimed += data;
            return;
        }
        EXPECT_TRUE(may_fail) << what << " failed";
        int errnum = Z_OK;
        const char* text = gzerror(out, &errnum);
        ASSERT_NE(text, nullptr);
        // A lack of memory shows as Z_MEM_ERROR, or as the stream failure it caused.
        EXPECT_TRUE(errnum == Z_MEM_ERROR || errnum == Z_STREAM_ERROR) << what << ": " << errnum << " " << text;
        if (errnum == Z_MEM_ERROR) {
            EXPECT_STREQ(text, "out of memory");
        }
    };
    check(gzwrite(out, small.data(), unsigned(small.size())) == int(small.size()), "gzwrite (copied)", small);
    check(gzwrite(out, large.data(), unsigned(large.size())) == int(large.size()), "gzwrite (direct)", large);
    check(gzprintf(out, "%s-%d\n", "printed", 42) == 11, "gzprintf", "printed-42\n");
    check(gzflush(out, Z_SYNC_FLUSH) == Z_OK, "gzflush sync", "");
    check(gzputs(out, "line\n") == 5, "gzputs", "line\n");
    check(gzflush(out, Z_FINISH) == Z_OK, "gzflush finish", "");
    check(gzwrite(out, small.data(), unsigned(small.size())) == int(small.size()), "gzwrite after finish", small);
    return gzclose(out);
}

class GzWriteMallocFailure : public MallocFailure, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(GzWriteMallocFailure, WhatTheCloseReportsIsInTheFile) {
    KLEX_useQUORcompression(GetParam().quor);
    const std::string file = path("out.gz");
    exhaust([&](bool may_fail) {
        Bytes claimed;
        const int closed = write_through_the_layer(file, GetParam().mode, claimed, may_fail);
        if (closed == Z_ERRNO && !fs::exists(file)) return;  // the open failed: nothing to check
        NotCounted checking;
        if (closed == Z_OK) {
            // Everything the calls claimed is in the file, and nothing else.
            bool ok = false;
            const Bytes written = gz_contents(file, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(written.size(), claimed.size());
            EXPECT_TRUE(written == claimed) << "the file holds other data than was claimed written";
        } else {
            EXPECT_TRUE(may_fail) << "gzclose " << closed;
            EXPECT_TRUE(closed == Z_MEM_ERROR || closed == Z_STREAM_ERROR) << "gzclose " << closed;
        }
        fs::remove(file);
    });
}

const WriteCase kWriteCases[] = {
    {"quor_frames", true, "wb"},
    {"quor_frames_level_9", true, "wb9"},
    {"gzip_members", false, "wb"},
    {"transparent", true, "wbT"},
};

INSTANTIATE_TEST_SUITE_P(Modes, GzWriteMallocFailure, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reading ----------------------------------------------------------------------------------

// One piece of a file to read: compressed in one format, or left plain.
enum class Format { quor, gzip, plain };

Bytes compress_piece(Format format, const Bytes& content) {
    if (format == Format::plain) return content;
    KLEX_useQUORcompression(format == Format::quor);
    z_stream strm{};
    EXPECT_EQ(deflateInit2_(&strm, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, int(sizeof strm)), Z_OK);
    Bytes out(deflateBound(&strm, content.size()) + 64, '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    strm.avail_in = uInt(content.size());
    strm.next_out = reinterpret_cast<Bytef*>(out.data());
    strm.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    deflateEnd(&strm);
    KLEX_useQUORcompression(1);
    return out;
}

struct ReadCase {
    const char* name;
    std::vector<Format> pieces;  // a plain piece only alone: it is the whole file
    unsigned buffer;             // gzbuffer size; 0: the default
    unsigned request;            // gzread length
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

class GzReadMallocFailure : public MallocFailure, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(GzReadMallocFailure, ReadsAPrefixAndReportsTheFailure) {
    const ReadCase& c = GetParam();
    Bytes file_bytes, content;
    unsigned seed = 10;
    for (Format format : c.pieces) {
        const Bytes piece = sample(60000, seed++);
        file_bytes += compress_piece(format, piece);
        content += piece;
    }
    const std::string file = path("in.gz");
    std::ofstream(file, std::ios::binary) << file_bytes;

    exhaust([&](bool may_fail) {
        gzFile in = gzopen(file.c_str(), "rb");
        if (in == nullptr) {
            EXPECT_TRUE(may_fail) << "gzopen failed";
            return;
        }
        if (c.buffer != 0) {
            EXPECT_EQ(gzbuffer(in, c.buffer), 0);
        }
        Bytes data;
        std::vector<char> buffer(c.request);
        int got;
        while ((got = gzread(in, buffer.data(), c.request)) > 0) data.append(buffer.data(), size_t(got));
        if (got < 0) {
            EXPECT_TRUE(may_fail) << "gzread failed";
            int errnum = Z_OK;
            const char* text = gzerror(in, &errnum);
            ASSERT_NE(text, nullptr);
            EXPECT_TRUE(errnum == Z_MEM_ERROR || errnum == Z_STREAM_ERROR) << errnum << " " << text;
            // A blocking error: later reads fail at once.
            EXPECT_EQ(gzread(in, buffer.data(), 1), -1);
        }
        const int closed = gzclose(in);
        EXPECT_TRUE(closed == Z_OK) << "gzclose " << closed;
        // What was delivered is the file's content, or the start of it when a read failed.
        EXPECT_TRUE(got < 0 || data.size() == content.size()) << "the end came after " << data.size() << " bytes";
        ASSERT_LE(data.size(), content.size());
        EXPECT_TRUE(data == content.substr(0, data.size())) << "read other bytes than the file holds";
    });
}

const ReadCase kReadCases[] = {
    {"quor_frames", {Format::quor, Format::quor}, 0, 10000},
    {"gzip_members", {Format::gzip, Format::gzip}, 0, 10000},
    {"quor_then_gzip", {Format::quor, Format::gzip}, 1024, 50000},
    {"plain", {Format::plain}, 0, 3000},
    {"quor_direct_into_caller_buffer", {Format::quor}, 0, 1 << 17},
};

INSTANTIATE_TEST_SUITE_P(Files, GzReadMallocFailure, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MallocFailure, GzdopenAndLineReadsReleaseEverything) {
    const std::string file = path("lines.gz");
    KLEX_useQUORcompression(1);
    const Bytes text = sample(30000, 5);
    std::ofstream(file, std::ios::binary) << compress_piece(Format::quor, text);
    exhaust([&](bool may_fail) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        gzFile in = gzdopen(fd, "rb");
        if (in == nullptr) {
            EXPECT_TRUE(may_fail);
            close(fd);  // a refused gzdopen leaves the descriptor to its caller
            return;
        }
        Bytes data;
        char line[100];
        while (gzgets(in, line, sizeof line) != nullptr) data += line;
        int errnum = Z_OK;
        gzerror(in, &errnum);
        EXPECT_TRUE(errnum == Z_OK || may_fail) << errnum;
        EXPECT_EQ(gzclose(in), Z_OK);
        EXPECT_TRUE(errnum != Z_OK || data.size() == text.size()) << "the end came after " << data.size() << " bytes";
        ASSERT_LE(data.size(), text.size());
        EXPECT_TRUE(data == text.substr(0, data.size())) << "read other bytes than the file holds";
    });
}

// ---- one-shot calls ---------------------------------------------------------------------------

TEST_F(MallocFailure, OneShotCallsAnswerMemErrorWhenMemoryRunsOut) {
    const Bytes text = sample(200000, 8);
    for (const bool quor : {true, false}) {
        SCOPED_TRACE(quor ? "QUOR frames" : "zlib streams");
        KLEX_useQUORcompression(quor);
        exhaust([&](bool may_fail) {
            std::vector<Bytef> packed(compressBound(uLong(text.size())));
            uLongf packed_size = uLongf(packed.size());
            const int status = compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()),
                                         uLong(text.size()), 6);
            if (status != Z_OK) {
                EXPECT_TRUE(may_fail);
                EXPECT_EQ(status, Z_MEM_ERROR);
                // zlib's own calls set the length to 0 on entry; the QUOR side leaves it alone.
                EXPECT_TRUE(!quor || packed_size == packed.size()) << "length written by a failed call";
                return;
            }
            std::vector<Bytef> unpacked(text.size() + 1);
            uLongf unpacked_size = uLongf(unpacked.size());
            const int back = uncompress(unpacked.data(), &unpacked_size, packed.data(), packed_size);
            if (back != Z_OK) {
                EXPECT_TRUE(may_fail);
                EXPECT_EQ(back, Z_MEM_ERROR);
                EXPECT_LE(unpacked_size, unpacked.size());
                return;
            }
            EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(unpacked.data()), unpacked_size) == text);
        });
    }
}

}  // namespace
