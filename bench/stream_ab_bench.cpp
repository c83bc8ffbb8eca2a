// Two builds of libquor side by side in one run: each is loaded into a link-map namespace of its
// own (dlmopen), and both decode the same frames through QUOR_decompressStream (or, with
// --compress, code the content through QUOR_compressStream) with 64 KiB input and output
// windows, taking turns, the order swapped every round, timed on the thread's CPU clock. Prints,
// for each level, the median over the rounds of old time / new time (above 1: the new build is
// faster). The frames come from the libquor this program links. With --messages SIZE both code
// 20000 messages of SIZE bytes of the input, one QUOR_compress call each, instead, and the frames
// are compared. The build loaded second may gain a point or so from where it lands: run it both
// ways round.
//
//   stream_ab_bench OLD_LIBQUOR NEW_LIBQUOR [INPUT] [--rounds N] [--levels 0,-10,1,6,12]
//                   [--compress | --messages SIZE]
//
// INPUT defaults to the benchmark corpus, concatenated (build_large_input.sh makes a larger one).
#include <quor.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kWindow = 64 * 1024;
constexpr int kMessages = 20000;

struct Library {
    QUOR_DStream* (*create)();
    size_t (*init)(QUOR_DStream*);
    size_t (*decompress)(QUOR_DStream*, QUOR_outBuffer*, QUOR_inBuffer*);
    size_t (*release)(QUOR_DStream*);
    unsigned (*isError)(size_t);
    QUOR_CStream* (*createC)();
    size_t (*initC)(QUOR_CStream*, int);
    size_t (*compress)(QUOR_CStream*, QUOR_outBuffer*, QUOR_inBuffer*);
    size_t (*end)(QUOR_CStream*, QUOR_outBuffer*);
    size_t (*releaseC)(QUOR_CStream*);
    size_t (*compressOnce)(void*, size_t, const void*, size_t, int);
};

template <typename F>
void bind(void* handle, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "%s: %s\n", name, dlerror());
        std::exit(1);
    }
}

Library load(const char* path) {
    void* handle = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path, dlerror());
        std::exit(1);
    }
    Library lib{};
    bind(handle, "QUOR_createDStream", lib.create);
    bind(handle, "QUOR_initDStream", lib.init);
    bind(handle, "QUOR_decompressStream", lib.decompress);
    bind(handle, "QUOR_freeDStream", lib.release);
    bind(handle, "QUOR_isError", lib.isError);
    bind(handle, "QUOR_createCStream", lib.createC);
    bind(handle, "QUOR_initCStream", lib.initC);
    bind(handle, "QUOR_compressStream", lib.compress);
    bind(handle, "QUOR_endStream", lib.end);
    bind(handle, "QUOR_freeCStream", lib.releaseC);
    bind(handle, "QUOR_compress", lib.compressOnce);
    return lib;
}

