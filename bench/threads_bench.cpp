// Compression with worker threads: for each level, a stream over the larger input (built by
// bench/build_large_input.sh and cached in the build directory, or a file given) with 0 (the
// caller's thread alone), 1, 2, 4 and 8 workers, fed and drained through 1 MiB buffers, and the
// one-shot call with 8 workers, the one-shot decoding of the 8-worker frame with 1, 2, 4 and 8
// workers, and its streaming decoding on the caller's thread and with 8 workers, through 256 KiB
// windows and through 16 MiB windows kept until full, and through z_inflate with 0 and 8 workers
// (KLEX_setNbWorkers). Each line gives the best wall time of a few
// runs, the CPU time of that run (every thread of the process: on a busy machine, wall time far
// above CPU time / workers means the workers waited for cores) and of the calling thread alone
// (which feeds the workers and writes their blocks out: when it nears the wall time, it sets the
// pace), the speed of the input, the speed against one worker, and the size against the frame
// written with no workers. Then `pigz -p N` at a deflate level on the same file (written to
// /dev/null), when pigz is installed. Every frame is decoded once and compared with the input.
//   threads_bench [--input FILE] [--levels L,L,...] [--pigz-levels L,L,...] [--runs N]
#include <klex.h>
#include <quor.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef THREADS_BENCH_LARGE_INPUT
#define THREADS_BENCH_LARGE_INPUT "threads_bench_large.bin"
#endif
#ifndef THREADS_BENCH_BUILD_SCRIPT
#define THREADS_BENCH_BUILD_SCRIPT "bench/build_large_input.sh"
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "threads_bench: %s\n", message.c_str());
    std::exit(1);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string defaultInput() {
    struct stat st;
    if (stat(THREADS_BENCH_LARGE_INPUT, &st) != 0) {
        std::string command = std::string("sh '") + THREADS_BENCH_BUILD_SCRIPT + "' '" + THREADS_BENCH_LARGE_INPUT + "'";
        if (std::system(command.c_str()) != 0) die("could not build the large input: " + command);
    }
    return THREADS_BENCH_LARGE_INPUT;
}

std::vector<int> parseList(const char* text) {
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(std::atoi(item.c_str()));
    return values;
}

void check(size_t r, const char* what) {
    if (QUOR_isError(r)) die(std::string(what) + ": " + QUOR_getErrorName(r));
}

// The frame size of a stream with `workers` workers, fed 1 MiB of input a call and given 1 MiB
// of room a call in `dst` (allocated once, outside the timed runs, so that no run pays for
// fresh pages).
size_t streamCompress(QUOR_CStream* zcs, const Bytes& data, int level, unsigned workers, Bytes& dst) {
    check(QUOR_setNbWorkers(zcs, workers), "setNbWorkers");
    check(QUOR_initCStream(zcs, level), "initCStream");
    const size_t piece = size_t{1} << 20;
    size_t written = 0;
    auto room = [&] { return QUOR_outBuffer{dst.data() + written, std::min(piece, dst.size() - written), 0}; };
    for (size_t given = 0; given < data.size();) {
        QUOR_inBuffer in{data.data() + given, std::min(piece, data.size() - given), 0};
        while (in.pos < in.size) {
            QUOR_outBuffer out = room();
            check(QUOR_compressStream(zcs, &out, &in), "compressStream");
            written += out.pos;
        }
        given += in.size;
    }
    for (;;) {
        QUOR_outBuffer out = room();
        size_t r = QUOR_endStream(zcs, &out);
        check(r, "endStream");
        written += out.pos;
        if (r == 0) break;
    }
    return written;
}

size_t oneShotCompress(const Bytes& data, int level, unsigned workers, Bytes& dst) {
    size_t r = QUOR_compress_advanced(dst.data(), dst.size(), data.data(), data.size(), level, workers,
                                      QUOR_customMem{});
    check(r, "compress_advanced");
    return r;
}

// Decodes the frame through a stream with `workers` workers, fed 128 KiB a call as a file reader
// feeds it, into `window` (allocated once, outside the timed runs), which is either given afresh
// to each call or kept until it is full (QUOR_setDStreamStableOutput); the frame's checksum checks
// the content. Returns the bytes delivered.
size_t streamDecode(QUOR_DStream* zds, const Bytes& frame, unsigned workers, Bytes& window, bool kept) {
    check(QUOR_setDStreamNbWorkers(zds, workers), "setDStreamNbWorkers");
    check(QUOR_setDStreamStableOutput(zds, kept ? 1 : 0), "setDStreamStableOutput");
    check(QUOR_initDStream(zds), "initDStream");
    size_t delivered = 0, filled = 0, taken = 0;
    for (;;) {
        QUOR_inBuffer in{frame.data() + taken, std::min<size_t>(size_t{1} << 17, frame.size() - taken), 0};
        QUOR_outBuffer out{window.data(), window.size(), kept ? filled : 0};
        const size_t before = out.pos;
        const size_t r = QUOR_decompressStream(zds, &out, &in);
        check(r, "decompressStream");
        taken += in.pos;
        delivered += out.pos - before;
        filled = out.pos == out.size ? 0 : out.pos;
        if (r == 0) return delivered;
    }
}

