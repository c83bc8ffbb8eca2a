// z_inflate over arbitrary bytes: QUOR frames, zlib, gzip and raw deflate data, and anything
// else, in input and output windows of fuzzer-chosen sizes, with a dictionary when asked.
//
// Input: a control byte, an input-window byte, an output-window byte, then (when the control
// byte asks for one) a dictionary length byte and the dictionary, then the stream.
//   control bits 0-3  how the stream is opened (kInits)
//   control bit 4     a dictionary follows
//   control bit 5     allocate through a caller's zalloc/zfree (checked: all freed at the end)
//   control bit 6     after Z_STREAM_END, reset and decode what follows as a further stream
//   control bit 7     ... with KLEX_inflateReset_keepDict in place of z_inflateReset
//   input-window bit 7  the first call is z_inflateSync (no comparison with zlib then)
//
// Checked beyond memory safety: total_in/total_out move by exactly what each call took and gave;
// data that zlib decodes gives what the system zlib itself gives for it; a QUOR frame reported
// whole decodes to what libquor's one-shot decoder gives; the caller's allocator gets back every
// block it handed out.
#include <klex.h>
#include <quor.h>

#include "support/check.h"
#include "../tests/support/system_zlib.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Decoded output is capped, so that a small input cannot make a run arbitrarily long.
constexpr std::size_t kOutputCap = 1 << 16;
constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

struct Init {
    bool withWindowBits;
    int windowBits;
};
constexpr Init kInits[16] = {
    {false, 0}, {true, 0}, {true, 8}, {true, 9}, {true, 12}, {true, 15}, {true, 31}, {true, 47},
    {true, 24}, {true, -8}, {true, -9}, {true, -15}, {true, 25}, {true, 40}, {true, 7}, {true, -16},
};

constexpr std::size_t kWindowSizes[16] = {1, 1, 2, 3, 5, 6, 7, 16, 64, 255, 1024, 4096, 65536, 1 << 20, 1 << 20, 1 << 20};

struct Options {
    Init init;
    std::size_t inWindow;
    std::size_t outWindow;
    bool customAllocator;
    bool resetAfterEnd;
    bool keepDictionary;
    bool syncFirst;
    const unsigned char* dictionary = nullptr;
    uInt dictSize = 0;
};

struct CountingAllocator {
    long live = 0;
    static voidpf alloc(voidpf opaque, uInt items, uInt size) {
        void* block = std::calloc(items, size);
        if (block != nullptr) ++static_cast<CountingAllocator*>(opaque)->live;
        return block;
    }
    static void release(voidpf opaque, voidpf address) {
        --static_cast<CountingAllocator*>(opaque)->live;
        std::free(address);
    }
};

// What one stream of the record gave.
struct Decoded {
    int result = Z_OK;
    bool quor = false;
    std::size_t taken = 0;
    Bytes output;
};

// zlib itself does not add what a call took to its totals when it answers Z_NEED_DICT or
// Z_MEM_ERROR.
bool zlibLeavesTotalsBehind(const Decoded& decoded) {
    return !decoded.quor && (decoded.result == Z_NEED_DICT || decoded.result == Z_MEM_ERROR);
}

// Runs z_inflate over `input` until the stream ends, fails, stalls or reaches the output cap.
Decoded decode(z_stream& strm, const unsigned char* input, std::size_t size, const Options& options) {
    Decoded decoded;
    Bytes room(options.outWindow);
    bool dictionaryGiven = false;
    bool syncPending = options.syncFirst;
    for (int idle = 0; idle < 4 && decoded.output.size() < kOutputCap;) {
        const std::size_t inSize = std::min(options.inWindow, size - decoded.taken);
        strm.next_in = const_cast<Bytef*>(input) + decoded.taken;
        strm.avail_in = static_cast<uInt>(inSize);
        strm.next_out = room.data();
        strm.avail_out = static_cast<uInt>(room.size());
        const uLong totalIn = strm.total_in, totalOut = strm.total_out;
        const bool sync = syncPending && strm.total_in == 0;
        syncPending = false;
        decoded.result = sync ? inflateSync(&strm) : inflate(&strm, Z_NO_FLUSH);
        const std::size_t took = inSize - strm.avail_in, gave = room.size() - strm.avail_out;
        CHECK(strm.next_in == input + decoded.taken + took && strm.next_out == room.data() + gave);
        decoded.quor = KLEX_isUsingQUORdecompression(&strm) != 0;
        if (!zlibLeavesTotalsBehind(decoded))
            CHECK(strm.total_in - totalIn == took && strm.total_out - totalOut == gave);
        decoded.taken += took;
        decoded.output.insert(decoded.output.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(gave));
        if (decoded.result == Z_NEED_DICT && options.dictionary != nullptr && !dictionaryGiven) {
            dictionaryGiven = true;
            if (inflateSetDictionary(&strm, options.dictionary, options.dictSize) != Z_OK) return decoded;
            continue;
        }
        if (decoded.result != Z_OK) return decoded;
        // zlib's contract, which loops written for zlib rely on to end: Z_OK means progress. (A
        // search that finds a frame start right where the input begins takes nothing.)
        CHECK(sync || took + gave > 0);
        idle = took + gave > 0 ? 0 : idle + 1;
    }
    return decoded;
}

