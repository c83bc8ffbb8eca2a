// Cost of the compression stream and the one-shot calls over what they drive: z_deflate through
// 64 KiB buffers against QUOR_compressStream driven directly with the same buffers, z_compress
// against QUOR_compress, and, with the compression switch off, z_deflate and z_compress2
// against the system zlib's own functions. Each pair runs in the same process, one after the
// other, in interleaved rounds; the ratios of their best CPU times are printed at the end (above
// 1: libklex is faster). CPU time and the best round, because the machine is shared: the work is
// single-threaded, and interference only ever adds time.
#include <benchmark/benchmark.h>
#include <klex.h>
#include <quor.h>

#include "../tests/support/system_zlib.h"
#include "support/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kBufferSize = 64 * 1024;
const int kQuorDefaultLevel = QUOR_defaultCLevel();  // what z_deflateInit_ picks for Z_DEFAULT_COMPRESSION
constexpr int kRounds = 9;

const Bytes& input() {
    static const Bytes data = [] {
        Bytes all;
        for (const char* name : {"alice29.txt", "html_x_4", "urls.10K", "geo.protodata", "kppkn.gtb"}) {
            std::ifstream file(std::string(KLEX_CORPUS_DIR) + "/" + name, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        if (all.empty()) {
            std::fprintf(stderr, "no corpus under %s\n", KLEX_CORPUS_DIR);
            std::abort();
        }
        return all;
    }();
    return data;
}

// Compresses the input through a deflate function, 64 KiB of input and of output room at a
// time, as a zlib program would. Returns the bytes written, or 0 on an error.
size_t deflateThroughBuffers(z_stream& strm, int (*deflateFn)(z_streamp, int), Bytes& window) {
    const Bytes& data = input();
    size_t produced = 0;
    for (size_t pos = 0; pos < data.size();) {
        const size_t piece = std::min(kBufferSize, data.size() - pos);
        strm.next_in = const_cast<Bytef*>(data.data() + pos);
        strm.avail_in = static_cast<uInt>(piece);
        pos += piece;
        const int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            strm.next_out = window.data();
            strm.avail_out = static_cast<uInt>(window.size());
            rc = deflateFn(&strm, flush);
            if (rc != Z_OK && rc != Z_STREAM_END) return 0;
            produced += window.size() - strm.avail_out;
        } while (flush == Z_FINISH ? rc != Z_STREAM_END : strm.avail_out == 0);
    }
    return produced;
}

void finish(benchmark::State& state, size_t produced) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input().size()));
    state.counters["ratio"] =
        static_cast<double>(input().size()) / static_cast<double>(produced ? produced : 1);
}

// One set of zlib's stream functions: libklex's or the system zlib's own.
struct DeflateFunctions {
    decltype(&::deflateInit_) init;
    decltype(&::deflate) deflate;
    decltype(&::deflateReset) reset;
    decltype(&::deflateEnd) end;
};

const DeflateFunctions kKlexFunctions{deflateInit_, deflate, deflateReset, deflateEnd};

// A stream at the default level under the given compression switch, reset for every pass.
void deflateStream(benchmark::State& state, int quorSwitch, const DeflateFunctions& fns) {
    KLEX_useQUORcompression(quorSwitch);
    z_stream strm{};
    if (fns.init(&strm, Z_DEFAULT_COMPRESSION, ZLIB_VERSION, sizeof strm) != Z_OK) {
        return state.SkipWithError("deflateInit_");
    }
    Bytes window(kBufferSize);
    size_t produced = 0;
    for (auto _ : state) {
        fns.reset(&strm);
        produced = deflateThroughBuffers(strm, fns.deflate, window);
        if (produced == 0) return state.SkipWithError("deflate failed");
    }
    fns.end(&strm);
    KLEX_useQUORcompression(1);
    finish(state, produced);
}

// ---- switch on: libklex over libquor --------------------------------------------------------

