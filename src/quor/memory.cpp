// Allocation helpers and the libdeflate allocator bridge.
#include "memory.h"

#include <libdeflate.h>

#include <cstdlib>

extern "C" {

void* QUOR_malloc(size_t size, QUOR_customMem customMem) noexcept {
    if (customMem.customAlloc != nullptr) return customMem.customAlloc(customMem.opaque, size);
    return std::malloc(size);
}

void QUOR_free(void* address, QUOR_customMem customMem) noexcept {
    if (address == nullptr) return;
    if (customMem.customFree != nullptr) {
        customMem.customFree(customMem.opaque, address);
        return;
    }
    std::free(address);
}

}  // extern "C"

namespace quor {

void* allocateAligned(const QUOR_customMem& mem, size_t size, size_t alignment) {
    // The byte before the aligned address holds the distance back to the allocation.
    auto* raw = static_cast<uint8_t*>(allocate(mem, size + alignment));
    if (raw == nullptr) return nullptr;
    size_t offset = alignment - (reinterpret_cast<uintptr_t>(raw) & (alignment - 1));
    uint8_t* aligned = raw + offset;
    aligned[-1] = static_cast<uint8_t>(offset - 1);
    return aligned;
}

void releaseAligned(const QUOR_customMem& mem, void* address) {
    if (address == nullptr) return;
    auto* aligned = static_cast<uint8_t*>(address);
    release(mem, aligned - (static_cast<size_t>(aligned[-1]) + 1));
}

bool ensureCapacity(const QUOR_customMem& mem, uint8_t*& buffer, size_t& capacity, size_t size) {
    if (buffer != nullptr && capacity >= size) return true;
    releaseBuffer(mem, buffer, capacity);
    buffer = static_cast<uint8_t*>(allocate(mem, size == 0 ? 1 : size));
    if (buffer == nullptr) return false;
    capacity = size;
    return true;
}

void releaseBuffer(const QUOR_customMem& mem, uint8_t*& buffer, size_t& capacity) {
    release(mem, buffer);
    buffer = nullptr;
    capacity = 0;
}

namespace {

// libdeflate takes one allocator hook per copy of the library, not per compressor. libquor
// links a copy of its own that nothing outside it can reach (none of its symbols are
// exported), so the hook set here serves libquor's streams alone and a program's libdeflate
// keeps its own. While one of our calls allocates or frees a compressor, this names the
// stream's allocator; the hook falls back to malloc and free when it is null.
thread_local const QUOR_customMem* t_libdeflateMem = nullptr;

void* libdeflateMalloc(size_t size) {
    const QUOR_customMem* mem = t_libdeflateMem;
    return mem != nullptr ? allocate(*mem, size) : std::malloc(size);
}

void libdeflateFree(void* address) {
    const QUOR_customMem* mem = t_libdeflateMem;
    if (mem != nullptr) {
        release(*mem, address);
    } else {
        std::free(address);
    }
}

void installLibdeflateHook() {
    static const bool installed = (libdeflate_set_memory_allocator(libdeflateMalloc, libdeflateFree), true);
    (void)installed;
}

class LibdeflateMemScope {
public:
    explicit LibdeflateMemScope(const QUOR_customMem& mem) : previous_(t_libdeflateMem) {
        installLibdeflateHook();
        t_libdeflateMem = &mem;
    }
    ~LibdeflateMemScope() { t_libdeflateMem = previous_; }
    LibdeflateMemScope(const LibdeflateMemScope&) = delete;
    LibdeflateMemScope& operator=(const LibdeflateMemScope&) = delete;

private:
    const QUOR_customMem* previous_;
};

}  // namespace

libdeflate_compressor* allocLibdeflateCompressor(int level, const QUOR_customMem& mem) {
    LibdeflateMemScope scope(mem);
    return libdeflate_alloc_compressor(level);
}

void freeLibdeflateCompressor(libdeflate_compressor* compressor, const QUOR_customMem& mem) {
    if (compressor == nullptr) return;
    LibdeflateMemScope scope(mem);
    libdeflate_free_compressor(compressor);
}

libdeflate_decompressor* allocLibdeflateDecompressor(const QUOR_customMem& mem) {
    LibdeflateMemScope scope(mem);
    return libdeflate_alloc_decompressor();
}

void freeLibdeflateDecompressor(libdeflate_decompressor* decompressor, const QUOR_customMem& mem) {
    if (decompressor == nullptr) return;
    LibdeflateMemScope scope(mem);
    libdeflate_free_decompressor(decompressor);
}

}  // namespace quor