Bytes readInput(const char* path) {
    Bytes bytes;
    std::vector<std::filesystem::path> files;
    if (path != nullptr) {
        files.emplace_back(path);
    } else {
        for (const auto& entry : std::filesystem::directory_iterator(KLEX_CORPUS_DIR))
            if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.empty()) {
        std::fprintf(stderr, "no input\n");
        std::exit(1);
    }
    return bytes;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds one decode of the frame takes through the windows.
double decode(const Library& lib, const Bytes& frame, Bytes& window) {
    const double start = threadSeconds();
    QUOR_DStream* zds = lib.create();
    lib.init(zds);
    std::size_t taken = 0, result = 1;
    while (result != 0 && !lib.isError(result)) {
        QUOR_inBuffer in{frame.data() + taken, std::min(kWindow, frame.size() - taken), 0};
        QUOR_outBuffer out{window.data(), kWindow, 0};
        result = lib.decompress(zds, &out, &in);
        taken += in.pos;
        asm volatile("" : : "r"(window.data()) : "memory");
    }
    lib.release(zds);
    const double seconds = threadSeconds() - start;
    if (result != 0) {
        std::fprintf(stderr, "decoding failed\n");
        std::exit(1);
    }
    return seconds;
}

// Seconds one coding of the content at `level` takes through the windows.
double encode(const Library& lib, const Bytes& content, int level, Bytes& window) {
    const double start = threadSeconds();
    QUOR_CStream* zcs = lib.createC();
    size_t result = lib.initC(zcs, level);
    for (std::size_t taken = 0; taken < content.size() && !lib.isError(result);) {
        QUOR_inBuffer in{content.data() + taken, std::min(kWindow, content.size() - taken), 0};
        while (in.pos < in.size && !lib.isError(result)) {
            QUOR_outBuffer out{window.data(), kWindow, 0};
            result = lib.compress(zcs, &out, &in);
            asm volatile("" : : "r"(window.data()) : "memory");
        }
        taken += in.pos;
    }
    do {
        QUOR_outBuffer out{window.data(), kWindow, 0};
        if (!lib.isError(result)) result = lib.end(zcs, &out);
    } while (result != 0 && !lib.isError(result));
    lib.releaseC(zcs);
    const double seconds = threadSeconds() - start;
    if (result != 0) {
        std::fprintf(stderr, "coding failed\n");
        std::exit(1);
    }
    return seconds;
}

// Seconds kMessages one-shot calls take on messages of `size` bytes cut from the content, one after
// another; `frames` gets what they wrote.
double encodeMessages(const Library& lib, const Bytes& content, size_t size, int level, Bytes& frames) {
    const size_t bound = QUOR_compressBound(size);
    frames.assign(kMessages * bound, 0);
    const double start = threadSeconds();
    for (int i = 0; i < kMessages; ++i) {
        const size_t at = (static_cast<size_t>(i) * 7919 * size) % (content.size() - size);
        const size_t n = lib.compressOnce(frames.data() + i * bound, bound, content.data() + at, size, level);
        if (lib.isError(n)) {
            std::fprintf(stderr, "QUOR_compress failed\n");
            std::exit(1);
        }
    }
    return threadSeconds() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> paths;
    int rounds = 15;
    std::string levels = "0,-10,1,6,12";
    bool compressing = false;
    size_t messageSize = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            messageSize = static_cast<size_t>(std::atol(argv[++i]));
            continue;
        }
        if (std::strcmp(argv[i], "--compress") == 0) {
            compressing = true;
            continue;
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--levels") == 0 && i + 1 < argc) {
            levels = argv[++i];
        } else {
            paths.push_back(argv[i]);
        }
    }
    if (paths.size() < 2 || paths.size() > 3 || rounds < 1) {
        std::fprintf(stderr, "usage: %s OLD_LIBQUOR NEW_LIBQUOR [INPUT] [--rounds N] [--levels L,...] [--compress | --messages SIZE]\n", argv[0]);
        return 2;
    }
    const Library oldLib = load(paths[0]), newLib = load(paths[1]);
    const Bytes content = readInput(paths.size() == 3 ? paths[2] : nullptr);
    Bytes window(kWindow);
    std::printf("%-6s %10s %10s %8s\n", "level", "old MB/s", "new MB/s", "old/new");
    std::stringstream list(levels);
    for (std::string item; std::getline(list, item, ',');) {
        const int level = std::atoi(item.c_str());
        Bytes frame(QUOR_compressBound(content.size()));
        const size_t size = QUOR_compress(frame.data(), frame.size(), content.data(), content.size(), level);
        if (QUOR_isError(size)) {
            std::fprintf(stderr, "QUOR_compress: %s\n", QUOR_getErrorName(size));
            return 1;
        }
        frame.resize(size);
        Bytes oldFrames, newFrames;
        auto run = [&](const Library& lib) {
            if (messageSize > 0) {
                return encodeMessages(lib, content, messageSize, level, &lib == &oldLib ? oldFrames : newFrames);
            }
            return compressing ? encode(lib, content, level, window) : decode(lib, frame, window);
        };
        run(oldLib);  // warm both
        run(newLib);
        if (oldFrames != newFrames) std::printf("level %d: the builds write different frames\n", level);
        std::vector<double> ratios, oldTimes, newTimes;
        for (int round = 0; round < rounds; ++round) {
            const bool oldFirst = round % 2 == 0;
            const double first = run(oldFirst ? oldLib : newLib);
            const double second = run(oldFirst ? newLib : oldLib);
            const double oldSeconds = oldFirst ? first : second, newSeconds = oldFirst ? second : first;
            oldTimes.push_back(oldSeconds);
            newTimes.push_back(newSeconds);
            ratios.push_back(oldSeconds / newSeconds);
        }
        const double mb = static_cast<double>(messageSize > 0 ? kMessages * messageSize : content.size()) / 1e6;
        std::printf("%-6d %10.0f %10.0f %8.3f\n", level, mb / median(oldTimes), mb / median(newTimes), median(ratios));
        std::fflush(stdout);
    }
    return 0;
}