// The system zlib's own answer for the same stream, opened the same way, in one window.
Decoded decodeWithSystemZlib(const unsigned char* input, std::size_t size, const Options& options) {
    Decoded decoded;
    z_stream strm{};
    // inflateInit_ is inflateInit2_ with 15; zlib's own inflateInit_ would call inflateInit2_ by
    // its plain name, which is libklex's in this program.
    const int windowBits = options.init.withWindowBits ? options.init.windowBits : 15;
    if (SYSTEM_ZLIB(inflateInit2_)(&strm, windowBits, ZLIB_VERSION, kStreamSize) != Z_OK) {
        decoded.result = Z_STREAM_ERROR;
        return decoded;
    }
    decoded.output.resize(kOutputCap);
    strm.next_in = const_cast<Bytef*>(input);
    strm.avail_in = static_cast<uInt>(size);
    strm.next_out = decoded.output.data();
    strm.avail_out = static_cast<uInt>(kOutputCap);
    decoded.result = SYSTEM_ZLIB(inflate)(&strm, Z_NO_FLUSH);
    if (decoded.result == Z_NEED_DICT && options.dictionary != nullptr &&
        SYSTEM_ZLIB(inflateSetDictionary)(&strm, options.dictionary, options.dictSize) == Z_OK)
        decoded.result = SYSTEM_ZLIB(inflate)(&strm, Z_NO_FLUSH);
    decoded.taken = size - strm.avail_in;
    decoded.output.resize(kOutputCap - strm.avail_out);
    SYSTEM_ZLIB(inflateEnd)(&strm);
    return decoded;
}

bool isPrefix(const Bytes& shorter, const Bytes& longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// zlib decodes the same bytes whatever the windows; a run may stop earlier (a stall at the cap).
void checkAgainstSystemZlib(const Decoded& ours, const unsigned char* input, std::size_t size, const Options& options) {
    const Decoded zlib = decodeWithSystemZlib(input, size, options);
    if (ours.result == Z_STREAM_END && zlib.result == Z_STREAM_END) {
        CHECK(ours.output == zlib.output && ours.taken == zlib.taken);
    } else if (ours.result == Z_STREAM_END) {
        CHECK(zlib.output.size() == kOutputCap && isPrefix(zlib.output, ours.output));
    } else {
        CHECK(isPrefix(ours.output, zlib.output) || isPrefix(zlib.output, ours.output));
    }
}

void checkAgainstOneShot(const Decoded& ours, const unsigned char* input) {
    if (ours.result != Z_STREAM_END || ours.output.size() >= kOutputCap) return;
    Bytes expected(ours.output.size() + 1);
    const std::size_t size = QUOR_decompress(expected.data(), expected.size(), input, ours.taken);
    CHECK(!QUOR_isError(size) && size == ours.output.size() &&
          std::equal(ours.output.begin(), ours.output.end(), expected.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    Options options{kInits[data[0] & 15], kWindowSizes[data[1] & 15], kWindowSizes[data[2] & 15],
                    (data[0] & 0x20) != 0, (data[0] & 0x40) != 0, (data[0] & 0x80) != 0, (data[1] & 0x80) != 0};
    std::size_t pos = 3;
    if ((data[0] & 0x10) != 0 && pos < size) {
        options.dictSize = static_cast<uInt>(std::min<std::size_t>(data[pos], size - pos - 1));
        options.dictionary = data + pos + 1;
        pos += 1 + options.dictSize;
    }
    const unsigned char* input = data + pos;
    const std::size_t inputSize = size - pos;

    CountingAllocator allocator;
    z_stream strm{};
    if (options.customAllocator) {
        strm.zalloc = CountingAllocator::alloc;
        strm.zfree = CountingAllocator::release;
        strm.opaque = &allocator;
    }
    const int opened = options.init.withWindowBits ? inflateInit2(&strm, options.init.windowBits) : inflateInit(&strm);
    if (opened != Z_OK) return 0;
    std::size_t offset = 0;
    for (int stream = 0; stream < 4; ++stream) {
        const Decoded decoded = decode(strm, input + offset, inputSize - offset, options);
        if (stream == 0 && !decoded.quor && !options.syncFirst) checkAgainstSystemZlib(decoded, input, inputSize, options);
        if (decoded.quor && options.dictionary == nullptr) checkAgainstOneShot(decoded, input + offset);
        offset += decoded.taken;
        if (decoded.result != Z_STREAM_END || !options.resetAfterEnd || offset == inputSize) break;
        if ((options.keepDictionary ? KLEX_inflateReset_keepDict(&strm) : inflateReset(&strm)) != Z_OK) break;
    }
    inflateEnd(&strm);
    CHECK(allocator.live == 0);
    return 0;
}
