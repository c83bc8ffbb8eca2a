// Cost of the gzip-file layer over what it drives, file to file. With the compression switch on:
// writing the corpus through z_gzwrite in 64 KiB pieces, and reading it back with z_gzread,
// against QUOR_compressStream / QUOR_decompressStream at the same level moving the same bytes
// between the same files with read and write. With the switch off: z_gzwrite against the system
// zlib's gzwrite, and z_gzread against the system zlib's gzread on the same gzip file. Each pair
// runs in interleaved rounds; the ratios of their best CPU times are printed at the end (above
// 1: libklex is faster). CPU time (system time included, so the file traffic counts) and the
// best round, because the machine is shared and interference only ever adds time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <klex.h>
#include <quor.h>
#include <unistd.h>

#include "../tests/support/system_zlib.h"
#include "support/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kPiece = 64 * 1024;
const int kQuorDefaultLevel = QUOR_defaultCLevel();  // what a write handle's Z_DEFAULT_COMPRESSION becomes
constexpr int kRounds = 15;

// The whole corpus, one file after the other.
const Bytes& corpus() {
    static const Bytes data = [] {
        Bytes all;
        for (const auto& entry : std::filesystem::directory_iterator(KLEX_CORPUS_DIR)) {
            if (entry.path().filename() == "README.md") continue;
            std::ifstream file(entry.path(), std::ios::binary);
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

// A fresh directory for the benchmark's files, removed at exit.
const std::string& workDir() {
    static const struct Dir {
        std::string path;
        Dir() {
            std::string pattern = (std::filesystem::temp_directory_path() / "gz_bench.XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Dir() { std::filesystem::remove_all(path); }
    } dir;
    return dir.path;
}

std::string file(const char* name) { return workDir() + "/" + name; }

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}

// ---- a gzip-file program, compiled against either interface ---------------------------------

struct GzFunctions {
    decltype(&::gzopen) open;
    decltype(&::gzwrite) write;
    decltype(&::gzread) read;
    decltype(&::gzclose) close;
};

const GzFunctions kKlex{gzopen, gzwrite, gzread, gzclose};

const GzFunctions& systemGz() {
    static const GzFunctions fns{SYSTEM_ZLIB(gzopen), SYSTEM_ZLIB(gzwrite), SYSTEM_ZLIB(gzread),
                                 SYSTEM_ZLIB(gzclose)};
    return fns;
}

bool gzWriteCorpus(const GzFunctions& gz, const std::string& path) {
    gzFile out = gz.open(path.c_str(), "wb");
    if (out == nullptr) return false;
    const Bytes& data = corpus();
    bool ok = true;
    for (size_t pos = 0; pos < data.size() && ok; pos += kPiece) {
        const unsigned piece = static_cast<unsigned>(std::min(kPiece, data.size() - pos));
        ok = gz.write(out, data.data() + pos, piece) == static_cast<int>(piece);
    }
    return gz.close(out) == Z_OK && ok;
}

// Reads the whole file; the number of bytes delivered, or 0 on an error.
size_t gzReadAll(const GzFunctions& gz, const std::string& path, Bytes& window) {
    gzFile in = gz.open(path.c_str(), "rb");
    if (in == nullptr) return 0;
    size_t total = 0;
    int got;
    while ((got = gz.read(in, window.data(), static_cast<unsigned>(window.size()))) > 0) total += size_t(got);
    return gz.close(in) == Z_OK && got == 0 ? total : 0;
}

void gzWrite(benchmark::State& state, const GzFunctions& gz, int quor, const char* name) {
    KLEX_useQUORcompression(quor);
    for (auto _ : state) {
        if (!gzWriteCorpus(gz, file(name))) return state.SkipWithError("writing failed");
    }
    KLEX_useQUORcompression(1);
    finish(state);
}

void gzRead(benchmark::State& state, const GzFunctions& gz, const char* name) {
    Bytes window(kPiece);
    for (auto _ : state) {
        if (gzReadAll(gz, file(name), window) != corpus().size()) return state.SkipWithError("reading failed");
    }
    finish(state);
}



// ---- the QUOR peer: streaming between the same files -----------------------------------------

bool writeAll(int fd, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, bytes, size);
        if (wrote <= 0) return false;
        bytes += wrote;
        size -= size_t(wrote);
    }
    return true;
}

bool quorWriteCorpus(QUOR_CStream* zcs, const std::string& path, Bytes& window) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    bool ok = !QUOR_isError(QUOR_initCStream(zcs, kQuorDefaultLevel));
    const Bytes& data = corpus();
    for (size_t pos = 0; pos < data.size() && ok; pos += kPiece) {
        QUOR_inBuffer in{data.data() + pos, std::min(kPiece, data.size() - pos), 0};
        while (ok && in.pos < in.size) {
            QUOR_outBuffer out{window.data(), window.size(), 0};
            ok = !QUOR_isError(QUOR_compressStream(zcs, &out, &in)) && writeAll(fd, window.data(), out.pos);
        }
    }
    for (size_t remaining = 1; ok && remaining != 0;) {
        QUOR_outBuffer out{window.data(), window.size(), 0};
        remaining = QUOR_endStream(zcs, &out);
        ok = !QUOR_isError(remaining) && writeAll(fd, window.data(), out.pos);
    }
    return ::close(fd) == 0 && ok;
}

// Decodes every frame of the file; the number of bytes produced, or 0 on an error.
size_t quorReadAll(QUOR_DStream* zds, const std::string& path, Bytes& input, Bytes& window) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    size_t total = 0;
    bool ok = !QUOR_isError(QUOR_initDStream(zds));
    ssize_t got;
    while (ok && (got = ::read(fd, input.data(), input.size())) > 0) {
        QUOR_inBuffer in{input.data(), size_t(got), 0};
        while (ok && in.pos < in.size) {
            QUOR_outBuffer out{window.data(), window.size(), 0};
            const size_t ret = QUOR_decompressStream(zds, &out, &in);
            ok = !QUOR_isError(ret);
            total += out.pos;
            if (ok && ret == 0 && in.pos < in.size) ok = !QUOR_isError(QUOR_resetDStream(zds));
        }
    }
    ::close(fd);
    return ok ? total : 0;
}

