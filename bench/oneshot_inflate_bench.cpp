// Whole zlib streams and gzip members decoded in one call through libklex (its engine path)
// against the system zlib, in the same run: uncompress of each corpus file and of pieces of a
// text, inflate's first call with room for everything, and the cost of an attempt that fails
// because the room is too small (the first call given half the room, the rest in a second call).
// Prints the median ratio (zlib's time over libklex's) of each comparison.
#include <benchmark/benchmark.h>
#include <klex.h>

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
constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What zlib's deflate writes at level 6 (windowBits 15: zlib stream, 31: gzip member).
Bytes deflated(const Bytes& data, int windowBits) {
    z_stream strm{};
    SYSTEM_ZLIB(deflateInit2_)(&strm, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, kStreamSize);
    Bytes out(SYSTEM_ZLIB(deflateBound)(&strm, data.size()));
    strm.next_in = const_cast<Bytef*>(data.data());
    strm.avail_in = static_cast<uInt>(data.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    SYSTEM_ZLIB(deflate)(&strm, Z_FINISH);
    out.resize(strm.total_out);
    SYSTEM_ZLIB(deflateEnd)(&strm);
    return out;
}

struct Case {
    Bytes content, stream;
    int windowBits;
};

using Decoder = bool (*)(const Case& c, Bytes& out);

template <bool Klex>
bool uncompressCall(const Case& c, Bytes& out) {
    static const auto system = SYSTEM_ZLIB(uncompress);
    uLongf length = out.size();
    const int result = Klex ? uncompress(out.data(), &length, c.stream.data(), c.stream.size())
                            : system(out.data(), &length, c.stream.data(), c.stream.size());
    benchmark::DoNotOptimize(out.data());
    return result == Z_OK && length == c.content.size();
}

// inflate from the stream's start: the first call with `firstRoom` of the room (all of it when
// 0), the rest in a second call.
template <bool Klex, int HalfRoom>
bool inflateCalls(const Case& c, Bytes& out) {
    static const auto init2 = SYSTEM_ZLIB(inflateInit2_);
    static const auto inflateFn = SYSTEM_ZLIB(inflate);
    static const auto end = SYSTEM_ZLIB(inflateEnd);
    z_stream strm{};
    if ((Klex ? inflateInit2(&strm, c.windowBits) : init2(&strm, c.windowBits, ZLIB_VERSION, kStreamSize)) != Z_OK)
        return false;
    strm.next_in = const_cast<Bytef*>(c.stream.data());
    strm.avail_in = static_cast<uInt>(c.stream.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(HalfRoom ? c.content.size() / 2 : out.size());
    int result = Klex ? inflate(&strm, Z_NO_FLUSH) : inflateFn(&strm, Z_NO_FLUSH);
    if (result == Z_OK) {
        strm.avail_out = static_cast<uInt>(out.size() - strm.total_out);
        result = Klex ? inflate(&strm, Z_NO_FLUSH) : inflateFn(&strm, Z_NO_FLUSH);
    }
    benchmark::DoNotOptimize(out.data());
    Klex ? inflateEnd(&strm) : end(&strm);
    return result == Z_STREAM_END && strm.total_out == c.content.size();
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// libklex and zlib in turns over the same case, the order swapped every iteration, each timed on
// the thread's CPU clock; the ratio is zlib's time over libklex's.
void comparePair(benchmark::State& state, Decoder klex, Decoder zlib, const Case* c) {
    Bytes out(c->content.size() + 64);
    double klexSeconds = 0, zlibSeconds = 0;
    bool klexFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool isKlex = (turn == 0) == klexFirst;
            const double start = threadSeconds();
            const bool ok = (isKlex ? klex : zlib)(*c, out);
            (isKlex ? klexSeconds : zlibSeconds) += threadSeconds() - start;
            if (!ok) {
                state.SkipWithError("decoding failed");
                return;
            }
        }
        klexFirst = !klexFirst;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(c->content.size());
    state.counters["klex_MB/s"] = bytes / klexSeconds / 1e6;
    state.counters["zlib_MB/s"] = bytes / zlibSeconds / 1e6;
    state.counters["ratio"] = zlibSeconds / klexSeconds;
}

std::vector<std::string> g_names;
std::vector<Case> g_cases;

void compare(const std::string& name, Decoder klex, Decoder zlib, const Case* c) {
    benchmark::RegisterBenchmark(name.c_str(), comparePair, klex, zlib, c)->Repetitions(3)->ReportAggregatesOnly(true);
    g_names.push_back(name);
}

class MedianCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto ratio = run.counters.find("ratio");
            if (run.aggregate_name == "median" && ratio != run.counters.end())
                medians[run.run_name.function_name] = ratio->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A corpus directory may be given first: bench/oneshot_inflate_bench [DIR] [benchmark flags].
    std::filesystem::path corpus = KLEX_CORPUS_DIR;
    if (argc > 1 && argv[1][0] != '-') {
        corpus = argv[1];
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    KLEX_useQUORcompression(0);  // zlib's deflate calls its own functions by their plain names
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpus))
        if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no corpus in %s\n", corpus.c_str());
        return 1;
    }
    g_cases.reserve(2 * files.size() + 8);
    Bytes all;
    for (const auto& path : files) {
        Bytes content = readFile(path);
        all.insert(all.end(), content.begin(), content.end());
        Bytes stream = deflated(content, 15);
        g_cases.push_back({std::move(content), std::move(stream), 15});
        compare("uncompress/" + path.filename().string(), uncompressCall<true>, uncompressCall<false>, &g_cases.back());
    }
    const Bytes text = readFile(files.front());
    for (std::size_t size : {1024, 4096, 16384, 65536}) {
        Bytes piece(text.begin(), text.begin() + static_cast<long>(std::min(size, text.size())));
        Bytes stream = deflated(piece, 15);
        g_cases.push_back({std::move(piece), std::move(stream), 15});
        compare("uncompress/" + files.front().filename().string() + "_first_" + std::to_string(size), uncompressCall<true>,
                uncompressCall<false>, &g_cases.back());
    }
    g_cases.push_back({all, deflated(all, 15), 15});
    compare("uncompress/corpus", uncompressCall<true>, uncompressCall<false>, &g_cases.back());
    compare("inflate_one_call/zlib_corpus", inflateCalls<true, 0>, inflateCalls<false, 0>, &g_cases.back());
    compare("inflate_half_room_first/zlib_corpus", inflateCalls<true, 1>, inflateCalls<false, 1>, &g_cases.back());
    g_cases.push_back({all, deflated(all, 31), 31});
    compare("inflate_one_call/gzip_corpus", inflateCalls<true, 0>, inflateCalls<false, 0>, &g_cases.back());
    compare("inflate_half_room_first/gzip_corpus", inflateCalls<true, 1>, inflateCalls<false, 1>, &g_cases.back());

    benchmark::Initialize(&argc, argv);
    MedianCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nthroughput of libklex over the system zlib (median of the repetitions, same run):\n");
    for (const std::string& name : g_names) {
        const auto ratio = reporter.medians.find(name);
        if (ratio != reporter.medians.end()) std::printf("  %-48s %.2fx\n", name.c_str(), ratio->second);
    }
    benchmark::Shutdown();
    return 0;
}
