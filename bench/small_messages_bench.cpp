// Small messages, as servers, databases and RPC compress them: one stream reused through
// deflateReset/inflateReset for each message, and the one-shot compress2/uncompress, at 100 B and
// 1 KiB of text, libklex's QUOR side against the system zlib at the default level. Each pair runs
// in interleaved rounds; the ratios of their best CPU times per message are printed at the end
// (above 1: libklex handles more messages per second).
#include <benchmark/benchmark.h>
#include <klex.h>

#include "../tests/support/system_zlib.h"
#include "support/ratio_reporter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// Each round registers each benchmark name once more, so a name runs seven times and the reporter
// folds those runs into one best time by name.
constexpr int kRounds = 7;

// A message of `size` bytes of the kind a service sends: field names and values that repeat
// across a message, with numbers that change.
Bytes message(size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i) {
        text += "{\"id\":" + std::to_string(1000 + i * 37) + ",\"user\":\"account-" + std::to_string(i % 7) +
                "\",\"status\":\"ok\",\"items\":[" + std::to_string(i * 3) + "," + std::to_string(i * 5) + "]}";
    }
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// One library's entry points as function pointers, so the same measuring code drives either
// library and both pay the same indirect call. The initializers below are positional and must
// follow this field order.
struct Side {
    decltype(&::deflateInit_) openDeflate;
    decltype(&::deflate) deflate;
    decltype(&::deflateReset) deflateReset;
    decltype(&::deflateEnd) deflateEnd;
    decltype(&::inflateInit_) openInflate;
    decltype(&::inflate) inflate;
    decltype(&::inflateReset) inflateReset;
    decltype(&::inflateEnd) inflateEnd;
    decltype(&::compress2) compress2;
    decltype(&::uncompress) uncompress;
};

const Side& klexSide() {
    static const Side side{z_deflateInit_, z_deflate,    z_deflateReset, z_deflateEnd, z_inflateInit_,
                           z_inflate,      z_inflateReset, z_inflateEnd, z_compress2,  z_uncompress};
    return side;
}

const Side& zlibSide() {
    static const Side side{SYSTEM_ZLIB(deflateInit_), SYSTEM_ZLIB(deflate),     SYSTEM_ZLIB(deflateReset),
                           SYSTEM_ZLIB(deflateEnd),   SYSTEM_ZLIB(inflateInit_), SYSTEM_ZLIB(inflate),
                           SYSTEM_ZLIB(inflateReset), SYSTEM_ZLIB(inflateEnd),  SYSTEM_ZLIB(compress2),
                           SYSTEM_ZLIB(uncompress)};
    return side;
}

