// QUOR codec benchmark: every level one-shot and streaming (64 KiB caller buffers), each
// engine's own API at the matching setting (for the LZMA2 levels liblzma's raw LZMA2 encoder and
// decoder at the matching preset, one call over the whole input), LZ4F with its content
// checksum, the system zlib at
// levels 1, 6 and 9, and memcpy, side by side on the corpus and on a larger input (built by
// bench/build_large_input.sh and cached in the build directory). Then the targets as ratios
// measured in this run, the level order on the corpus, the memory each level's streams hold, and
// QUOR levels up to 9 against the system zlib at every level 1 to 9 on the larger input and the
// corpus together (the level table's targets).
//
//   quor_bench [--corpus-only | --large-only | --zlib-levels-only | --chart-csv FILE
//              [--chart-sample-mib N]] [--levels FIRST..LAST] [--min-time SECONDS] [--rounds N]
//              [--large-input PATH]
//
// (--chart-csv measures only the figures of the level charts, every level beside zlib,
// libdeflate, ISA-L, LZ4 frames and xz, on the larger input and the corpus together, the LZMA2
// levels and xz on an N MiB sample of it (16 by default, 0 for all of it), and writes them to
// FILE for bench/plot_levels.py.)
//
// (--large-input names the larger input's file, built there when missing. --levels limits the
// QUOR levels measured, for tuning; the targets then list what they can. The LZMA2 levels take
// minutes on the larger input, level 19 most: `--levels -10..9` leaves them out, `--levels
// 10..19` measures only them.)
//
// Speeds are MB/s of uncompressed data, each the best of repeated runs lasting at least the
// minimum time (0.3 s by default) and at least N rounds (2 by default), so that a shared, noisy
// machine disturbs them least.
#include <klex.h>
#include <quor.h>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <xxh_x86dispatch.h>

#include "../tests/support/system_zlib.h"

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef QUOR_BENCH_LARGE_INPUT
#define QUOR_BENCH_LARGE_INPUT "quor_bench_large.bin"
#endif
#ifndef QUOR_BENCH_BUILD_SCRIPT
#define QUOR_BENCH_BUILD_SCRIPT "bench/build_large_input.sh"
#endif

namespace {

using Bytes = std::vector<unsigned char>;

double g_minTime = 0.3;
int g_minRounds = 2;
int g_firstLevel = QUOR_minCLevel();
int g_lastLevel = QUOR_maxCLevel();
constexpr int kStrongestDeflateLevel = 9;
constexpr int kFirstLzma2Level = 10;

bool measured(int level) { return level >= g_firstLevel && level <= g_lastLevel; }

// The level that runs LZ4 at its default acceleration (1): the fast end's reference.
int lz4DefaultLevel() {
    for (int level = -1; level >= QUOR_minCLevel(); --level) {
        QUOR_parameters p = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        if (p.engine == QUOR_ENGINE_LZ4 && p.engineLevel == 1) return level;
    }
    return 1;
}

// What a level codes with, as the tables show it.
std::string settingOf(int level) {
    QUOR_parameters p = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
    const std::string block = ", " + std::to_string((size_t{1} << p.blockLog) >> 10) + " KiB";
    switch (p.engine) {
    case QUOR_ENGINE_LZ4:
        return "LZ4 accel " + std::to_string(p.engineLevel) + block;
    case QUOR_ENGINE_ISAL:
        return "ISA-L " + std::to_string(p.engineLevel) + block;
    case QUOR_ENGINE_LIBDEFLATE:
        return "libdeflate " + std::to_string(p.engineLevel) + block;
    case QUOR_ENGINE_LZMA:
        return "LZMA2 preset " + std::to_string(p.engineLevel) + block;
    default:
        return "stored" + block;
    }
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quor_bench: %s\n", what.c_str());
    std::exit(1);
}

Bytes readFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) die("cannot open " + path);
    Bytes data;
    unsigned char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
    return data;
}

