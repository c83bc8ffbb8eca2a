// Fuzzes the QUOR decoder on arbitrary input, one-shot and streaming.
//
// Input: byte 0 picks the input window of each streaming call, byte 1 the output window, byte 2
// bit 0 whether the stream loads the dictionary below, bit 1 whether a frame that stops for its
// dictionary is given it (QUOR_resumeDStream_usingDict) and goes on; the rest is the data to
// decode (frames back to back). Whatever it holds: no crash, no out-of-bounds access, no stall (a call with
// input and output room that does nothing), no call that takes all its input while decoded
// bytes still wait, allocation within the memory limit, and when both ways succeed they give
// the same bytes.
#include <quor.h>

#include "support/decoder_budget.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using fuzz_support::kMaxOutput;
using fuzz_support::kMemoryLimit;
using fuzz_support::window_size;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quor_decompress_fuzz: %s\n", what);
    std::abort();
}

// The dictionary the seed frames were written with.
const std::vector<unsigned char>& fuzz_dictionary() {
    static const std::vector<unsigned char> dict = [] {
        static const char words[] = "quor frame dictionary block window checksum level stream flush ";
        std::vector<unsigned char> d(4096);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(words[(i * 7) % (sizeof words - 1)]);
        return d;
    }();
    return dict;
}

// Decodes every frame of src through the given windows; false on any error, on input that ends
// inside a frame, or on output beyond kMaxOutput.
bool stream_decode(const unsigned char* src, std::size_t size, std::size_t in_window, std::size_t out_window,
                   bool use_dict, bool resume, std::vector<unsigned char>& out) {
    fuzz_support::Budget budget;
    QUOR_DStream* zds = QUOR_createDStream_advanced({fuzz_support::budget_alloc, fuzz_support::budget_free, &budget});
    if (zds == nullptr) return false;
    bool ok = !QUOR_isError(QUOR_setDStreamMemoryLimit(zds, kMemoryLimit));
    const auto& dict = fuzz_dictionary();
    ok = ok && !QUOR_isError(use_dict ? QUOR_initDStream_usingDict(zds, dict.data(), dict.size()) : QUOR_initDStream(zds));
    std::vector<unsigned char> scratch(out_window);
    std::size_t pos = 0;
    bool frame_done = false;
    // After a call that took all its input, one call with none: decoded bytes that still waited
    // (or the frame's end) would never reach a caller that stops once its input is used up.
    bool probe = false;
    bool resumed = false;  // the frame under way was given its dictionary after it stopped
    while (ok) {
        if (frame_done) {
            if (pos == size) break;
            ok = !QUOR_isError(QUOR_resetDStream(zds));
            frame_done = false;
            resumed = false;
            continue;
        }
        if (out.size() + out_window > kMaxOutput) {
            ok = false;
            break;
        }
        std::size_t chunk = probe ? 0 : std::min(in_window, size - pos);
        QUOR_inBuffer in{src + pos, chunk, 0};
        QUOR_outBuffer output{scratch.data(), scratch.size(), 0};
        std::size_t r = QUOR_decompressStream(zds, &output, &in);
        if (in.pos > in.size || output.pos > output.size) fail("a cursor went past its size");
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(output.pos));
        pos += in.pos;
        if (probe && !QUOR_isError(r) && (r == 0 || output.pos > 0))
            fail("a call took all its input while decoded bytes still waited");
        const bool was_probe = probe;
        probe = false;
        const QUOR_ErrorCode code = QUOR_getErrorCode(r);
        if (QUOR_isError(r) && resume && !resumed &&
            (code == QUOR_error_dictionary_missing || code == QUOR_error_dictionary_wrong)) {
            resumed = true;
            if (output.pos > 0) fail("a call that stopped for its dictionary gave output");
            const std::size_t given = QUOR_resumeDStream_usingDict(zds, dict.data(), dict.size());
            if (!QUOR_isError(given)) continue;
            QUOR_inBuffer rest{src + pos, size - pos, 0};
            output = QUOR_outBuffer{scratch.data(), scratch.size(), 0};
            if (QUOR_getErrorCode(given) == QUOR_error_dictionary_wrong &&
                QUOR_getErrorCode(QUOR_decompressStream(zds, &output, &rest)) != code) {
                fail("a frame refused its dictionary and did not wait");
            }
            ok = false;
        } else if (QUOR_isError(r)) {
            ok = false;
        } else if (r == 0) {
            frame_done = true;
        } else if (chunk > 0 && in.pos == chunk) {
            probe = true;
        } else if (in.pos == 0 && output.pos == 0 && !was_probe) {
            if (chunk > 0) fail("a call with input and output room did nothing");
            ok = false;  // the input ends inside a frame
        }
    }
    QUOR_freeDStream(zds);
    if (budget.live != 0) fail("the decoder leaked");
    return ok && size > 0;
}

