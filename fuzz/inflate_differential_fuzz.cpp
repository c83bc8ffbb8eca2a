// libklex's inflate against the system zlib's, call by call, on arbitrary zlib, gzip and raw
// deflate data (anything but QUOR frames, which are libklex's own): the same answers, cursors,
// totals, adler, data_type, messages and bytes, through windows and flush values the input
// chooses.
//
// Input: a byte choosing windowBits, four bytes of seed for the windows and flushes, a byte whose
// low bit asks for a reset after each stream's end and whose next bits ask for a first call with
// all the input (the one-call decode), its room and flush, then the stream.
#include <klex.h>

#include "support/check.h"
#include "../tests/support/inflate_differential.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr int kWindowBits[] = {15, 0, 8, 9, 12, 31, 47, 24, -15, -8, -9, 40, 15, 31, -15, 47};
constexpr std::size_t kFirstRooms[] = {1 << 16, 1 << 20, 4096, 5000};
constexpr int kFirstFlushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH, Z_BLOCK};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const testing_support::DifferentialPlan plan{
        kWindowBits[data[0] & 15],
        static_cast<std::uint32_t>(data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24),
        (data[5] & 1) != 0,
        (data[5] & 2) != 0 ? kFirstRooms[(data[5] >> 2) & 3] : 0,
        kFirstFlushes[(data[5] >> 4) & 3]};
    const std::string difference = testing_support::inflateDifference(data + 6, size - 6, plan);
    if (!difference.empty()) {
        std::fprintf(stderr, "inflate_differential_fuzz: %s\n", difference.c_str());
        CHECK(false);
    }
    return 0;
}