Bytes readCorpus() {
    std::vector<std::string> names;
    DIR* dir = opendir(KLEX_CORPUS_DIR);
    if (dir == nullptr) die("cannot read the corpus at " KLEX_CORPUS_DIR);
    while (dirent* entry = readdir(dir)) {
        std::string path = std::string(KLEX_CORPUS_DIR) + "/" + entry->d_name;
        struct stat st;
        if (entry->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    Bytes all;
    for (const auto& name : names) {
        Bytes file = readFile(name);
        all.insert(all.end(), file.begin(), file.end());
    }
    return all;
}

std::string g_largeInput = QUOR_BENCH_LARGE_INPUT;

Bytes largeInput() {
    struct stat st;
    if (stat(g_largeInput.c_str(), &st) != 0) {
        std::string command = std::string("sh '") + QUOR_BENCH_BUILD_SCRIPT + "' '" + g_largeInput + "'";
        if (std::system(command.c_str()) != 0) die("could not build the large input: " + command);
    }
    return readFile(g_largeInput);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- the system zlib, loaded apart from libklex (which exports zlib's names too) -----------
struct SystemZlib {
    decltype(&::compress2) compress2 = SYSTEM_ZLIB(compress2);
    decltype(&::uncompress) uncompress = SYSTEM_ZLIB(uncompress);
    decltype(&::compressBound) compressBound = SYSTEM_ZLIB(compressBound);
};

const SystemZlib& zlib() {
    static SystemZlib lib;
    return lib;
}

// ---- codecs under test ----------------------------------------------------------------------
struct Codec {
    std::string name;
    std::function<size_t(const Bytes& in, Bytes& out)> compress;                 // returns size
    std::function<void(const Bytes& frame, size_t frameSize, Bytes& out)> decompress;  // fills out
};

Codec memcpyCodec() {
    return {"memcpy",
            [](const Bytes& in, Bytes& out) {
                out.resize(in.size());
                std::memcpy(out.data(), in.data(), in.size());
                return in.size();
            },
            [](const Bytes& frame, size_t size, Bytes& out) { std::memcpy(out.data(), frame.data(), size); }};
}

void check(size_t result, const char* what) {
    if (QUOR_isError(result)) die(std::string(what) + ": " + QUOR_getErrorName(result));
}

Codec quorOneShot(int level) {
    return {"QUOR " + std::to_string(level) + " one-shot",
            [level](const Bytes& in, Bytes& out) {
                out.resize(QUOR_compressBound(in.size()));
                size_t r = QUOR_compress(out.data(), out.size(), in.data(), in.size(), level);
                check(r, "QUOR_compress");
                return r;
            },
            [](const Bytes& frame, size_t size, Bytes& out) {
                check(QUOR_decompress(out.data(), out.size(), frame.data(), size), "QUOR_decompress");
            }};
}

constexpr size_t kCallerBuffer = 64 * 1024;

// The next 64 KiB of the result as the caller's output buffer. Output lands where one-shot
// puts it, so streaming and one-shot do the same work apart from the chunking (a separate
// buffer drained into the result would add a copy of every byte that one-shot never makes).
QUOR_outBuffer callerWindow(Bytes& out, size_t produced) {
    return {out.data() + produced, std::min(kCallerBuffer, out.size() - produced), 0};
}

// Streams through 64 KiB caller buffers: input handed over 64 KiB at a time, output given
// 64 KiB of room at a time.
Codec quorStreaming(int level, QUOR_customMem mem = {}) {
    return {"QUOR " + std::to_string(level) + " stream",
            [level, mem](const Bytes& in, Bytes& out) {
                out.resize(QUOR_compressBound(in.size()));
                QUOR_CStream* zcs = QUOR_createCStream_advanced(mem);
                check(QUOR_initCStream(zcs, level), "QUOR_initCStream");
                size_t produced = 0;
                for (size_t pos = 0; pos < in.size();) {
                    QUOR_inBuffer input{in.data() + pos, std::min(kCallerBuffer, in.size() - pos), 0};
                    while (input.pos < input.size) {
                        QUOR_outBuffer o = callerWindow(out, produced);
                        check(QUOR_compressStream(zcs, &o, &input), "QUOR_compressStream");
                        produced += o.pos;
                    }
                    pos += input.size;
                }
                size_t left;
                do {
                    QUOR_outBuffer o = callerWindow(out, produced);
                    left = QUOR_endStream(zcs, &o);
                    check(left, "QUOR_endStream");
                    produced += o.pos;
                } while (left > 0);
                QUOR_freeCStream(zcs);
                return produced;
            },
            [mem](const Bytes& frame, size_t size, Bytes& out) {
                QUOR_DStream* zds = QUOR_createDStream_advanced(mem);
                QUOR_initDStream(zds);
                size_t produced = 0, r = 1;
                for (size_t pos = 0; r != 0;) {
                    QUOR_inBuffer input{frame.data() + pos, std::min(kCallerBuffer, size - pos), 0};
                    QUOR_outBuffer o = callerWindow(out, produced);
                    r = QUOR_decompressStream(zds, &o, &input);
                    check(r, "QUOR_decompressStream");
                    produced += o.pos;
                    pos += input.pos;
                    if (r != 0 && input.pos == 0 && o.pos == 0) die("QUOR stream made no progress");
                }
                QUOR_freeDStream(zds);
            }};
}

// The framing without the checksum: whole buffers through the stream API, with the content
// checksum off (decoding goes straight from input to output; compression copies its input
// into the block buffer once).
Codec quorWithoutChecksum(int level) {
    return {"QUOR " + std::to_string(level) + " no checksum",
            [level](const Bytes& in, Bytes& out) {
                out.resize(QUOR_compressBound(in.size()));
                QUOR_parameters p = QUOR_getParams(level, in.size(), 0);
                p.checksumFlag = 0;
                QUOR_CStream* zcs = QUOR_createCStream();
                check(QUOR_initCStream_advanced(zcs, nullptr, 0, p, in.size()), "QUOR_initCStream_advanced");
                QUOR_inBuffer input{in.data(), in.size(), 0};
                QUOR_outBuffer o{out.data(), out.size(), 0};
                check(QUOR_compressStream(zcs, &o, &input), "QUOR_compressStream");
                if (QUOR_endStream(zcs, &o) != 0) die("QUOR_endStream did not finish in bound-sized room");
                QUOR_freeCStream(zcs);
                return o.pos;
            },
            [](const Bytes& frame, size_t size, Bytes& out) {
                QUOR_DStream* zds = QUOR_createDStream();
                QUOR_initDStream(zds);
                QUOR_inBuffer input{frame.data(), size, 0};
                QUOR_outBuffer o{out.data(), out.size(), 0};
                if (QUOR_decompressStream(zds, &o, &input) != 0) die("QUOR_decompressStream did not finish");
                QUOR_freeDStream(zds);
            }};
}

Codec lz4Raw(int acceleration) {
    return {"LZ4 accel " + std::to_string(acceleration),
            [acceleration](const Bytes& in, Bytes& out) {
                out.resize(LZ4_compressBound(static_cast<int>(in.size())));
                return static_cast<size_t>(LZ4_compress_fast(reinterpret_cast<const char*>(in.data()),
                                                             reinterpret_cast<char*>(out.data()),
                                                             static_cast<int>(in.size()),
                                                             static_cast<int>(out.size()), acceleration));
            },
            [](const Bytes& frame, size_t size, Bytes& out) {
                if (LZ4_decompress_safe(reinterpret_cast<const char*>(frame.data()), reinterpret_cast<char*>(out.data()),
                                        static_cast<int>(size), static_cast<int>(out.size())) < 0) {
                    die("LZ4_decompress_safe failed");
                }
            }};
}

// LZ4 itself doing what a stream through 64 KiB caller buffers must do when its blocks are larger
// than those buffers, with no framing and no checksum: linked blocks of blockSize bytes (QUOR's
// at that level), each found by a 4-byte size. Compression copies the input into a window after
// the 64 KiB of history, codes each full block into a block buffer, copies it out and moves the
// history; decoding gathers each block's payload, decodes it after the history in the window,
// copies it out and moves the history (the one step a second window's memory could spare).
// Its ratio to the one-call rows is the ceiling for streaming at these buffer sizes.
constexpr size_t kHistory = 64 * 1024;  // what an LZ4 block may refer to

Codec lz4Windowed(int acceleration, size_t blockSize) {
    return {"LZ4 accel " + std::to_string(acceleration) + " 64K windows",
            [acceleration, blockSize](const Bytes& in, Bytes& out) {
                const int bound = LZ4_compressBound(static_cast<int>(blockSize));
                out.resize(in.size() / blockSize * (bound + 4) + bound + 4);
                Bytes window(kHistory + blockSize), block(bound);
                LZ4_stream_t* stream = LZ4_createStream();
                size_t filled = 0, produced = 0;
                auto emit = [&] {
                    int n = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(window.data() + kHistory),
                                                       reinterpret_cast<char*>(block.data()), static_cast<int>(filled),
                                                       bound, acceleration);
                    if (n <= 0) die("LZ4_compress_fast_continue failed");
                    std::memcpy(out.data() + produced, &n, 4);
                    produced += 4;
                    for (size_t at = 0; at < static_cast<size_t>(n); at += kCallerBuffer) {
                        size_t piece = std::min(kCallerBuffer, static_cast<size_t>(n) - at);
                        std::memcpy(out.data() + produced, block.data() + at, piece);
                        produced += piece;
                    }
                    LZ4_saveDict(stream, reinterpret_cast<char*>(window.data()), static_cast<int>(kHistory));
                    filled = 0;
                };
                for (size_t pos = 0; pos < in.size();) {
                    size_t piece = std::min({kCallerBuffer, in.size() - pos, blockSize - filled});
                    std::memcpy(window.data() + kHistory + filled, in.data() + pos, piece);
                    filled += piece;
                    pos += piece;
                    if (filled == blockSize && pos < in.size()) emit();
                }
                if (filled > 0) emit();
                LZ4_freeStream(stream);
                return produced;
            },
            [blockSize](const Bytes& frame, size_t size, Bytes& out) {
                const int bound = LZ4_compressBound(static_cast<int>(blockSize));
                Bytes window(kHistory + blockSize), gather(bound);
                size_t history = 0, produced = 0;
                for (size_t pos = 0; pos < size;) {
                    int n;
                    std::memcpy(&n, frame.data() + pos, 4);
                    pos += 4;
                    for (size_t at = 0; at < static_cast<size_t>(n); at += kCallerBuffer) {
                        size_t piece = std::min(kCallerBuffer, static_cast<size_t>(n) - at);
                        std::memcpy(gather.data() + at, frame.data() + pos + at, piece);
                    }
                    pos += static_cast<size_t>(n);
                    char* dst = reinterpret_cast<char*>(window.data() + kHistory);
                    int got = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(gather.data()), dst, n,
                                                            static_cast<int>(blockSize), dst - history,
                                                            static_cast<int>(history));
                    if (got < 0) die("LZ4_decompress_safe_usingDict failed");
                    for (size_t at = 0; at < static_cast<size_t>(got); at += kCallerBuffer) {
                        size_t piece = std::min(kCallerBuffer, static_cast<size_t>(got) - at);
                        std::memcpy(out.data() + produced + at, dst + at, piece);
                    }
                    produced += static_cast<size_t>(got);
                    history = std::min(kHistory, history + static_cast<size_t>(got));
                    std::memmove(window.data() + kHistory - history, dst + got - history, history);
                }
            }};
}

// An LZ4 frame with its content checksum at LZ4F's compression level: below 0 accelerated, 0
// the default fast coder, 3 and above the high-compression coder.
Codec lz4FrameAt(const std::string& name, int compressionLevel) {
    return {name,
            [compressionLevel](const Bytes& in, Bytes& out) {
                LZ4F_preferences_t prefs{};
                prefs.frameInfo.blockSizeID = LZ4F_max256KB;  // QUOR's LZ4 block size
                prefs.frameInfo.blockMode = LZ4F_blockLinked;
                prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
                prefs.compressionLevel = compressionLevel;
                out.resize(LZ4F_compressFrameBound(in.size(), &prefs));
                size_t r = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
                if (LZ4F_isError(r)) die("LZ4F_compressFrame failed");
                return r;
            },
            [](const Bytes& frame, size_t size, Bytes& out) {
                LZ4F_dctx* dctx = nullptr;
                LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
                size_t inPos = 0, outPos = 0, r = 1;
                while (r != 0 && inPos < size) {
                    size_t inSize = size - inPos, outSize = out.size() - outPos;
                    r = LZ4F_decompress(dctx, out.data() + outPos, &outSize, frame.data() + inPos, &inSize, nullptr);
                    if (LZ4F_isError(r)) die("LZ4F_decompress failed");
                    inPos += inSize;
                    outPos += outSize;
                }
                LZ4F_freeDecompressionContext(dctx);
            }};
}

Codec lz4Frame(int acceleration) {
    return lz4FrameAt("LZ4F accel " + std::to_string(acceleration) + " +xxh32", acceleration > 1 ? -acceleration : 0);
}

void isalInflateAll(const Bytes& frame, size_t size, Bytes& out) {
    static inflate_state state;
    isal_inflate_init(&state);
    state.next_in = const_cast<unsigned char*>(frame.data());
    state.avail_in = static_cast<uint32_t>(size);
    state.next_out = out.data();
    state.avail_out = static_cast<uint32_t>(out.size());
    if (isal_inflate(&state) != ISAL_DECOMP_OK || state.block_state != ISAL_BLOCK_FINISH) die("isal_inflate failed");
}

Codec isalDeflate(int level) {
    return {"ISA-L deflate " + std::to_string(level),
            [level](const Bytes& in, Bytes& out) {
                static isal_zstream stream;
                static unsigned char levelBuf[ISAL_DEF_LVL3_DEFAULT];
                static const uint32_t sizes[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
                out.resize(in.size() + in.size() / 16 + 1024);
                isal_deflate_init(&stream);
                stream.level = static_cast<uint32_t>(level);
                stream.level_buf = levelBuf;
                stream.level_buf_size = sizes[level];
                stream.end_of_stream = 1;
                stream.next_in = const_cast<unsigned char*>(in.data());
                stream.avail_in = static_cast<uint32_t>(in.size());
                stream.next_out = out.data();
                stream.avail_out = static_cast<uint32_t>(out.size());
                if (isal_deflate(&stream) != COMP_OK || stream.internal_state.state != ZSTATE_END) die("isal_deflate failed");
                return static_cast<size_t>(stream.total_out);
            },
            isalInflateAll};
}

// libdeflate's compressor; decoded by ISA-L's inflate, the decoder QUOR uses for every deflate
// frame (libdeflateDecompressor() measures libdeflate's own decoder as well).
Codec libdeflateCodec(int level, bool ownDecoder) {
    return {std::string(ownDecoder ? "libdeflate " : "libdeflate+ISA-L inflate ") + std::to_string(level),
            [level](const Bytes& in, Bytes& out) {
                libdeflate_compressor* c = libdeflate_alloc_compressor(level);
                out.resize(libdeflate_deflate_compress_bound(c, in.size()));
                size_t r = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
                libdeflate_free_compressor(c);
                return r;
            },
            ownDecoder ? std::function<void(const Bytes&, size_t, Bytes&)>([](const Bytes& frame, size_t size, Bytes& out) {
                libdeflate_decompressor* d = libdeflate_alloc_decompressor();
                if (libdeflate_deflate_decompress(d, frame.data(), size, out.data(), out.size(), nullptr) != LIBDEFLATE_SUCCESS) {
                    die("libdeflate_deflate_decompress failed");
                }
                libdeflate_free_decompressor(d);
            })
                       : std::function<void(const Bytes&, size_t, Bytes&)>(isalInflateAll)};
}

Codec zlibCodec(int level) {
    return {"zlib " + std::to_string(level),
            [level](const Bytes& in, Bytes& out) {
                unsigned long size = zlib().compressBound(in.size());
                out.resize(size);
                if (zlib().compress2(out.data(), &size, in.data(), in.size(), level) != 0) die("compress2 failed");
                return static_cast<size_t>(size);
            },
            [](const Bytes& frame, size_t size, Bytes& out) {
                unsigned long outSize = out.size();
                if (zlib().uncompress(out.data(), &outSize, frame.data(), size) != 0) die("uncompress failed");
            }};
}

// liblzma's raw LZMA2 at a preset, with the preset's own options (QUOR's frames use the same
// ones when the input is at least as large as the preset's dictionary).
Codec lzmaRaw(int preset) {
    return {"liblzma raw LZMA2 preset " + std::to_string(preset),
            [preset](const Bytes& in, Bytes& out) {
                lzma_options_lzma options;
                lzma_lzma_preset(&options, static_cast<uint32_t>(preset));
                const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
                out.resize(in.size() + in.size() / 16 + 1024);
                size_t pos = 0;
                if (lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) != LZMA_OK) {
                    die("lzma_raw_buffer_encode failed");
                }
                return pos;
            },
            [preset](const Bytes& frame, size_t size, Bytes& out) {
                lzma_options_lzma options;
                lzma_lzma_preset(&options, static_cast<uint32_t>(preset));
                const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
                size_t inPos = 0, outPos = 0;
                if (lzma_raw_buffer_decode(filters, nullptr, frame.data(), &inPos, size, out.data(), &outPos, out.size()) !=
                    LZMA_OK) {
                    die("lzma_raw_buffer_decode failed");
                }
            }};
}

// liblzma's .xz container at a preset, with its CRC64 check: what the xz tool writes.
Codec xzCodec(int preset) {
    return {"xz preset " + std::to_string(preset),
            [preset](const Bytes& in, Bytes& out) {
                out.resize(lzma_stream_buffer_bound(in.size()));
                size_t pos = 0;
                if (lzma_easy_buffer_encode(static_cast<uint32_t>(preset), LZMA_CHECK_CRC64, nullptr, in.data(),
                                            in.size(), out.data(), &pos, out.size()) != LZMA_OK) {
                    die("lzma_easy_buffer_encode failed");
                }
                return pos;
            },
            [](const Bytes& frame, size_t size, Bytes& out) {
                uint64_t memlimit = UINT64_MAX;
                size_t inPos = 0, outPos = 0;
                if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, frame.data(), &inPos, size, out.data(), &outPos,
                                              out.size()) != LZMA_OK) {
                    die("lzma_stream_buffer_decode failed");
                }
            }};
}