// One message through a reused compression stream; the compressed size, 0 on an error.
size_t deflateMessage(const Side& side, z_stream& strm, const Bytes& input, Bytes& out) {
    // The reset keeps the stream's allocations and level but zeroes total_out, which is why
    // total_out below is the size of this message alone.
    side.deflateReset(&strm);
    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = static_cast<uInt>(input.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH must complete in this single call, so `out` needs room for the whole stream. A
    // finished zlib stream has a header and a checksum and is never empty, which leaves 0 free to
    // mean failure.
    return side.deflate(&strm, Z_FINISH) == Z_STREAM_END ? strm.total_out : 0;
}

// Packs with the same side that will decode, so each library's inflate is timed on its own
// compressor's output.
Bytes compressedMessage(const Side& side, const Bytes& input) {
    z_stream strm{};
    side.openDeflate(&strm, Z_DEFAULT_COMPRESSION, ZLIB_VERSION, sizeof strm);
    // Twice the input plus 64 leaves slack for short messages that barely shrink: 264 bytes for a
    // 100-byte message.
    Bytes out(input.size() * 2 + 64);
    out.resize(deflateMessage(side, strm, input, out));
    side.deflateEnd(&strm);
    return out;
}

void deflateStream(benchmark::State& state, const Side& side, size_t size) {
    const Bytes input = message(size);
    Bytes out(size * 2 + 64);
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream strm{};
    // Opened once outside the timed loop, so setup and allocation are not counted against the
    // messages.
    side.openDeflate(&strm, Z_DEFAULT_COMPRESSION, ZLIB_VERSION, sizeof strm);
    for (auto _ : state) {
        if (deflateMessage(side, strm, input, out) == 0) state.SkipWithError("deflate failed");
    }
    side.deflateEnd(&strm);
}

void inflateStream(benchmark::State& state, const Side& side, size_t size) {
    const Bytes input = message(size);
    const Bytes packed = compressedMessage(side, input);
    Bytes out(size + 64);
    z_stream strm{};
    side.openInflate(&strm, ZLIB_VERSION, sizeof strm);
    for (auto _ : state) {
        // The previous message left the stream at its end; without this reset the next inflate
        // would not start a new one.
        side.inflateReset(&strm);
        strm.next_in = const_cast<Bytef*>(packed.data());
        strm.avail_in = static_cast<uInt>(packed.size());
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        if (side.inflate(&strm, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    }
    side.inflateEnd(&strm);
}

void compressOneShot(benchmark::State& state, const Side& side, size_t size) {
    const Bytes input = message(size);
    Bytes out(size * 2 + 64);
    for (auto _ : state) {
        // `length` carries the room in and the compressed size out, so it is set again for each
        // call; otherwise the second call would be offered only the first result's size.
        uLongf length = out.size();
        if (side.compress2(out.data(), &length, input.data(), input.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
            state.SkipWithError("compress2 failed");
    }
}

void uncompressOneShot(benchmark::State& state, const Side& side, size_t size) {
    const Bytes input = message(size);
    Bytes packed(size * 2 + 64);
    uLongf packedSize = packed.size();
    // Packing happens before the loop and is not timed.
    side.compress2(packed.data(), &packedSize, input.data(), input.size(), Z_DEFAULT_COMPRESSION);
    Bytes out(size + 64);
    for (auto _ : state) {
        uLongf length = out.size();
        if (side.uncompress(out.data(), &length, packed.data(), packedSize) != Z_OK)
            state.SkipWithError("uncompress failed");
    }
}

using Measure = void (*)(benchmark::State&, const Side&, size_t);
struct Kind {
    const char* name;
    Measure measure;
};
constexpr Kind kKinds[] = {{"deflateReset+deflate", deflateStream},
                           {"inflateReset+inflate", inflateStream},
                           {"compress2", compressOneShot},
                           {"uncompress", uncompressOneShot}};
constexpr size_t kSizes[] = {100, 1024};

// The strings live until the program exits, and both the pairs and the registrations use them.
// Growth past the reserved capacity would move them and could leave the pairs' c_str() pointers
// dangling, so the reserve in main must cover every name: 4 kinds, 2 sizes and 2 sides make 16.
std::vector<std::string>& names() {
    static std::vector<std::string> all;
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<bench_support::Pair> pairs;
    // The names outlive the pairs that point at them.
    names().reserve(std::size(kKinds) * std::size(kSizes) * 2);
    for (const Kind& kind : kKinds) {
        for (size_t size : kSizes) {
            const std::string label = std::string(kind.name) + " " + std::to_string(size) + " B";
            names().push_back("libklex " + label);
            names().push_back("zlib " + label);
            // The two names just pushed form the pair, libklex first. The required ratio is 1.5
            // for 1024 bytes and 1.0 for 100.
            pairs.push_back({names()[names().size() - 2].c_str(), names().back().c_str(), size >= 1024 ? 1.5 : 1.0});
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        // `index` restarts each round and advances by two per kind and size, so these loops must
        // nest in the same order as those that filled names(), or benchmarks would run under the
        // wrong label.
        size_t index = 0;
        for (const Kind& kind : kKinds) {
            for (size_t size : kSizes) {
                // The lambdas capture the function pointer and the size by value, since they run
                // only after these loops have ended.
                const Measure measure = kind.measure;
                benchmark::RegisterBenchmark(names()[index].c_str(), [=](benchmark::State& s) {
                    measure(s, klexSide(), size);
                })->MinTime(0.1);
                benchmark::RegisterBenchmark(names()[index + 1].c_str(), [=](benchmark::State& s) {
                    measure(s, zlibSide(), size);
                })->MinTime(0.1);
                index += 2;
            }
        }
    }
    // The reporter holds a span over `pairs`, so `pairs` must be complete by now and outlive it.
    bench_support::RatioReporter reporter(pairs, kRounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    return 0;
}
