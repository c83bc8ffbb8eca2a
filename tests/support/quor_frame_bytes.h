// QUOR frame bytes as docs/frame-format.md lays them out, for tests that recognise frames or build
// their headers by hand: the magic, the descriptor bits and the header checksum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace testing_support {

// True when the bytes begin with the QUOR frame magic 28 B5 2F FD.
inline bool startsWithQuorMagic(const std::vector<unsigned char>& data) {
    static const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
    return data.size() >= 4 && std::memcmp(data.data(), magic, 4) == 0;
}

// Descriptor bits: the method in the low two bits, then the flags.
namespace quor_descriptor {
constexpr std::uint8_t kStored = 0, kLz4 = 1, kDeflate = 2, kLzma2 = 3;
constexpr std::uint8_t kSingle = 0x04, kHasSize = 0x08, kHasDict = 0x10, kHasChecksum = 0x20;
}  // namespace quor_descriptor

// A frame header from its fields; `fields` are the bytes between descriptor and checksum.
inline std::vector<unsigned char> frameHeader(std::uint8_t descriptor, const std::vector<unsigned char>& fields) {
    // Sized once and filled in place: growing a five-byte vector here trips g++ 12's bounds
    // warning once the fields are constants.
    std::vector<unsigned char> h(5 + fields.size() + 1);
    const unsigned char start[] = {0x28, 0xB5, 0x2F, 0xFD, descriptor};
    std::copy(std::begin(start), std::end(start), h.begin());
    std::copy(fields.begin(), fields.end(), h.begin() + 5);
    h.back() = static_cast<std::uint8_t>(XXH32(h.data() + 4, h.size() - 5, 0) >> 8);
    return h;
}

}  // namespace testing_support
