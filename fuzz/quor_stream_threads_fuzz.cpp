// Fuzzes the stream decoder with workers against the in-order one on arbitrary input.
//
// Input: byte 0 picks the input window of each call, byte 1 the output window, byte 2 the
// workers (2 to 5, low bits) and whether the caller keeps each output window until it is full
// (top bit: the workers then write pieces straight into it, and a full window is scribbled
// over before it is given again); the rest is the data to decode (frames back to back). Each
// frame is fed as a file reader feeds it: windows until the input is used up, then calls with no
// input while they deliver (the pieces the workers still hold). Whatever the data holds: no
// crash, leak, race or stall, allocation within the memory limit, and the answers of the
// in-order decoder: when it decodes the data, the same bytes; when it fails, the same error or
// (a frame cut short inside the piece that holds the damage) no answer yet; and never more output
// than it delivered, nor other bytes. One-shot, the split decoder answers as the in-order one,
// error code included.
#include <quor.h>

#include "support/decoder_budget.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using fuzz_support::kMaxOutput;
using fuzz_support::window_size;

// Room for the workers' buffers at every level: at 5 workers and 1 MiB blocks (levels 7 to 9)
// six decoders' piece buffers and two slots of 3 MiB pieces come to about 34 MiB. (The shared
// 8 MiB limit kept every frame of 256 KiB blocks or more, level 6 among them, in order.)
constexpr std::size_t kMemoryLimit = std::size_t(40) << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quor_stream_threads_fuzz: %s\n", what);
    std::abort();
}

struct Outcome {
    std::size_t result = 1;  // 0: every frame decoded; an error; else more input wanted
    std::vector<unsigned char> out;
};

Outcome stream_decode(const unsigned char* src, std::size_t size, std::size_t in_window, std::size_t out_window,
                      unsigned workers, bool kept) {
    Outcome o;
    fuzz_support::Budget budget;
    budget.ceiling = kMemoryLimit + fuzz_support::kMemoryOverLimit;
    QUOR_DStream* zds = QUOR_createDStream_advanced({fuzz_support::budget_alloc, fuzz_support::budget_free, &budget});
    if (zds == nullptr) return o;
    if (QUOR_isError(QUOR_setDStreamMemoryLimit(zds, kMemoryLimit)) ||
        QUOR_isError(QUOR_setDStreamNbWorkers(zds, workers)) ||
        QUOR_isError(QUOR_setDStreamStableOutput(zds, kept ? 1 : 0)) || QUOR_isError(QUOR_initDStream(zds))) {
        fail("the stream refused its setup");
    }
    std::vector<unsigned char> scratch(out_window);
    std::size_t pos = 0;
    std::size_t filled = 0;  // of a kept window
    while (o.out.size() + out_window <= kMaxOutput) {
        const std::size_t chunk = std::min(in_window, size - pos);
        QUOR_inBuffer in{src + pos, chunk, 0};
        QUOR_outBuffer output{scratch.data(), scratch.size(), filled};
        o.result = QUOR_decompressStream(zds, &output, &in);
        if (in.pos > in.size || output.pos > output.size || output.pos < filled) fail("a cursor went wrong");
        const std::size_t given = output.pos - filled;
        filled = output.pos;
        if (!kept || filled == scratch.size() || o.result == 0 || QUOR_isError(o.result)) {
            o.out.insert(o.out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(filled));
            std::fill(scratch.begin(), scratch.end(), 0xEE);
            filled = 0;
        }
        pos += in.pos;
        if (QUOR_isError(o.result)) break;
        if (o.result == 0) {
            if (pos == size) break;
            if (QUOR_isError(QUOR_resetDStream(zds))) fail("reset failed");
            o.result = 1;
            continue;
        }
        if (in.pos == 0 && given == 0) {
            if (chunk > 0) fail("a call with input and output room did nothing");
            break;  // the input ends inside a frame
        }
    }
    o.out.insert(o.out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(filled));
    QUOR_freeDStream(zds);
    if (budget.live != 0) fail("the decoder leaked");
    return o;
}

// QUOR_decompress_advanced() into a kMaxOutput buffer: its answer, and the bytes when it decoded.
Outcome one_shot_decode(const unsigned char* src, std::size_t size, unsigned workers) {
    Outcome o;
    std::unique_ptr<unsigned char[]> dst(new unsigned char[kMaxOutput]);  // (pages touched as written)
    o.result = QUOR_decompress_advanced(dst.get(), kMaxOutput, src, size, workers, QUOR_customMem{});
    if (!QUOR_isError(o.result)) o.out.assign(dst.get(), dst.get() + o.result);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t in_window = window_size(data[0]);
    const std::size_t out_window = window_size(data[1]);
    const unsigned workers = 2 + (data[2] & 3);
    const bool kept = (data[2] & 0x80) != 0;
    const unsigned char* src = data + 3;
    const std::size_t src_size = size - 3;

    const Outcome in_order = stream_decode(src, src_size, in_window, out_window, 0, false);
    const Outcome parallel = stream_decode(src, src_size, in_window, out_window, workers, kept);
    if (in_order.out.size() + out_window > kMaxOutput || parallel.out.size() + out_window > kMaxOutput) return 0;

    if (parallel.out.size() > in_order.out.size() ||
        !std::equal(parallel.out.begin(), parallel.out.end(), in_order.out.begin()))
        fail("the workers delivered bytes the in-order decoder did not");
    if (in_order.result == 0 && (parallel.result != 0 || parallel.out != in_order.out))
        fail("the workers did not decode what the in-order decoder did");
    if (parallel.result == 0 && in_order.result != 0) fail("the workers decoded what the in-order decoder refused");
    if (QUOR_isError(parallel.result) && parallel.result != in_order.result)
        fail("the workers reported another error");
    if (QUOR_isError(in_order.result) && !QUOR_isError(parallel.result) && parallel.result == 0)
        fail("the workers missed an error");

    // One-shot, the pieces of a frame decoded at once on threads give the in-order answer too,
    // error code included. (Only where the frames fit the stream's memory limit: one-shot has its
    // own, and would take a hostile header's LZMA2 dictionary.)
    if (QUOR_getErrorCode(in_order.result) == QUOR_error_memory_limit) return 0;
    const Outcome whole = one_shot_decode(src, src_size, 0);
    const Outcome split = one_shot_decode(src, src_size, workers);
    if (split.result != whole.result) fail("one-shot, the workers gave another answer");
    if (split.out != whole.out) fail("one-shot, the workers decoded other bytes");
    return 0;
}