// ---- measuring ------------------------------------------------------------------------------
struct Result {
    std::string name;
    size_t size = 0;
    double compressMBs = 0;
    double decompressMBs = 0;
};

// Measures codecs side by side: runs alternate between them (one compression of each per
// round, then one decompression of each), so that a load that comes and goes on the machine
// touches all of them alike; each keeps its best time.
std::vector<Result> measureGroup(const std::vector<Codec>& codecs, const Bytes& input) {
    const size_t count = codecs.size();
    std::vector<Result> results(count);
    std::vector<Bytes> frames(count);
    Bytes back(input.size());
    for (size_t i = 0; i < count; ++i) {
        results[i].name = codecs[i].name;
        results[i].size = codecs[i].compress(input, frames[i]);
        std::fill(back.begin(), back.end(), 0);
        codecs[i].decompress(frames[i], results[i].size, back);
        if (back != input) die(codecs[i].name + ": round trip differs");
        // Only the frame is kept for the timed decoding: large groups would hold a bound-sized
        // buffer per codec otherwise.
        frames[i].resize(results[i].size);
        frames[i].shrink_to_fit();
    }
    std::vector<double> bestCompress(count, 1e30), bestDecompress(count, 1e30);
    Bytes scratch;
    for (int pass = 0; pass < 2; ++pass) {
        double start = now();
        int rounds = 0;
        do {
            for (size_t i = 0; i < count; ++i) {
                double t0 = now();
                if (pass == 0) {
                    codecs[i].compress(input, scratch);
                } else {
                    codecs[i].decompress(frames[i], results[i].size, back);
                }
                double t = now() - t0;
                double& best = pass == 0 ? bestCompress[i] : bestDecompress[i];
                best = std::min(best, t);
            }
            ++rounds;
        } while (now() - start < g_minTime * static_cast<double>(count) || rounds < g_minRounds);
    }
    for (size_t i = 0; i < count; ++i) {
        results[i].compressMBs = input.size() / bestCompress[i] / 1e6;
        results[i].decompressMBs = input.size() / bestDecompress[i] / 1e6;
    }
    return results;
}

