// Shared pieces of the libquor tests: inputs (the test corpus and generated data), a counting
// allocator for QUOR_customMem, and streaming drivers that feed the codec through windows of
// any size while checking the promises the zlib layer builds on.
#pragma once

#include <gtest/gtest.h>
#include <quor.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace quor_test {

using Bytes = std::vector<unsigned char>;

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Sample {
    std::string name;
    Bytes data;
};

// Every file of the test corpus (generated into the build tree by make_test_corpus.cpp), read once.
inline const std::vector<Sample>& corpus() {
    static const std::vector<Sample> files = [] {
        std::vector<Sample> found;
        for (const auto& entry : std::filesystem::directory_iterator(KLEX_CORPUS_DIR))
            if (entry.is_regular_file() && entry.path().filename() != "README.md")
                found.push_back({entry.path().filename().string(), read_file(entry.path())});
        std::sort(found.begin(), found.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
        return found;
    }();
    return files;
}

inline const Bytes& corpus_file(const std::string& name) {
    for (const Sample& s : corpus())
        if (s.name == name) return s.data;
    ADD_FAILURE() << "corpus file " << name << " missing from " << KLEX_CORPUS_DIR;
    static const Bytes none;
    return none;
}

// The first n bytes of a corpus file, repeated when the file is shorter.
inline Bytes text_slice(std::size_t n, const std::string& name = "alice29.txt") {
    const Bytes& file = corpus_file(name);
    Bytes out(n);
    for (std::size_t i = 0; i < n && !file.empty(); ++i) out[i] = file[i % file.size()];
    return out;
}

inline Bytes random_bytes(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// Random letters from an alphabet of the given size: compressible, but without long matches.
inline Bytes small_alphabet(std::size_t n, unsigned letters, std::uint32_t seed = 2) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>('a' + rng() % letters);
    return out;
}

inline Bytes repetitive_text(std::size_t n) {
    static const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(line[i % line.size()]);
    return out;
}

// Generated inputs of n bytes, one of each kind.
inline std::vector<Sample> generated_samples(std::size_t n) {
    return {{"zeros", Bytes(n, 0)},
            {"random", random_bytes(n)},
            {"repetitive", repetitive_text(n)},
            {"alphabet2", small_alphabet(n, 2)},
            {"alphabet16", small_alphabet(n, 16)}};
}

// The round-trip inputs: every corpus file and 300000 bytes of each generated kind.
inline std::vector<const Sample*> round_trip_inputs() {
    static const std::vector<Sample> generated = generated_samples(300000);
    std::vector<const Sample*> inputs;
    for (const Sample& s : corpus()) inputs.push_back(&s);
    for (const Sample& s : generated) inputs.push_back(&s);
    return inputs;
}

// True under valgrind and the sanitizers, where every instruction costs many times more.
inline bool under_slow_checker() {
#if defined(KLEX_SANITIZED)
    return true;
#elif defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

inline bool lzma2_level(int level) {
    return QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).method == QUOR_METHOD_LZMA2;
}

// The LZMA2 levels cost their time in liblzma's match finders, and every preset runs the same
// framing code: under a slow checker, tests sample them (the first, the first of liblzma's
// normal mode, the strongest) and give them the first 32 KiB of each input.
inline bool sampled_out(int level) {
    return under_slow_checker() && lzma2_level(level) && level != 10 && level != 14 && level != QUOR_maxCLevel();
}
inline Bytes input_at(const Bytes& data, int level) {
    const std::size_t cut = std::size_t(32) << 10;
    if (!under_slow_checker() || !lzma2_level(level) || data.size() <= cut) return data;
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
}

// Every level the library offers, so that new levels are covered as they appear (sampled at the
// LZMA2 levels under a slow checker).
inline std::vector<int> all_levels() {
    std::vector<int> levels;
    for (int level = QUOR_minCLevel(); level <= QUOR_maxCLevel(); ++level)
        if (!sampled_out(level)) levels.push_back(level);
    return levels;
}

// One level per engine and the ends of the range (under a slow checker, the first LZMA2 level
// stands for the strongest: the same code, a far cheaper match finder).
inline std::vector<int> representative_levels() {
    const int strongest = under_slow_checker() ? 10 : QUOR_maxCLevel();
    std::vector<int> levels = {QUOR_minCLevel(), 0, 1, 2, QUOR_defaultCLevel(), 9, strongest};
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    return levels;
}

// A QUOR_customMem that counts what passes through it and can fail one allocation on purpose.
// It takes a lock, so that a stream calling another stream's allocator from its own thread
// shows up as a leak or a foreign free rather than as a data race.
class CountingAllocator {
public:
    QUOR_customMem mem() { return {&CountingAllocator::allocate, &CountingAllocator::release, this}; }

    long fail_at = -1;           // index of the allocation to refuse (-1: none)
    bool failure_injected = false;
    std::size_t allocations = 0;  // attempts, the refused one included
    std::size_t live_bytes = 0;
    std::size_t peak_bytes = 0;
    std::size_t unknown_frees = 0;

    std::size_t live_blocks() const { return blocks_.size(); }

private:
    static void* allocate(void* opaque, std::size_t size) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (static_cast<long>(self->allocations++) == self->fail_at) {
            self->failure_injected = true;
            return nullptr;
        }
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p == nullptr) return nullptr;
        self->blocks_[p] = size;
        self->live_bytes += size;
        self->peak_bytes = std::max(self->peak_bytes, self->live_bytes);
        return p;
    }
    static void release(void* opaque, void* address) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        if (address == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = self->blocks_.find(address);
        if (it == self->blocks_.end()) {
            ++self->unknown_frees;
            return;
        }
        self->live_bytes -= it->second;
        self->blocks_.erase(it);
        std::free(address);
    }

    std::mutex mutex_;
    std::map<void*, std::size_t> blocks_;
};

