// The process-wide switches, their setters and queries, the settings a preloaded program takes
// from the environment, the version queries and the allocator bridge.
#include "switch/contexts.h"
#include "switch/system_zlib.h"

int g_KLEX_useQUORcompression = 1;
KLEX_decompress_type g_KLEXdecompressionType = KLEX_AUTO;
KLEX_quorScope g_KLEXquorScope = KLEX_QUOR_FOR_ALL;

namespace {

bool equals(const char* text, const char* expected) noexcept {
    return text != nullptr && std::strcmp(text, expected) == 0;
}

// A program run with libklex preloaded cannot call the switches, so the environment sets them
// once, as the library is loaded:
//   KLEX_COMPRESSION=quor          every compression request writes QUOR frames (the default)
//   KLEX_COMPRESSION=zlib-streams  only requests for zlib streams do; gzip and raw deflate,
//                                  which programs wrap in files for other software, stay zlib's
//   KLEX_COMPRESSION=zlib          the compression switch off
//   KLEX_DECOMPRESSION=zlib        decompression streams are zlib's (uncompress still reads QUOR)
// Other values change nothing.
__attribute__((constructor)) void applyEnvironment() noexcept {
    const char* compression = std::getenv("KLEX_COMPRESSION");
    if (equals(compression, "zlib-streams")) g_KLEXquorScope = KLEX_QUOR_FOR_ZLIB_STREAMS;
    if (equals(compression, "zlib")) g_KLEX_useQUORcompression = 0;
    if (equals(std::getenv("KLEX_DECOMPRESSION"), "zlib")) g_KLEXdecompressionType = KLEX_FORCE_ZLIB;
}

}  // namespace

bool KLEX_writesQuorFrames(int windowBits) noexcept {
    if (g_KLEX_useQUORcompression == 0) return false;
    return g_KLEXquorScope == KLEX_QUOR_FOR_ALL || (windowBits >= 8 && windowBits <= MAX_WBITS);
}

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