// The same decoding through libklex's z_inflate, the count asked for with KLEX_setNbWorkers, in
// windows given afresh to each call, as a zlib program reads. Returns the bytes delivered.
size_t inflateDecode(const Bytes& frame, unsigned workers, Bytes& window) {
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK || KLEX_setNbWorkers(&strm, workers) != Z_OK) die("inflate set-up failed");
    size_t taken = 0;
    int r = Z_OK;
    while (r == Z_OK) {
        strm.next_in = const_cast<Bytef*>(frame.data()) + taken;
        strm.avail_in = static_cast<uInt>(std::min<size_t>(size_t{1} << 17, frame.size() - taken));
        const uInt given = strm.avail_in;
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        r = inflate(&strm, Z_NO_FLUSH);
        taken += given - strm.avail_in;
    }
    if (r != Z_STREAM_END) die("z_inflate failed");
    const size_t delivered = strm.total_out;
    inflateEnd(&strm);
    return delivered;
}

void verify(const Bytes& frame, const Bytes& data, const std::string& what) {
    Bytes back(data.size());
    size_t r = QUOR_decompress(back.data(), back.size(), frame.data(), frame.size());
    if (QUOR_isError(r) || r != data.size() || back != data) die(what + ": the frame does not decode to the input");
}

double cpuSeconds(int who) {
    rusage usage;
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall = 1e30;
    double cpu = 0;
    double caller = 0;  // CPU time of the calling thread
};

// The fastest of `runs` runs, with its CPU time (of this process, or of its children).
template <typename Run>
Timing best(int runs, Run run, int who = RUSAGE_SELF) {
    Timing t;
    for (int i = 0; i < runs; ++i) {
        const double cpuBefore = cpuSeconds(who), callerBefore = cpuSeconds(RUSAGE_THREAD);
        auto start = Clock::now();
        run();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (wall < t.wall) t = Timing{wall, cpuSeconds(who) - cpuBefore, cpuSeconds(RUSAGE_THREAD) - callerBefore};
    }
    return t;
}