// How a stream is fed: the largest input and output window of each call.
struct Windows {
    std::size_t in = 1 << 16;
    std::size_t out = 1 << 16;
};

inline std::string describe(const Windows& w) {
    return "in " + std::to_string(w.in) + " out " + std::to_string(w.out);
}

struct Encoded {
    std::size_t error = 0;  // the first error code returned, 0 when none
    Bytes frame;
    bool ok() const { return error == 0; }
};

// Flushes after these input sizes; after_flush sees the bytes written so far and the input
// given so far once each flush has completed.
struct FlushPlan {
    std::vector<std::size_t> at;
    std::function<void(const Bytes& written, std::size_t given)> after_flush;
};

// Streams `data` into one frame on an initialised stream, through the given windows, checking
// on every call that a call which leaves output room and writes nothing has taken all its input,
// and that QUOR_flushStream and QUOR_endStream do not report more to write, again and again,
// while writing nothing into the room they have.
inline Encoded stream_frame(QUOR_CStream* zcs, const Bytes& data, Windows w, const FlushPlan& flushes = {}) {
    Encoded enc;
    std::size_t given = 0;
    // Records the first error: a code the library returned, or 1 for a fault found here.
    auto failed = [&](std::size_t r) {
        if (QUOR_isError(r) && enc.error == 0) enc.error = r;
        return enc.error != 0;
    };
    Bytes window(w.out);
    const std::size_t runaway = 2 * data.size() + (std::size_t(1) << 20);
    auto write_window = [&](auto call) -> std::size_t {
        QUOR_outBuffer out{window.data(), window.size(), 0};
        std::size_t r = call(out);
        EXPECT_LE(out.pos, out.size);
        enc.frame.insert(enc.frame.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(std::min(out.pos, out.size)));
        if (enc.frame.size() > runaway && enc.error == 0) {
            ADD_FAILURE() << "the frame grows without end";
            enc.error = 1;
        }
        return r;
    };
    // Calls a flush or end until it reports nothing left; false on an error or a stall.
    auto drain = [&](auto call, const char* name) {
        for (int idle = 0;;) {
            std::size_t before = enc.frame.size();
            std::size_t r = write_window(call);
            if (failed(r)) return false;
            if (r == 0) return true;
            idle = enc.frame.size() == before ? idle + 1 : 0;
            if (idle == 2) {
                ADD_FAILURE() << name << " keeps reporting more to write but writes none";
                enc.error = 1;
                return false;
            }
        }
    };
    std::size_t next_flush = 0;
    while (given < data.size() || next_flush < flushes.at.size()) {
        std::size_t stop = next_flush < flushes.at.size() ? std::min(flushes.at[next_flush], data.size()) : data.size();
        while (given < stop) {
            std::size_t chunk = std::min(w.in, stop - given);
            QUOR_inBuffer in{data.data() + given, chunk, 0};
            std::size_t produced = 0;
            std::size_t r = write_window([&](QUOR_outBuffer& out) {
                std::size_t res = QUOR_compressStream(zcs, &out, &in);
                produced = out.pos;
                return res;
            });
            if (failed(r)) return enc;
            EXPECT_LE(in.pos, in.size);
            if (produced == 0 && in.pos != in.size) {
                ADD_FAILURE() << "compressStream left output room, wrote nothing and kept input";
                enc.error = 1;
                return enc;
            }
            given += in.pos;
        }
        if (next_flush < flushes.at.size()) {
            ++next_flush;
            if (!drain([&](QUOR_outBuffer& out) { return QUOR_flushStream(zcs, &out); }, "flushStream")) return enc;
            if (flushes.after_flush) flushes.after_flush(enc.frame, given);
        }
    }
    drain([&](QUOR_outBuffer& out) { return QUOR_endStream(zcs, &out); }, "endStream");
    return enc;
}