// The engine's own API at the setting a level uses.
Codec engineFor(const QUOR_parameters& p) {
    switch (p.engine) {
    case QUOR_ENGINE_LZ4:
        return lz4Raw(p.engineLevel);
    case QUOR_ENGINE_ISAL:
        return isalDeflate(p.engineLevel);
    case QUOR_ENGINE_LZMA:
        return lzmaRaw(p.engineLevel);
    default:
        return libdeflateCodec(p.engineLevel, false);
    }
}

struct LevelResults {
    Result oneShot, stream, engine, lz4f, lz4Windowed;
    bool hasEngine = false, hasLz4f = false;
};

struct InputResults {
    std::string name;
    size_t size = 0;
    std::map<int, LevelResults> levels;
    std::map<std::string, Result> peers;  // memcpy, zlib, libdeflate's own decoder
};

void printRow(const Result& r, size_t inputSize) {
    std::printf("  %-30s %9.3f %10.1f %10.1f\n", r.name.c_str(), static_cast<double>(inputSize) / r.size, r.compressMBs,
                r.decompressMBs);
}

InputResults runInput(const std::string& name, const Bytes& input) {
    InputResults results;
    results.name = name;
    results.size = input.size();
    std::printf("\n%s: %zu bytes\n  %-30s %9s %10s %10s\n", name.c_str(), input.size(), "codec", "ratio", "comp MB/s",
                "dec MB/s");
    auto show = [&](const std::vector<Result>& rows) {
        for (const Result& row : rows) printRow(row, input.size());
    };
    std::vector<Codec> peers = {memcpyCodec()};
    for (int level : {1, 6, 9}) peers.push_back(zlibCodec(level));
    QUOR_parameters strongest = QUOR_getParams(kStrongestDeflateLevel, QUOR_CONTENTSIZE_UNKNOWN, 0);
    peers.push_back(libdeflateCodec(strongest.engineLevel, true));
    for (int level = g_firstLevel; level <= g_lastLevel; ++level) {
        QUOR_parameters p = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        std::vector<Codec> group = {quorOneShot(level), quorStreaming(level)};
        if (p.engine != QUOR_ENGINE_NONE) group.push_back(engineFor(p));
        if (p.engine == QUOR_ENGINE_LZ4) {
            group.push_back(lz4Frame(p.engineLevel));
            group.push_back(lz4Windowed(p.engineLevel, size_t{1} << p.blockLog));
        }
        if (level == lz4DefaultLevel() || level == QUOR_defaultCLevel()) group.push_back(quorWithoutChecksum(level));
        std::vector<Result> rows = measureGroup(group, input);
        show(rows);
        LevelResults& lr = results.levels[level];
        lr.oneShot = rows[0];
        lr.stream = rows[1];
        if (p.engine != QUOR_ENGINE_NONE) {
            lr.engine = rows[2];
            lr.hasEngine = true;
        }
        if (p.engine == QUOR_ENGINE_LZ4) {
            lr.lz4f = rows[3];
            lr.lz4Windowed = rows[4];
            lr.hasLz4f = true;
        }
    }
    std::vector<Result> peerRows = measureGroup(peers, input);
    show(peerRows);
    for (const Result& row : peerRows) results.peers[row.name] = row;
    return results;
}