// QUOR_walkFrame over src, each call given its window in an allocation of its own.
QUOR_ErrorCode walk_in_windows(const unsigned char* src, std::size_t size, QUOR_frameInfo& info) {
    info = QUOR_frameInfo{};
    while (!info.complete) {
        if (info.compressedSize > size) return QUOR_error_truncated;
        const std::size_t at = static_cast<std::size_t>(info.compressedSize);
        const std::size_t n = std::min<std::size_t>(QUOR_FRAMEHEADERSIZE_MAX, size - at);
        const std::vector<unsigned char> window(src + at, src + at + n);
        const std::size_t step = QUOR_walkFrame(&info, window.data(), window.size());
        if (QUOR_isError(step)) return QUOR_getErrorCode(step);
        if (info.compressedSize != at + step) fail("the walk moved by another count than it returned");
    }
    return info.compressedSize > size ? QUOR_error_truncated : QUOR_error_none;
}

// decoded: the content of every frame in src when the one-shot decoder took them all.
void check_frame_walk(const unsigned char* src, std::size_t size, const std::size_t* decoded) {
    QUOR_frameInfo info{};
    const std::size_t r = QUOR_getFrameInfo(src, size, &info);
    QUOR_frameInfo walked{};
    if (walk_in_windows(src, size, walked) != QUOR_getErrorCode(r)) fail("the walk in windows answers otherwise");
    if (!QUOR_isError(r)) {
        if (r > size || r != info.compressedSize || !info.complete) fail("QUOR_getFrameInfo's size is off");
        if (walked.compressedSize != info.compressedSize || walked.contentSize != info.contentSize ||
            walked.blockCount != info.blockCount)
            fail("the walk in windows measured otherwise");
        if (info.recordedContentSize != QUOR_CONTENTSIZE_UNKNOWN && info.recordedContentSize != info.contentSize)
            fail("the walk passed a frame whose blocks hold another size than recorded");
    }
    if (decoded == nullptr) return;
    if (QUOR_isError(r)) fail("a frame that decodes fails the walk");
    if (info.contentSize > *decoded || (r == size && info.contentSize != *decoded))
        fail("the walk's content size differs from the decoded one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t in_window = window_size(data[0]);
    const std::size_t out_window = window_size(data[1]);
    const bool use_dict = data[2] & 1;
    const bool resume = data[2] & 2;
    const unsigned char* src = data + 3;
    const std::size_t src_size = size - 3;

    static std::vector<unsigned char> oneshot(std::size_t(1) << 20);
    std::size_t r = QUOR_decompress(oneshot.data(), oneshot.size(), src, src_size);
    const bool oneshot_ok = !QUOR_isError(r) && src_size > 0;
    if (oneshot_ok && r > oneshot.size()) fail("QUOR_decompress reported more bytes than its capacity");

    std::vector<unsigned char> streamed;
    const bool stream_ok = stream_decode(src, src_size, in_window, out_window, use_dict, resume, streamed);

    if (oneshot_ok && stream_ok && (streamed.size() != r || (r > 0 && std::memcmp(streamed.data(), oneshot.data(), r) != 0)))
        fail("one-shot and streaming decoding disagree");
    check_frame_walk(src, src_size, oneshot_ok ? &r : nullptr);
    (void)QUOR_getFrameContentSize(src, src_size);
    (void)QUOR_isFrame(src, src_size);
    return 0;
}
