// Runs one zlib, gzip or raw deflate stream through libklex's inflate and through the system
// zlib's own, side by side, with the same input and output windows and flush values call by
// call, and reports the first way the two differ: the answer, the cursors and totals, adler,
// data_type, the message, the bytes written; after the end, one more inflate call and what
// inflateGetDictionary and inflateMark give. What libklex serves itself (QUOR frames) and what
// it must look at before it can decide (a start that agrees with the first bytes of the QUOR
// magic) are not compared.
#pragma once

#include <klex.h>

#include "system_zlib.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

struct DifferentialPlan {
    int windowBits;      // as given to inflateInit2
    std::uint32_t seed;  // chooses the windows and flushes of each call
    bool resetAfterEnd;  // after Z_STREAM_END, inflateReset both and go on with what follows
    // Non-zero: the first call brings all the input and this much room, with firstFlush (the
    // one-call decode of a whole stream); the later calls are chosen by the seed.
    std::size_t firstRoom = 0;
    int firstFlush = Z_NO_FLUSH;
};

// What a stream that ended answers next: an inflate call with the input left, the dictionary
// zlib kept and the mark. An empty text when both agree.
template <class Inflate, class GetDictionary, class Mark>
std::string afterEndDifference(z_stream& mine, z_stream& theirs, Inflate zInflate, GetDictionary zGetDictionary,
                               Mark zMark) {
    unsigned char outMine[16], outTheirs[16];
    mine.next_out = outMine;
    theirs.next_out = outTheirs;
    mine.avail_out = theirs.avail_out = sizeof outMine;
    const int again = inflate(&mine, Z_NO_FLUSH), zlibs = zInflate(&theirs, Z_NO_FLUSH);
    if (again != zlibs || mine.avail_in != theirs.avail_in || mine.avail_out != theirs.avail_out ||
        mine.total_in != theirs.total_in || mine.total_out != theirs.total_out || mine.adler != theirs.adler ||
        mine.data_type != theirs.data_type)
        return "after the end: inflate answered " + std::to_string(again) + ", zlib " + std::to_string(zlibs) +
               " (or cursors, adler, data_type differ)";
    std::vector<unsigned char> dictMine(32768), dictTheirs(32768);
    uInt sizeMine = 0, sizeTheirs = 0;
    const int gotMine = inflateGetDictionary(&mine, dictMine.data(), &sizeMine);
    const int gotTheirs = zGetDictionary(&theirs, dictTheirs.data(), &sizeTheirs);
    if (gotMine != gotTheirs || sizeMine != sizeTheirs || dictMine != dictTheirs)
        return "after the end: inflateGetDictionary gave " + std::to_string(sizeMine) + " bytes, zlib " +
               std::to_string(sizeTheirs);
    if (inflateMark(&mine) != zMark(&theirs)) return "after the end: inflateMark differs";
    return {};
}