void quorWrite(benchmark::State& state) {
    QUOR_CStream* zcs = QUOR_createCStream();
    Bytes window(QUOR_CStreamOutSize());
    for (auto _ : state) {
        if (!quorWriteCorpus(zcs, file("peer.quor"), window)) return state.SkipWithError("QUOR writing failed");
    }
    QUOR_freeCStream(zcs);
    finish(state);
}

void quorRead(benchmark::State& state) {
    QUOR_DStream* zds = QUOR_createDStream();
    Bytes input(kPiece), window(kPiece);
    for (auto _ : state) {
        if (quorReadAll(zds, file("klex.quor"), input, window) != corpus().size()) {
            return state.SkipWithError("QUOR reading failed");
        }
    }
    QUOR_freeDStream(zds);
    finish(state);
}

// ---- ratios ---------------------------------------------------------------------------------

using bench_support::Pair;

const Pair kPairs[] = {
    {"z_gzwrite/QUOR/64KiB_pieces", "QUOR_compressStream/file", 0.9},
    {"z_gzread/QUOR/64KiB_pieces", "QUOR_decompressStream/file", 0.9},
    {"z_gzread/gzip_file", "system_zlib/gzread/gzip_file", 0.95},
    {"switch_off/z_gzwrite", "system_zlib/gzwrite", 0.95},
};

void registerRound() {
    const auto add = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(0.15);
    };
    add(kPairs[0].klex, [](benchmark::State& s) { gzWrite(s, kKlex, 1, "written.quor"); });
    add(kPairs[0].peer, quorWrite);
    add(kPairs[1].klex, [](benchmark::State& s) { gzRead(s, kKlex, "klex.quor"); });
    add(kPairs[1].peer, quorRead);
    add(kPairs[2].klex, [](benchmark::State& s) { gzRead(s, kKlex, "zlib.gz"); });
    add(kPairs[2].peer, [](benchmark::State& s) { gzRead(s, systemGz(), "zlib.gz"); });
    add(kPairs[3].klex, [](benchmark::State& s) { gzWrite(s, kKlex, 0, "klex.gz"); });
    add(kPairs[3].peer, [](benchmark::State& s) { gzWrite(s, systemGz(), 0, "peer.gz"); });
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("_QUOR_COMPRESSION_LEVEL");  // the streams run at their default level
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The files the reading benchmarks start from.
    KLEX_useQUORcompression(1);
    if (!gzWriteCorpus(kKlex, file("klex.quor")) || !gzWriteCorpus(systemGz(), file("zlib.gz"))) {
        std::fprintf(stderr, "cannot write the benchmark's files under %s\n", workDir().c_str());
        return 1;
    }
    for (int round = 0; round < kRounds; ++round) registerRound();
    bench_support::RatioReporter reporter(kPairs, kRounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