// ---- targets --------------------------------------------------------------------------------
int g_failures = 0;

void target(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
void target(bool ok, const char* format, ...) {
    std::printf("  [%s] ", ok ? "ok  " : "MISS");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    if (!ok) ++g_failures;
}

// The content checksum's own speed, over blocks already in cache as the codec's are when it
// checksums them: what a frame costs beyond its engine at the least, whatever the framing does.
void printChecksumCost(const InputResults& r) {
    constexpr size_t kBlock = 256 * 1024;
    Bytes block(kBlock);
    for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    const size_t rounds = std::max<size_t>(1, r.size / kBlock);
    double best = 1e30;
    volatile XXH64_hash_t sink = 0;
    for (int run = 0; run < 7; ++run) {
        double t0 = now();
        for (size_t i = 0; i < rounds; ++i) sink = sink + XXH3_64bits(block.data(), kBlock);
        best = std::min(best, now() - t0);
    }
    const double mbs = static_cast<double>(rounds * kBlock) / best / 1e6;
    std::printf("  content checksum (XXH3-64 over 256 KiB blocks in cache): %.0f MB/s; its share of each engine's one-call "
                "decoding time:",
                mbs);
    for (const auto& [level, lr] : r.levels) {
        if (lr.hasEngine &&
            (level == g_firstLevel || level == -5 || level == lz4DefaultLevel() || level == QUOR_defaultCLevel()))
            std::printf(" level %d %.3f;", level, lr.engine.decompressMBs / mbs);
    }
    std::printf("\n");
}

// The targets of the strong levels and of the framing, on one input. (Levels up to 9 against
// zlib: printAgainstZlib.)
void printTargets(const InputResults& r, const Bytes& input) {
    std::printf("\nTargets on %s (ratios measured in this run):\n", r.name.c_str());
    if (measured(kFirstLzma2Level)) {
        std::vector<Result> rows = measureGroup({quorOneShot(kFirstLzma2Level), zlibCodec(9)}, input);
        const Result& l10 = rows[0];
        const Result& z9 = rows[1];
        target(l10.size < z9.size && l10.compressMBs >= z9.compressMBs,
               "level %d output is %.3f of zlib 9's (< 1), compresses %.2fx as fast (>= 1)", kFirstLzma2Level,
               static_cast<double>(l10.size) / z9.size, l10.compressMBs / z9.compressMBs);
    }
    const auto top = r.levels.find(QUOR_maxCLevel());
    if (top != r.levels.end() && top->second.hasEngine) {
        target(top->second.oneShot.size * 0.98 <= top->second.engine.size,
               "level %d output is %.4f of %s's (<= %.4f)", QUOR_maxCLevel(),
               static_cast<double>(top->second.oneShot.size) / top->second.engine.size,
               top->second.engine.name.c_str(), 1 / 0.98);
    }
    printChecksumCost(r);
    std::printf("  framing against each engine's own API (compress, decompress, size), the LZ4 levels against LZ4's\n"
                "  own frames with their content checksum (what users would otherwise pick; its raw block calls\n"
                "  are shown for reference); streaming against one-shot:\n");
    for (const auto& [level, lr] : r.levels) {
        if (lr.hasEngine) {
            double c = lr.oneShot.compressMBs / lr.engine.compressMBs;
            double d = lr.oneShot.decompressMBs / lr.engine.decompressMBs;
            double s = static_cast<double>(lr.oneShot.size) / lr.engine.size;
            if (lr.hasLz4f) {
                std::printf("         level %3d vs %-26s speed %.3f / %.3f, size %.4f\n", level, lr.engine.name.c_str(), c,
                            d, s);
            } else {
                target(c >= 0.95 && d >= 0.95 && s <= 1.02,
                       "level %3d vs %-26s speed %.3f / %.3f (>= 0.95), size %.4f (<= 1.02)", level,
                       lr.engine.name.c_str(), c, d, s);
            }
        }
        if (lr.hasLz4f) {
            target(lr.oneShot.compressMBs >= lr.lz4f.compressMBs && lr.oneShot.decompressMBs >= lr.lz4f.decompressMBs,
                   "level %3d vs %-26s speed %.3f / %.3f (>= 1)", level, lr.lz4f.name.c_str(),
                   lr.oneShot.compressMBs / lr.lz4f.compressMBs, lr.oneShot.decompressMBs / lr.lz4f.decompressMBs);
        }
        double sc = lr.stream.compressMBs / lr.oneShot.compressMBs;
        double sd = lr.stream.decompressMBs / lr.oneShot.decompressMBs;
        target(sc >= 0.9 && sd >= 0.9, "level %3d streaming (64 KiB buffers) vs one-shot %.3f / %.3f (>= 0.9)", level,
               sc, sd);
        if (lr.hasLz4f && lr.hasEngine) {
            std::printf("         (LZ4 itself through the same windows: %.3f / %.3f of its one call; QUOR streaming "
                        "%.3f / %.3f of it)\n",
                        lr.lz4Windowed.compressMBs / lr.engine.compressMBs,
                        lr.lz4Windowed.decompressMBs / lr.engine.decompressMBs,
                        lr.stream.compressMBs / lr.engine.compressMBs, lr.stream.decompressMBs / lr.engine.decompressMBs);
        }
    }
}

// No level may be both larger and slower to compress than a lower one (within 3% of noise in
// speed): a caller who asks for more never gets less. Level 0 stores, so it is larger than
// every other level and faster than all of them.
void checkLevelOrder(const std::map<int, Result>& byLevel) {
    for (auto high = byLevel.begin(); high != byLevel.end(); ++high) {
        const Result* worse = nullptr;
        int worseLevel = 0;
        for (auto low = byLevel.begin(); low != high; ++low) {
            if (high->second.size > low->second.size && high->second.compressMBs * 1.03 < low->second.compressMBs) {
                worse = &low->second;
                worseLevel = low->first;
            }
        }
        if (high == byLevel.begin()) continue;
        const Result& previous = std::prev(high)->second;
        if (worse != nullptr) {
            target(false, "level %3d: larger (%.4f) and slower (%.3f) than level %d", high->first,
                   static_cast<double>(high->second.size) / worse->size, high->second.compressMBs / worse->compressMBs,
                   worseLevel);
        } else {
            target(true, "level %3d: size %.4f, speed %.3f of level %d's; no lower level smaller and faster",
                   high->first, static_cast<double>(high->second.size) / previous.size,
                   high->second.compressMBs / previous.compressMBs, std::prev(high)->first);
        }
    }
}

// Every level's one-shot compression measured again in one group, so that the order between
// levels is not a matter of when each was measured.
void printLevelOrder(const Bytes& input) {
    std::vector<Codec> codecs;
    for (int level = g_firstLevel; level <= g_lastLevel; ++level) codecs.push_back(quorOneShot(level));
    std::vector<Result> rows = measureGroup(codecs, input);
    std::map<int, Result> byLevel;
    for (int level = g_firstLevel; level <= g_lastLevel; ++level) byLevel[level] = rows[level - g_firstLevel];
    std::printf("\nLevel order on the corpus, all levels measured together:\n");
    checkLevelOrder(byLevel);
    if (byLevel.count(kFirstLzma2Level) && byLevel.count(kStrongestDeflateLevel)) {
        target(byLevel.at(kFirstLzma2Level).size < byLevel.at(kStrongestDeflateLevel).size,
               "level %d: size %.4f of level %d's (< 1)", kFirstLzma2Level,
               static_cast<double>(byLevel.at(kFirstLzma2Level).size) / byLevel.at(kStrongestDeflateLevel).size,
               kStrongestDeflateLevel);
    }
}

// QUOR levels up to 9 against the system zlib at levels 1 to 9, all measured in one group (so
// that every ratio compares runs made side by side): the level table's targets. Prints the
// table as the README shows it.
void printAgainstZlib(const std::string& name, const Bytes& input) {
    constexpr int kZlibLevels = 9;
    const int last = std::min(g_lastLevel, kStrongestDeflateLevel);
    std::vector<Codec> codecs;
    for (int z = 1; z <= kZlibLevels; ++z) codecs.push_back(zlibCodec(z));
    for (int level = g_firstLevel; level <= last; ++level) codecs.push_back(quorOneShot(level));
    std::vector<Result> rows = measureGroup(codecs, input);
    std::map<int, Result> zlibAt, quorAt;
    for (int z = 1; z <= kZlibLevels; ++z) zlibAt[z] = rows[z - 1];
    for (int level = g_firstLevel; level <= last; ++level) quorAt[level] = rows[kZlibLevels + level - g_firstLevel];
    const double in = static_cast<double>(input.size());
    auto ratio = [in](const Result& r) { return in / r.size; };
    const Result& z6 = zlibAt.at(6);

    std::printf("\nQUOR levels against zlib at each level on %s (%zu bytes), measured together:\n", name.c_str(),
                input.size());
    for (const auto& [z, r] : zlibAt)
        std::printf("  zlib %d: ratio %.3f, %.1f MB/s compressing, %.1f MB/s decompressing\n", z, ratio(r),
                    r.compressMBs, r.decompressMBs);
    std::printf("\n| level | engine, block size | ratio | ratio vs zlib -L | compress vs zlib -L | decompress vs zlib -L "
                "| compress vs zlib -6 | decompress vs zlib -6 |\n|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [level, q] : quorAt) {
        const bool hasPeer = zlibAt.count(level) != 0;
        const Result& z = hasPeer ? zlibAt.at(level) : z6;
        std::string vsLevel = "-", cLevel = "-", dLevel = "-";
        if (hasPeer) {
            char buffer[3][32];
            std::snprintf(buffer[0], sizeof buffer[0], "%.3f", ratio(q) / ratio(z));
            std::snprintf(buffer[1], sizeof buffer[1], "%.2fx", q.compressMBs / z.compressMBs);
            std::snprintf(buffer[2], sizeof buffer[2], "%.2fx", q.decompressMBs / z.decompressMBs);
            vsLevel = buffer[0], cLevel = buffer[1], dLevel = buffer[2];
        }
        std::printf("| %s%d%s | %s | %.3f | %s | %s | %s | %.2fx | %.2fx |\n", level == QUOR_defaultCLevel() ? "**" : "",
                    level, level == QUOR_defaultCLevel() ? "** (default)" : "", settingOf(level).c_str(), ratio(q),
                    vsLevel.c_str(), cLevel.c_str(), dLevel.c_str(), q.compressMBs / z6.compressMBs,
                    q.decompressMBs / z6.decompressMBs);
    }

    std::printf("\nTargets against zlib on %s:\n", name.c_str());
    for (const auto& [level, q] : quorAt) {
        if (zlibAt.count(level) == 0) continue;
        const Result& z = zlibAt.at(level);
        target(ratio(q) >= 0.99 * ratio(z) && q.compressMBs > z.compressMBs && q.decompressMBs > z.decompressMBs,
               "level %d: ratio %.3f of zlib -%d's (>= 0.99), compress %.2fx, decompress %.2fx (> 1)", level,
               ratio(q) / ratio(z), level, q.compressMBs / z.compressMBs, q.decompressMBs / z.decompressMBs);
    }
    const int def = QUOR_defaultCLevel();
    if (quorAt.count(def)) {
        const Result& d = quorAt.at(def);
        target(ratio(d) >= 0.99 * ratio(z6) && d.compressMBs >= 2.5 * z6.compressMBs &&
                   d.decompressMBs >= 2.4 * z6.decompressMBs,
               "default level %d: ratio %.3f of zlib -6's (>= 0.99), compress %.2fx (>= 2.5x), decompress %.2fx "
               "(>= 2.4x)",
               def, ratio(d) / ratio(z6), d.compressMBs / z6.compressMBs, d.decompressMBs / z6.decompressMBs);
    }
    if (quorAt.count(kStrongestDeflateLevel)) {
        const Result& q = quorAt.at(kStrongestDeflateLevel);
        const Result& z9 = zlibAt.at(9);
        target(q.size <= z9.size && q.compressMBs >= 1.5 * z9.compressMBs,
               "level %d: output %.4f of zlib -9's (<= 1), compress %.2fx (>= 1.5x)", kStrongestDeflateLevel,
               static_cast<double>(q.size) / z9.size, q.compressMBs / z9.compressMBs);
    }
    if (quorAt.count(lz4DefaultLevel())) {
        const Result& q = quorAt.at(lz4DefaultLevel());
        target(q.compressMBs >= 15 * z6.compressMBs && q.decompressMBs >= 6 * z6.decompressMBs,
               "level %d (LZ4 at its default acceleration): compress %.1fx (>= 15x), decompress %.1fx (>= 6x) zlib -6's",
               lz4DefaultLevel(), q.compressMBs / z6.compressMBs, q.decompressMBs / z6.decompressMBs);
    }
    std::printf("  level order on %s:\n", name.c_str());
    checkLevelOrder(quorAt);
}

// ---- figures for the level charts ------------------------------------------------------------
// Every QUOR level beside zlib, libdeflate, ISA-L, LZ4 frames and xz at their own settings, as
// CSV for bench/plot_levels.py. The levels up to 9 and the fast peers form one group on the
// level table's input; the LZMA2 levels and xz's presets take minutes per run there, so they
// form a second group on a sample of it. Each group measures zlib -6 beside its codecs (a row
// marked as the reference), so that every speed can be shown against zlib -6 measured with it.
size_t g_chartSampleBytes = size_t{16} << 20;

struct ChartEntry {
    std::string series, setting, label;
    Codec codec;
    bool reference = false;
};

// `bytes` of the input in 16 equal pieces spread evenly over it, so that the sample holds each
// kind of content the input holds, in the same shares.
Bytes spreadSample(const Bytes& input, size_t bytes) {
    constexpr size_t kPieces = 16;
    if (bytes == 0 || bytes >= input.size()) return input;
    const size_t piece = bytes / kPieces;
    Bytes sample;
    for (size_t i = 0; i < kPieces; ++i) {
        const size_t at = (input.size() - piece) * i / (kPieces - 1);
        sample.insert(sample.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + piece));
    }
    return sample;
}

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