// Compresses `data` into one frame with a stream of its own.
inline Encoded stream_compress(const Bytes& data, int level, Windows w = {}, const Bytes* dict = nullptr,
                               unsigned long long pledged = QUOR_CONTENTSIZE_UNKNOWN,
                               const FlushPlan& flushes = {}) {
    QUOR_CStream* zcs = QUOR_createCStream();
    if (zcs == nullptr) {
        ADD_FAILURE() << "QUOR_createCStream failed";
        return {1, {}};
    }
    QUOR_parameters params = QUOR_getParams(level, pledged, dict ? dict->size() : 0);
    Encoded enc;
    std::size_t r = QUOR_initCStream_advanced(zcs, dict ? dict->data() : nullptr, dict ? dict->size() : 0, params, pledged);
    if (QUOR_isError(r))
        enc.error = r;
    else
        enc = stream_frame(zcs, data, w, flushes);
    QUOR_freeCStream(zcs);
    return enc;
}

struct Decoded {
    std::size_t result = 0;  // last return: 0 when the frame is complete, else a hint or an error
    Bytes out;
    std::size_t consumed = 0;  // input bytes taken
    bool stuck = false;        // a call with input and output room did nothing
    // A call took all the input it was given while decoded bytes, or the frame's end, still
    // waited: a caller that stops calling once its input is used up (as the zlib layer does)
    // would never see them.
    bool stranded = false;
    bool complete() const { return result == 0 && !stuck; }
    bool failed() const { return QUOR_isError(result) != 0; }
};

// Decodes one frame from src on an initialised stream through the given windows, up to the
// frame's end (QUOR_decompressStream returns 0), an error, or the end of the input. After every
// call that took all its input it makes one call with no input: output (or the frame's end)
// from that call marks the decoding as stranded. Once all the input is taken it goes on calling
// with no input while output appears.
inline Decoded stream_decode(QUOR_DStream* zds, const unsigned char* src, std::size_t size, Windows w,
                             std::size_t max_output = std::size_t(1) << 28) {
    Decoded dec;
    Bytes window(w.out);
    // One call with `chunk` bytes of input; false when decoding is over (or broken).
    auto step = [&](std::size_t chunk, QUOR_inBuffer& in, QUOR_outBuffer& out) {
        in = {src + dec.consumed, chunk, 0};
        out = {window.data(), window.size(), 0};
        dec.result = QUOR_decompressStream(zds, &out, &in);
        if (in.pos > in.size || out.pos > out.size) {
            ADD_FAILURE() << "decompressStream advanced a cursor past its size";
            dec.stuck = true;
            return false;
        }
        dec.out.insert(dec.out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(out.pos));
        dec.consumed += in.pos;
        return !QUOR_isError(dec.result) && dec.result != 0;
    };
    for (;;) {
        std::size_t chunk = std::min(w.in, size - dec.consumed);
        QUOR_inBuffer in;
        QUOR_outBuffer out;
        if (!step(chunk, in, out)) return dec;
        if (chunk > 0 && in.pos == chunk) {
            QUOR_inBuffer probe_in;
            QUOR_outBuffer probe_out;
            bool more = step(0, probe_in, probe_out);
            if (probe_out.pos > 0 || dec.result == 0) dec.stranded = true;
            if (!more) return dec;
        } else if (in.pos == 0 && out.pos == 0) {
            // No progress: fine only when there is no input left to give.
            dec.stuck = chunk > 0;
            return dec;
        }
        if (dec.out.size() > max_output) return dec;
    }
}

inline Decoded stream_decompress(const Bytes& frame, Windows w = {}, const Bytes* dict = nullptr) {
    QUOR_DStream* zds = QUOR_createDStream();
    if (zds == nullptr) {
        ADD_FAILURE() << "QUOR_createDStream failed";
        return {};
    }
    std::size_t r = dict ? QUOR_initDStream_usingDict(zds, dict->data(), dict->size()) : QUOR_initDStream(zds);
    Decoded dec;
    if (QUOR_isError(r))
        dec.result = r;
    else
        dec = stream_decode(zds, frame.data(), frame.size(), w);
    QUOR_freeDStream(zds);
    return dec;
}

inline Encoded oneshot_compress(const Bytes& data, int level) {
    Encoded enc;
    enc.frame.resize(QUOR_compressBound(data.size()));
    std::size_t r = QUOR_compress(enc.frame.data(), enc.frame.size(), data.data(), data.size(), level);
    if (QUOR_isError(r)) {
        enc.error = r;
        enc.frame.clear();
    } else {
        enc.frame.resize(r);
    }
    return enc;
}

// Decodes every frame of src with QUOR_decompress into exactly `capacity` bytes; an error
// leaves `result` holding it.
struct OneShot {
    std::size_t result;
    Bytes out;
};
inline OneShot oneshot_decompress(const Bytes& src, std::size_t capacity) {
    OneShot d{0, Bytes(capacity)};
    d.result = QUOR_decompress(d.out.data(), d.out.size(), src.data(), src.size());
    if (!QUOR_isError(d.result)) d.out.resize(std::min(d.result, capacity));
    return d;
}

// Compares two byte strings, saying where they part rather than printing megabytes.
inline ::testing::AssertionResult same_bytes(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                         << ", first difference at " << (diff.first - expected.begin());
}

}  // namespace quor_test
