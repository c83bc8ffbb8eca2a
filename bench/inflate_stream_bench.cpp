// Throughput of z_inflate through 64 KiB windows against its peers, measured in the same run:
// QUOR frames against libquor's streaming decoder driven directly, zlib and gzip data against
// the system zlib's inflate. The corpus, concatenated, is the content. After the runs the median
// ratio of each comparison is printed with the floor it must reach.
#include <benchmark/benchmark.h>
#include <klex.h>
#include <quor.h>

#include "../tests/support/system_zlib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kWindow = 64 * 1024;
constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

const Bytes& content() {
    static const Bytes all = [] {
        Bytes bytes;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(KLEX_CORPUS_DIR))
            if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (bytes.empty()) {
            std::fprintf(stderr, "no corpus in %s\n", KLEX_CORPUS_DIR);
            std::exit(1);
        }
        return bytes;
    }();
    return all;
}

Bytes quorFrame(int level) {
    Bytes frame(QUOR_compressBound(content().size()));
    const std::size_t size = QUOR_compress(frame.data(), frame.size(), content().data(), content().size(), level);
    if (QUOR_isError(size)) {
        std::fprintf(stderr, "QUOR_compress: %s\n", QUOR_getErrorName(size));
        std::exit(1);
    }
    frame.resize(size);
    return frame;
}

Bytes zlibData(int windowBits) {
    // zlib's deflateInit2_ calls deflateReset by its plain name, which libklex exports in this
    // program: with QUOR compression off that call goes back to zlib.
    KLEX_useQUORcompression(0);
    z_stream strm{};
    SYSTEM_ZLIB(deflateInit2_)(&strm, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, kStreamSize);
    Bytes out(SYSTEM_ZLIB(deflateBound)(&strm, content().size()));
    strm.next_in = const_cast<Bytef*>(content().data());
    strm.avail_in = static_cast<uInt>(content().size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    SYSTEM_ZLIB(deflate)(&strm, Z_FINISH);
    out.resize(strm.total_out);
    SYSTEM_ZLIB(deflateEnd)(&strm);
    KLEX_useQUORcompression(1);
    return out;
}

// One decode of `input` through kWindow-sized input and output windows; true when it ended.
using Decoder = bool (*)(const Bytes& input, Bytes& window);

// zlib's calling convention, through libklex's z_ functions or the system zlib's own.
template <int (*Init2)(z_streamp, int, const char*, int), int (*Inflate)(z_streamp, int), int (*End)(z_streamp)>
bool inflateThroughWindows(const Bytes& input, Bytes& window, int windowBits) {
    z_stream strm{};
    if (Init2(&strm, windowBits, ZLIB_VERSION, kStreamSize) != Z_OK) return false;
    std::size_t taken = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        strm.next_in = const_cast<Bytef*>(input.data()) + taken;
        strm.avail_in = static_cast<uInt>(std::min(kWindow, input.size() - taken));
        const uInt given = strm.avail_in;
        strm.next_out = window.data();
        strm.avail_out = kWindow;
        result = Inflate(&strm, Z_NO_FLUSH);
        taken += given - strm.avail_in;
        benchmark::DoNotOptimize(window.data());
    }
    End(&strm);
    return result == Z_STREAM_END;
}

int systemInflateInit2(z_streamp strm, int windowBits, const char* version, int size) {
    static const auto fn = SYSTEM_ZLIB(inflateInit2_);
    return fn(strm, windowBits, version, size);
}
int systemInflate(z_streamp strm, int flush) {
    static const auto fn = SYSTEM_ZLIB(inflate);
    return fn(strm, flush);
}
int systemInflateEnd(z_streamp strm) {
    static const auto fn = SYSTEM_ZLIB(inflateEnd);
    return fn(strm);
}