void measureChartGroup(FILE* csv, const std::string& group, const std::string& inputName, const Bytes& input,
                       std::vector<ChartEntry> entries) {
    entries.push_back({"zlib", "zlib 6", "6", zlibCodec(6), true});
    std::vector<Codec> codecs;
    for (const ChartEntry& e : entries) codecs.push_back(e.codec);
    std::printf("\n%s: %zu bytes, %zu codecs measured together\n  %-30s %9s %10s %10s\n", inputName.c_str(),
                input.size(), codecs.size(), "codec", "ratio", "comp MB/s", "dec MB/s");
    std::vector<Result> rows = measureGroup(codecs, input);
    for (size_t i = 0; i < rows.size(); ++i) {
        printRow(rows[i], input.size());
        std::fprintf(csv, "%s,%s,%zu,%s,%s,%s,%.4f,%.2f,%.2f,%d\n", group.c_str(), csvField(inputName).c_str(),
                     input.size(), csvField(entries[i].series).c_str(), csvField(entries[i].setting).c_str(),
                     csvField(entries[i].label).c_str(), static_cast<double>(input.size()) / rows[i].size,
                     rows[i].compressMBs, rows[i].decompressMBs, entries[i].reference ? 1 : 0);
    }
    std::fflush(csv);
}

void writeChartFigures(const std::string& path, const Bytes& input) {
    FILE* csv = std::fopen(path.c_str(), "w");
    if (csv == nullptr) die("cannot write " + path);
    std::fprintf(csv, "group,input,input_bytes,series,setting,label,ratio,compress_mbs,decompress_mbs,reference\n");
    std::vector<ChartEntry> fast, strong;
    for (int level = g_firstLevel; level <= g_lastLevel; ++level) {
        (level < kFirstLzma2Level ? fast : strong)
            .push_back({"QUOR", settingOf(level), std::to_string(level), quorOneShot(level)});
    }
    for (int z = 1; z <= kStrongestDeflateLevel; ++z) {
        fast.push_back({"zlib", "zlib " + std::to_string(z), std::to_string(z), zlibCodec(z)});
    }
    for (int l = 1; l <= 12; ++l) {
        fast.push_back({"libdeflate", "libdeflate " + std::to_string(l), std::to_string(l), libdeflateCodec(l, true)});
    }
    for (int l = 0; l <= 3; ++l) {
        fast.push_back({"ISA-L", "ISA-L " + std::to_string(l), std::to_string(l), isalDeflate(l)});
    }
    for (int acceleration : {64, 16, 8, 3, 1}) {
        const std::string name = "LZ4F accel " + std::to_string(acceleration);
        fast.push_back({"LZ4 frame", name, "a" + std::to_string(acceleration), lz4Frame(acceleration)});
    }
    for (int hc : {4, 9, 12}) {
        const std::string name = "LZ4F HC " + std::to_string(hc);
        fast.push_back({"LZ4 frame", name, "hc" + std::to_string(hc), lz4FrameAt(name, hc)});
    }
    if (!strong.empty()) {
        for (int preset = 0; preset <= 9; ++preset) {
            strong.push_back({"xz", "xz preset " + std::to_string(preset), std::to_string(preset), xzCodec(preset)});
        }
    }
    measureChartGroup(csv, "fast", "large input + corpus", input, fast);
    if (!strong.empty()) {
        Bytes sample = spreadSample(input, g_chartSampleBytes);
        const std::string name = sample.size() == input.size() ? "large input + corpus" : "sample";
        measureChartGroup(csv, "strong", name, sample, strong);
    }
    std::fclose(csv);
    std::printf("\nwrote %s\n", path.c_str());
}

