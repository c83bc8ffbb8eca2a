// What the stream-decoding fuzz targets share: their limits, the window sizes they draw, and an
// allocator that counts the decoder's live bytes (from worker threads too) and stops the run when
// the decoder asks for more than its memory limit allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_support {

constexpr std::size_t kMaxOutput = std::size_t(1) << 22;
constexpr std::size_t kMemoryLimit = std::size_t(8) << 20;
// The stream's own state comes on top of what a frame may ask for.
constexpr std::size_t kMemoryOverLimit = std::size_t(8) << 20;
constexpr std::size_t kMemoryCeiling = kMemoryLimit + kMemoryOverLimit;

// Sizes from 1 byte up to 512 KiB, small ones most often.
inline std::size_t window_size(std::uint8_t b) { return b < 192 ? b % 64 + 1 : std::size_t(1) << (b % 20); }

// Counts live bytes through a size header in front of each block; a decoder given another
// memory limit gets its own ceiling.
struct Budget {
    std::size_t live = 0;
    std::size_t ceiling = kMemoryCeiling;
};
inline constexpr std::size_t kBudgetHeader = 16;

inline void* budget_alloc(void* opaque, std::size_t size) {
    auto* budget = static_cast<Budget*>(opaque);
    const std::size_t live = __atomic_add_fetch(&budget->live, size, __ATOMIC_RELAXED);
    if (size > budget->ceiling || live > budget->ceiling) {
        std::fprintf(stderr, "decoder allocated past its memory limit\n");
        std::abort();
    }
    auto* p = static_cast<unsigned char*>(std::malloc(size + kBudgetHeader));
    if (p == nullptr) {
        __atomic_sub_fetch(&budget->live, size, __ATOMIC_RELAXED);
        return nullptr;
    }
    std::memcpy(p, &size, sizeof size);
    return p + kBudgetHeader;
}

inline void budget_free(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* p = static_cast<unsigned char*>(address) - kBudgetHeader;
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    __atomic_sub_fetch(&static_cast<Budget*>(opaque)->live, size, __ATOMIC_RELAXED);
    std::free(p);
}

}  // namespace fuzz_support
