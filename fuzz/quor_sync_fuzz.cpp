// Fuzzes the search for frame starts (QUOR_findFrameStart, and inflateSync on a QUOR stream) on
// arbitrary input, with decoding going on from each start found.
//
// Input: byte 0 picks the input window of each call, byte 1 the output window; the rest is the
// data (frames, damage, anything). Whatever it holds: no crash, no out-of-bounds access, no
// stall (a search given input takes some or finds a start), a start found only where the magic
// (or its first bytes, at the end) lies, and totals that count every byte taken.
#include <klex.h>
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
using fuzz_support::window_size;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quor_sync_fuzz: %s\n", what);
    std::abort();
}

const unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

void checkSearch(const unsigned char* data, size_t size) {
    const size_t at = QUOR_findFrameStart(data, size);
    if (at > size) fail("a start past the end");
    if (at < size && std::memcmp(data + at, kMagic, std::min<size_t>(4, size - at)) != 0) fail("a start without the magic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    const size_t inWindow = window_size(bytes[0]), outWindow = window_size(bytes[1]);
    const unsigned char* data = bytes + 2;
    const size_t dataSize = size - 2;
    checkSearch(data, dataSize);

    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) fail("inflateInit");
    std::vector<unsigned char> out(outWindow);
    size_t pos = 0, produced = 0;
    bool searching = true;
    for (int calls = 0; calls < 200000 && pos < dataSize && produced < kMaxOutput; ++calls) {
        strm.next_in = const_cast<Bytef*>(data + pos);
        strm.avail_in = static_cast<uInt>(std::min(inWindow, dataSize - pos));
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        const uLong inBefore = strm.total_in;
        const int result = searching ? inflateSync(&strm) : inflate(&strm, Z_NO_FLUSH);
        const size_t taken = static_cast<size_t>(strm.next_in - (data + pos));
        if (strm.total_in - inBefore != taken) fail("total_in does not count the bytes taken");
        pos += taken;
        produced += out.size() - strm.avail_out;
        if (searching) {
            if (result == Z_DATA_ERROR && strm.avail_in != 0) fail("a search that found nothing left input");
            if (result == Z_OK) searching = false;
            else if (result != Z_DATA_ERROR) break;  // (zlib's, for data that is not QUOR)
            continue;
        }
        if (result == Z_STREAM_END) {
            searching = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            break;  // an error ends the stream
        } else if (result == Z_BUF_ERROR && taken == 0 && strm.avail_in != 0 && strm.avail_out != 0) {
            fail("a stall");
        }
    }
    inflateEnd(&strm);
    return 0;
}