// An empty text when the two agree, else what differed first.
inline std::string inflateDifference(const unsigned char* data, std::size_t size, const DifferentialPlan& plan) {
    // A start that agrees with the magic's first byte is gathered while the pieces are small:
    // libklex decides only once it has seen four bytes.
    constexpr unsigned char kMagicFirstByte = 0x28;
    if (size > 0 && data[0] == kMagicFirstByte) return {};
    static const auto zInit2 = SYSTEM_ZLIB(inflateInit2_);
    static const auto zInflate = SYSTEM_ZLIB(inflate);
    static const auto zReset = SYSTEM_ZLIB(inflateReset);
    static const auto zEnd = SYSTEM_ZLIB(inflateEnd);
    static const auto zGetDictionary = SYSTEM_ZLIB(inflateGetDictionary);
    static const auto zMark = SYSTEM_ZLIB(inflateMark);
    z_stream mine{}, theirs{};
    const int initMine = inflateInit2(&mine, plan.windowBits);
    const int initTheirs = zInit2(&theirs, plan.windowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (initMine != initTheirs) return "inflateInit2 answered " + std::to_string(initMine) + ", zlib " + std::to_string(initTheirs);
    if (initMine != Z_OK) return {};
    std::string difference;
    std::uint32_t random = plan.seed * 2654435761u + 1;
    auto next = [&random](std::uint32_t range) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % range;
    };
    static const std::size_t kWindows[] = {1, 2, 3, 7, 64, 1000, 4096, 65536};
    static const int kFlushes[] = {Z_NO_FLUSH, Z_NO_FLUSH, Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH, Z_BLOCK, Z_TREES};
    std::vector<unsigned char> outMine(std::max<std::size_t>(65536, plan.firstRoom));
    std::vector<unsigned char> outTheirs(outMine.size());
    std::size_t offset = 0;
    int stalls = 0;
    for (int call = 0; call < 20000 && difference.empty(); ++call) {
        const bool whole = call == 0 && plan.firstRoom != 0;
        const std::size_t in = whole ? size : std::min(kWindows[next(8)], size - offset);
        const std::size_t out = whole ? plan.firstRoom : kWindows[next(8)];
        const int flush = whole ? plan.firstFlush : kFlushes[next(7)];
        mine.next_in = theirs.next_in = const_cast<Bytef*>(data + offset);
        mine.avail_in = theirs.avail_in = static_cast<uInt>(in);
        mine.next_out = outMine.data();
        theirs.next_out = outTheirs.data();
        mine.avail_out = theirs.avail_out = static_cast<uInt>(out);
        const int answer = inflate(&mine, flush);
        const int zlibs = zInflate(&theirs, flush);
        const std::string where = "call " + std::to_string(call) + " (in " + std::to_string(in) + ", out " +
                                  std::to_string(out) + ", flush " + std::to_string(flush) + "): ";
        if (KLEX_isUsingQUORdecompression(&mine)) break;  // a QUOR frame: libklex's own
        if (answer != zlibs) {
            difference = where + "answered " + std::to_string(answer) + ", zlib " + std::to_string(zlibs);
        } else if (mine.avail_in != theirs.avail_in || mine.total_in != theirs.total_in) {
            difference = where + "took " + std::to_string(in - mine.avail_in) + ", zlib " + std::to_string(in - theirs.avail_in);
        } else if (mine.avail_out != theirs.avail_out || mine.total_out != theirs.total_out ||
                   std::memcmp(outMine.data(), outTheirs.data(), out - mine.avail_out) != 0) {
            difference = where + "gave other bytes";
        } else if (mine.reserved != KLEX_UNKNOWN_STREAM &&  // still deciding: libklex sets neither
                   (mine.adler != theirs.adler || mine.data_type != theirs.data_type)) {
            difference = where + "adler or data_type differs";
        } else if ((mine.msg == nullptr) != (theirs.msg == nullptr) ||
                   (mine.msg != nullptr && std::strcmp(mine.msg, theirs.msg) != 0)) {
            difference = where + "msg \"" + (mine.msg ? mine.msg : "") + "\", zlib \"" + (theirs.msg ? theirs.msg : "") + "\"";
        }
        if (!difference.empty()) break;
        offset += in - mine.avail_in;
        if (answer == Z_STREAM_END && plan.resetAfterEnd && offset < size) {
            const int resetMine = inflateReset(&mine), resetTheirs = zReset(&theirs);
            if (resetMine != resetTheirs) difference = where + "inflateReset answered differently";
            if (data[offset] == kMagicFirstByte) break;  // what follows decides afresh
            continue;
        }
        if (answer == Z_STREAM_END) difference = afterEndDifference(mine, theirs, zInflate, zGetDictionary, zMark);
        if (answer != Z_OK && answer != Z_BUF_ERROR) break;
        stalls = in - mine.avail_in == 0 && out == mine.avail_out ? stalls + 1 : 0;
        if (stalls > 64 || (offset == size && stalls > 8)) break;
    }
    inflateEnd(&mine);
    zEnd(&theirs);
    return difference;
}

}  // namespace testing_support
