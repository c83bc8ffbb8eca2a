// The process-wide switches, their setters and queries, the version queries and the
// allocator bridge.
#include "switch/switch_common.h"
#include "switch/system_zlib.h"

int g_KLEX_useQUORcompression = 1;
KLEX_decompress_type g_KLEXdecompressionType = KLEX_AUTO;

extern "C" {

void KLEX_useQUORcompression(int turn_on) noexcept { g_KLEX_useQUORcompression = turn_on; }

int KLEX_isUsingQUORcompression(void) noexcept { return g_KLEX_useQUORcompression; }

void KLEX_setDecompressionType(KLEX_decompress_type type) noexcept { g_KLEXdecompressionType = type; }

KLEX_decompress_type KLEX_getDecompressionType(void) noexcept { return g_KLEXdecompressionType; }

int KLEX_isUsingQUORdecompression(z_streamp strm) noexcept {
    return strm != nullptr && strm->reserved == KLEX_QUOR_STREAM ? 1 : 0;
}

const char* quorVersion(void) noexcept { return "1.3.4"; }

const char* z_zlibVersion(void) { return KLEX_ZLIB(zlibVersion); }

uLong z_zlibCompileFlags(void) { return KLEX_ZLIB(zlibCompileFlags); }

}  // extern "C"

void* KLEX_allocFunction(void* opaque, size_t size) noexcept {
    const z_stream* copy = static_cast<const z_stream*>(opaque);
    if (size > 0xFFFFFFFFu) return nullptr;  // zalloc takes a 32-bit item size
    return copy->zalloc(copy->opaque, 1, static_cast<uInt>(size));
}

void KLEX_freeFunction(void* opaque, void* address) noexcept {
    const z_stream* copy = static_cast<const z_stream*>(opaque);
    // Read both before the call: it may free the context that holds the copy.
    free_func zfree = copy->zfree;
    voidpf zopaque = copy->opaque;
    zfree(zopaque, address);
}