double mbPerSecond(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// Runs pigz on the file, its output to /dev/null; false when it cannot be run.
bool runPigz(const std::string& path, int level, unsigned threads) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0) _exit(127);
        dup2(null, 1);
        std::string levelArg = "-" + std::to_string(level), threadArg = std::to_string(threads);
        execlp("pigz", "pigz", levelArg.c_str(), "-p", threadArg.c_str(), "-c", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t pigzSize(const std::string& path, int level) {
    std::string command = "pigz -" + std::to_string(level) + " -c '" + path + "' | wc -c";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    unsigned long long size = 0;
    if (std::fscanf(pipe, "%llu", &size) != 1) size = 0;
    pclose(pipe);
    return static_cast<size_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::vector<int> levels = {1, 3, 6, 9};
    std::vector<int> pigzLevels = {6};
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (std::strcmp(argv[i], "--levels") == 0 && i + 1 < argc) {
            levels = parseList(argv[++i]);
        } else if (std::strcmp(argv[i], "--pigz-levels") == 0 && i + 1 < argc) {
            pigzLevels = parseList(argv[++i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--input FILE] [--levels L,...] [--pigz-levels L,...] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (path.empty()) path = defaultInput();
    const Bytes data = readFile(path);
    std::printf("input %s: %zu bytes; best of %d runs; %ld cores online\n", path.c_str(), data.size(), runs,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-44s %8s %8s %8s %9s %8s %12s %10s\n", "run", "seconds", "cpu s", "caller s", "MB/s", "speedup",
                "size", "vs none");

    const unsigned workerCounts[] = {0, 1, 2, 4, 8};
    QUOR_CStream* zcs = QUOR_createCStream();
    if (zcs == nullptr) die("no stream");
    for (int level : levels) {
        size_t sizeWithout = 0;
        double secondsWithOne = 0;
        auto line = [&](const char* name, const Timing& t, double speedup, size_t size) {
            std::printf("%-44s %8.3f %8.3f %8.3f %9.1f %7.2fx %12zu %+9.3f%%\n", name, t.wall, t.cpu, t.caller,
                        mbPerSecond(data.size(), t.wall), speedup, size,
                        100.0 * (static_cast<double>(size) / static_cast<double>(sizeWithout) - 1));
        };
        char name[64];
        Bytes dst(QUOR_compressBound(data.size()));
        for (unsigned workers : workerCounts) {
            size_t size = 0;
            Timing t = best(runs, [&] { size = streamCompress(zcs, data, level, workers, dst); });
            const Bytes frame(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(size));
            verify(frame, data, "level " + std::to_string(level));
            if (workers == 0) sizeWithout = frame.size();
            if (workers == 1) secondsWithOne = t.wall;
            std::snprintf(name, sizeof name, "level %d stream, %u workers", level, workers);
            line(name, t, workers == 0 ? 0.0 : secondsWithOne / t.wall, frame.size());
        }
        size_t size = 0;
        Timing t = best(runs, [&] { size = oneShotCompress(data, level, 8, dst); });
        const Bytes frame(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(size));
        verify(frame, data, "level " + std::to_string(level) + " one-shot");
        std::snprintf(name, sizeof name, "level %d one-shot, 8 workers", level);
        line(name, t, secondsWithOne / t.wall, frame.size());
        // Decoding the frame in pieces (speeds of the content, against one thread).
        Bytes back(data.size());
        double decodeWithOne = 0;
        for (unsigned workers : {1u, 2u, 4u, 8u}) {
            size_t r = 0;
            t = best(runs, [&] {
                r = QUOR_decompress_advanced(back.data(), back.size(), frame.data(), frame.size(), workers,
                                             QUOR_customMem{});
            });
            if (r != data.size() || back != data) die("split decoding does not give the input back");
            if (workers == 1) decodeWithOne = t.wall;
            std::snprintf(name, sizeof name, "level %d decode, %u workers", level, workers);
            line(name, t, decodeWithOne / t.wall, frame.size());
        }
        // Streaming, against the stream on the caller's thread alone, through 256 KiB windows
        // given afresh to each call and through 16 MiB windows kept until full.
        QUOR_DStream* zds = QUOR_createDStream();
        if (zds == nullptr) die("no stream");
        double streamAlone = 0;
        struct StreamCase {
            const char* name;
            unsigned workers;
            size_t window;
            bool kept;
        };
        const StreamCase streamCases[] = {{"0 workers", 0, 256 << 10, false},
                                          {"8 workers", 8, 256 << 10, false},
                                          {"8 workers, windows kept", 8, size_t{16} << 20, true}};
        for (const StreamCase& c : streamCases) {
            Bytes w(c.window);  // (the first run faults its pages in; the best run does not)
            size_t delivered = 0;
            t = best(runs, [&] { delivered = streamDecode(zds, frame, c.workers, w, c.kept); });
            if (delivered != data.size()) die("stream decoding does not give the input's size");
            if (c.workers == 0) streamAlone = t.wall;
            std::snprintf(name, sizeof name, "level %d stream decode, %s", level, c.name);
            line(name, t, streamAlone / t.wall, frame.size());
        }
        QUOR_freeDStream(zds);
        for (unsigned workers : {0u, 8u}) {
            Bytes w(256 << 10);
            size_t delivered = 0;
            t = best(runs, [&] { delivered = inflateDecode(frame, workers, w); });
            if (delivered != data.size()) die("z_inflate does not give the input's size");
            std::snprintf(name, sizeof name, "level %d z_inflate, %u workers", level, workers);
            line(name, t, streamAlone / t.wall, frame.size());
        }
        std::fflush(stdout);
    }
    QUOR_freeCStream(zcs);

    for (int level : pigzLevels) {
        if (!runPigz(path, level, 1)) {
            std::printf("pigz not run (not installed?)\n");
            break;
        }
        const size_t size = pigzSize(path, level);
        double secondsWithOne = 0;
        for (unsigned threads : {1u, 2u, 4u, 8u}) {
            Timing t = best(
                runs, [&] {
                    if (!runPigz(path, level, threads)) die("pigz failed");
                },
                RUSAGE_CHILDREN);
            if (threads == 1) secondsWithOne = t.wall;
            char name[64];
            std::snprintf(name, sizeof name, "pigz -%d -p %u", level, threads);
            std::printf("%-44s %8.3f %8.3f %8s %9.1f %7.2fx %12zu\n", name, t.wall, t.cpu, "", mbPerSecond(data.size(), t.wall),
                        secondsWithOne / t.wall, size);
        }
        std::fflush(stdout);
    }
    return 0;
}
