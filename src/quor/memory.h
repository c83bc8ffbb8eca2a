// Allocation through a stream's QUOR_customMem, aligned records, and the bridge that sends the
// allocations of libquor's own copy of libdeflate to the allocator of the stream running on
// this thread.
#pragma once
#include <quor.h>

#include <cstddef>
#include <cstdint>
#include <new>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace quor {

// True when the record names both functions or neither (the default allocator).
inline bool isValidCustomMem(const QUOR_customMem& mem) {
    return (mem.customAlloc == nullptr) == (mem.customFree == nullptr);
}

inline void* allocate(const QUOR_customMem& mem, size_t size) { return QUOR_malloc(size, mem); }
inline void release(const QUOR_customMem& mem, void* address) { QUOR_free(address, mem); }

// Memory aligned to `alignment` (a power of two up to 256); release with releaseAligned().
void* allocateAligned(const QUOR_customMem& mem, size_t size, size_t alignment);
void releaseAligned(const QUOR_customMem& mem, void* address);

// An array of `count` value-initialised records (aligned for SIMD use of their fields), and its
// release: the worker pools' seats, threads and slots.
template <typename T>
T* allocateArray(const QUOR_customMem& mem, unsigned count) {
    void* memory = allocateAligned(mem, sizeof(T) * count, alignof(T) < 16 ? 16 : alignof(T));
    if (memory == nullptr) return nullptr;
    T* items = static_cast<T*>(memory);
    for (unsigned i = 0; i < count; ++i) new (items + i) T();
    return items;
}
template <typename T>
void releaseArray(const QUOR_customMem& mem, T* items, unsigned count) {
    if (items == nullptr) return;
    for (unsigned i = 0; i < count; ++i) items[i].~T();
    releaseAligned(mem, items);
}

// Frees *buffer and allocates `size` bytes unless it already holds at least that many.
bool ensureCapacity(const QUOR_customMem& mem, uint8_t*& buffer, size_t& capacity, size_t size);
void releaseBuffer(const QUOR_customMem& mem, uint8_t*& buffer, size_t& capacity);

// libdeflate compressors and decompressors, allocated and freed through `mem`.
libdeflate_compressor* allocLibdeflateCompressor(int level, const QUOR_customMem& mem);
void freeLibdeflateCompressor(libdeflate_compressor* compressor, const QUOR_customMem& mem);
libdeflate_decompressor* allocLibdeflateDecompressor(const QUOR_customMem& mem);
void freeLibdeflateDecompressor(libdeflate_decompressor* decompressor, const QUOR_customMem& mem);

}  // namespace quor
