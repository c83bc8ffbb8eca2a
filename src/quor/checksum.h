// The content checksum (low 32 bits of XXH3-64, vectorised for the running CPU) and the
// dictionary identity.
#pragma once
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <xxh_x86dispatch.h>

#include <cstddef>
#include <cstdint>

namespace quor {

inline void checksumReset(XXH3_state_t& state) { XXH3_64bits_reset(&state); }
inline void checksumUpdate(XXH3_state_t& state, const void* data, size_t size) {
    if (size > 0) XXH3_64bits_update(&state, data, size);
}
inline uint32_t checksumDigest(XXH3_state_t& state) { return static_cast<uint32_t>(XXH3_64bits_digest(&state)); }
inline uint32_t checksumOf(const void* data, size_t size) { return static_cast<uint32_t>(XXH3_64bits(data, size)); }

}  // namespace quor