template <int WindowBits>
bool klexInflate(const Bytes& input, Bytes& window) {
    return inflateThroughWindows<z_inflateInit2_, z_inflate, z_inflateEnd>(input, window, WindowBits);
}
template <int WindowBits>
bool zlibInflate(const Bytes& input, Bytes& window) {
    return inflateThroughWindows<systemInflateInit2, systemInflate, systemInflateEnd>(input, window, WindowBits);
}

// libquor's streaming decoder driven directly, with the same windows.
bool quorDirect(const Bytes& input, Bytes& window) {
    QUOR_DStream* zds = QUOR_createDStream();
    QUOR_initDStream(zds);
    std::size_t taken = 0, result = 1;
    while (result != 0 && !QUOR_isError(result)) {
        QUOR_inBuffer in{input.data() + taken, std::min(kWindow, input.size() - taken), 0};
        QUOR_outBuffer out{window.data(), kWindow, 0};
        result = QUOR_decompressStream(zds, &out, &in);
        taken += in.pos;
        benchmark::DoNotOptimize(window.data());
    }
    QUOR_freeDStream(zds);
    return result == 0;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `subject` and `peer` over the same input in turns, the order swapped every iteration, and
// times each on the thread's CPU clock: both sides then see the same load on a shared machine.
// Reports each side's throughput and their ratio.
void comparePair(benchmark::State& state, Decoder subject, Decoder peer, const Bytes* input) {
    Bytes window(kWindow);
    double subjectSeconds = 0, peerSeconds = 0;
    bool subjectFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool isSubject = (turn == 0) == subjectFirst;
            const double start = threadSeconds();
            const bool ended = (isSubject ? subject : peer)(*input, window);
            (isSubject ? subjectSeconds : peerSeconds) += threadSeconds() - start;
            if (!ended) {
                state.SkipWithError("decoding failed");
                return;
            }
        }
        subjectFirst = !subjectFirst;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(content().size());
    state.counters["z_inflate_MB/s"] = bytes / subjectSeconds / 1e6;
    state.counters["peer_MB/s"] = bytes / peerSeconds / 1e6;
    state.counters["ratio"] = peerSeconds / subjectSeconds;
}

struct Comparison {
    std::string name;
    double floor;
};
std::vector<Comparison> g_comparisons;

void compare(const std::string& data, Decoder subject, Decoder peer, const char* peerName, const Bytes* input,
             double floor) {
    const std::string name = "z_inflate_vs_" + std::string(peerName) + "/" + data;
    benchmark::RegisterBenchmark(name.c_str(), comparePair, subject, peer, input)->Repetitions(5)->ReportAggregatesOnly(true);
    g_comparisons.push_back({name, floor});
}

// Keeps the median ratio of every comparison while the console shows the usual table.
class MedianCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") continue;
            const auto ratio = run.counters.find("ratio");
            if (ratio != run.counters.end()) medians[run.run_name.function_name] = ratio->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    static const Bytes quorFast = quorFrame(1), quorDefault = quorFrame(QUOR_defaultCLevel());
    static const Bytes zlib = zlibData(15), gzip = zlibData(31);
    compare("quor_level1", klexInflate<15>, quorDirect, "QUOR_decompressStream", &quorFast, 0.95);
    compare("quor_default_level", klexInflate<15>, quorDirect, "QUOR_decompressStream", &quorDefault, 0.95);
    compare("zlib", klexInflate<15>, zlibInflate<15>, "system_inflate", &zlib, 0.98);
    compare("gzip", klexInflate<31>, zlibInflate<31>, "system_inflate", &gzip, 0.98);

    benchmark::Initialize(&argc, argv);
    MedianCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nthroughput of z_inflate over its peer (median of the repetitions, same run):\n");
    for (const Comparison& c : g_comparisons) {
        const auto ratio = reporter.medians.find(c.name);
        if (ratio == reporter.medians.end()) continue;
        std::printf("  %-52s %.3f (floor %.2f) %s\n", c.name.c_str(), ratio->second, c.floor,
                    ratio->second >= c.floor ? "ok" : "BELOW");
    }
    benchmark::Shutdown();
    return 0;
}