void quorCompressStream(benchmark::State& state) {
    QUOR_CStream* zcs = QUOR_createCStream();
    Bytes window(kBufferSize);
    const Bytes& data = input();
    size_t produced = 0;
    for (auto _ : state) {
        const QUOR_parameters params = QUOR_getParams(kQuorDefaultLevel, QUOR_CONTENTSIZE_UNKNOWN, 0);
        if (QUOR_isError(QUOR_initCStream_advanced(zcs, nullptr, 0, params, QUOR_CONTENTSIZE_UNKNOWN))) {
            return state.SkipWithError("QUOR_initCStream_advanced");
        }
        produced = 0;
        for (size_t pos = 0; pos < data.size();) {
            const size_t piece = std::min(kBufferSize, data.size() - pos);
            QUOR_inBuffer in{data.data() + pos, piece, 0};
            pos += piece;
            do {
                QUOR_outBuffer out{window.data(), window.size(), 0};
                if (QUOR_isError(QUOR_compressStream(zcs, &out, &in))) return state.SkipWithError("compress");
                produced += out.pos;
            } while (in.pos < in.size);
        }
        size_t remaining;
        do {
            QUOR_outBuffer out{window.data(), window.size(), 0};
            remaining = QUOR_endStream(zcs, &out);
            if (QUOR_isError(remaining)) return state.SkipWithError("QUOR_endStream");
            produced += out.pos;
        } while (remaining != 0);
    }
    QUOR_freeCStream(zcs);
    finish(state, produced);
}

void klexCompress(benchmark::State& state) {
    KLEX_useQUORcompression(1);
    Bytes out(compressBound(input().size()));
    uLongf length = 0;
    for (auto _ : state) {
        length = out.size();
        if (compress(out.data(), &length, input().data(), input().size()) != Z_OK) {
            return state.SkipWithError("z_compress");
        }
    }
    finish(state, length);
}

void quorCompress(benchmark::State& state) {
    Bytes out(QUOR_compressBound(input().size()));
    size_t length = 0;
    for (auto _ : state) {
        length = QUOR_compress(out.data(), out.size(), input().data(), input().size(), kQuorDefaultLevel);
        if (QUOR_isError(length)) return state.SkipWithError("QUOR_compress");
    }
    finish(state, length);
}

// ---- switch off: libklex passing to the system zlib ------------------------------------------

void zlibCompress2(benchmark::State& state, decltype(&::compress2) compress2Fn) {
    KLEX_useQUORcompression(0);
    Bytes out(SYSTEM_ZLIB(compressBound)(input().size()));
    uLongf length = 0;
    for (auto _ : state) {
        length = out.size();
        if (compress2Fn(out.data(), &length, input().data(), input().size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
            return state.SkipWithError("compress2");
        }
    }
    KLEX_useQUORcompression(1);
    finish(state, length);
}

// ---- ratios ---------------------------------------------------------------------------------

using bench_support::Pair;

const Pair kPairs[] = {
    {"z_deflate/64KiB_buffers", "QUOR_compressStream/64KiB_buffers", 0.95},
    {"z_compress", "QUOR_compress", 0.97},
    {"switch_off/z_deflate/64KiB_buffers", "system_zlib/deflate/64KiB_buffers", 0.98},
    {"switch_off/z_compress2", "system_zlib/compress2", 0.98},
};

void registerRound() {
    const auto add = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    };
    add(kPairs[0].klex, [](benchmark::State& s) { deflateStream(s, 1, kKlexFunctions); });
    add(kPairs[0].peer, quorCompressStream);
    add(kPairs[1].klex, klexCompress);
    add(kPairs[1].peer, quorCompress);
    add(kPairs[2].klex, [](benchmark::State& s) { deflateStream(s, 0, kKlexFunctions); });
    add(kPairs[2].peer, [](benchmark::State& s) {
        const DeflateFunctions system{SYSTEM_ZLIB(deflateInit_), SYSTEM_ZLIB(deflate),
                                      SYSTEM_ZLIB(deflateReset), SYSTEM_ZLIB(deflateEnd)};
        deflateStream(s, 0, system);
    });
    add(kPairs[3].klex, [](benchmark::State& s) { zlibCompress2(s, compress2); });
    add(kPairs[3].peer, [](benchmark::State& s) { zlibCompress2(s, SYSTEM_ZLIB(compress2)); });
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("_QUOR_COMPRESSION_LEVEL");  // the streams run at their default level
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    input();
    for (int round = 0; round < kRounds; ++round) registerRound();
    bench_support::RatioReporter reporter(kPairs, kRounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