// ---- memory, counted through a custom allocator ---------------------------------------------
struct Counter {
    size_t current = 0;
    size_t peak = 0;
};

void* countingAlloc(void* opaque, size_t size) {
    auto* c = static_cast<Counter*>(opaque);
    auto* block = static_cast<size_t*>(std::malloc(size + 16));
    if (block == nullptr) return nullptr;
    block[0] = size;
    c->current += size;
    c->peak = std::max(c->peak, c->current);
    return block + 2;
}

void countingFree(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* c = static_cast<Counter*>(opaque);
    auto* block = static_cast<size_t*>(address) - 2;
    c->current -= block[0];
    std::free(block);
}

void printMemory(const Bytes& input) {
    std::printf("\nStream memory per level (peak bytes held, through a counting QUOR_customMem; size not "
                "pledged, 64 KiB caller buffers):\n  %-6s %12s %12s\n",
                "level", "compress", "decompress");
    for (int level = g_firstLevel; level <= g_lastLevel; ++level) {
        Counter compressCounter, decompressCounter;
        Bytes frame, back(input.size());
        Codec c = quorStreaming(level, QUOR_customMem{countingAlloc, countingFree, &compressCounter});
        size_t size = c.compress(input, frame);
        Codec d = quorStreaming(level, QUOR_customMem{countingAlloc, countingFree, &decompressCounter});
        d.decompress(frame, size, back);
        std::printf("  %-6d %12zu %12zu\n", level, compressCounter.peak, decompressCounter.peak);
        if (level == QUOR_defaultCLevel()) {
            target(compressCounter.peak <= (2u << 20) && decompressCounter.peak <= (512u << 10),
                   "default level: compression stream %zu <= 2 MiB, decompression stream %zu <= 512 KiB",
                   compressCounter.peak, decompressCounter.peak);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool corpusOnly = false, largeOnly = false, zlibLevelsOnly = false;
    std::string chartCsv;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--corpus-only") == 0) {
            corpusOnly = true;
        } else if (std::strcmp(argv[i], "--large-only") == 0) {
            largeOnly = true;
        } else if (std::strcmp(argv[i], "--zlib-levels-only") == 0) {
            zlibLevelsOnly = true;
        } else if (std::strcmp(argv[i], "--levels") == 0 && i + 1 < argc &&
                   std::sscanf(argv[i + 1], "%d..%d", &g_firstLevel, &g_lastLevel) == 2) {
            ++i;
        } else if (std::strcmp(argv[i], "--min-time") == 0 && i + 1 < argc) {
            g_minTime = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--large-input") == 0 && i + 1 < argc) {
            g_largeInput = argv[++i];
        } else if (std::strcmp(argv[i], "--chart-csv") == 0 && i + 1 < argc) {
            chartCsv = argv[++i];
        } else if (std::strcmp(argv[i], "--chart-sample-mib") == 0 && i + 1 < argc) {
            g_chartSampleBytes = static_cast<size_t>(std::max(0, std::atoi(argv[++i]))) << 20;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            g_minRounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--corpus-only | --large-only | --zlib-levels-only | --chart-csv FILE "
                         "[--chart-sample-mib N]] [--levels FIRST..LAST] [--min-time SECONDS] [--rounds N] "
                         "[--large-input PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    std::printf("QUOR %s benchmark; best of runs of at least %.2f s each, at least %d rounds\n", QUOR_versionString(),
                g_minTime, g_minRounds);
    Bytes corpus = readCorpus();
    if (!chartCsv.empty()) {
        Bytes all = largeInput();
        all.insert(all.end(), corpus.begin(), corpus.end());
        writeChartFigures(chartCsv, all);
        return 0;
    }
    if (zlibLevelsOnly) {
        Bytes all = largeInput();
        all.insert(all.end(), corpus.begin(), corpus.end());
        printAgainstZlib("the large input and the corpus", all);
        std::printf("\n%d target(s) missed\n", g_failures);
        return 0;
    }
    if (!largeOnly) {
        runInput("corpus", corpus);
        printLevelOrder(corpus);
    }
    if (!corpusOnly) {
        Bytes large = largeInput();
        InputResults largeResults = runInput("large input (" + g_largeInput + ")", large);
        printTargets(largeResults, large);
    }
    printMemory(corpus);
    if (!corpusOnly && !largeOnly) {
        Bytes all = largeInput();
        all.insert(all.end(), corpus.begin(), corpus.end());
        printAgainstZlib("the large input and the corpus", all);
    }
    std::printf("\n%d target(s) missed\n", g_failures);
    return 0;
}
