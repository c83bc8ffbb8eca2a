// What every unit of the codec switch layer shares: the process-wide switches, the context
// phase, the allocator bridge that lets libquor allocate through the caller's zalloc/zfree,
// the little-endian read used by the frame test, and the two error endings that the refused
// operations use.
#pragma once

#include <klex.h>
#include <quor.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Process-wide switches: plain integers, tested for zero versus nonzero at every call.
extern int g_KLEX_useQUORcompression;                   // initially 1
extern KLEX_decompress_type g_KLEXdecompressionType;    // initially KLEX_AUTO

// Which compression requests write QUOR frames while the compression switch is on: all of them,
// or only those for zlib streams (deflateInit, deflateInit2 with windowBits 8..15, compress and
// compress2), gzip and raw deflate requests then being zlib's. Set at load from the environment.
enum KLEX_quorScope { KLEX_QUOR_FOR_ALL = 0, KLEX_QUOR_FOR_ZLIB_STREAMS = 1 };
extern KLEX_quorScope g_KLEXquorScope;

// Whether a compression stream initialised now with `windowBits` writes QUOR frames.
bool KLEX_writesQuorFrames(int windowBits) noexcept;

// Phase of a context's QUOR stream object.
enum KLEX_state_t { KLEX_useInit = 0, KLEX_useReset = 1, KLEX_streamEnd = 2 };

// Pledged size "not declared".
inline constexpr std::uint64_t KLEX_UNKNOWN_SIZE = ~std::uint64_t{0};

// The allocator bridge. `opaque` is the address of a context's copy of the caller's z_stream.
void* KLEX_allocFunction(void* opaque, size_t size) noexcept;
void KLEX_freeFunction(void* opaque, void* address) noexcept;

// Creates a zero-filled context record (KLEX_CCtx or KLEX_DCtx): through the caller's zalloc
// when both zalloc and zfree are set, the record then carrying a copy of the caller's stream and
// a bridge record that routes libquor's allocations back to it; through calloc otherwise, with
// an all-zero customMem (libquor's default allocator). Null on failure. Release the record with
// QUOR_free(ctx, ctx->customMem).
template <class Context>
Context* KLEX_createContext(z_streamp strm) noexcept {
    Context* ctx = nullptr;
    if (strm->zalloc != nullptr && strm->zfree != nullptr) {
        ctx = static_cast<Context*>(strm->zalloc(strm->opaque, 1, sizeof(Context)));
        if (ctx == nullptr) return nullptr;
        std::memset(static_cast<void*>(ctx), 0, sizeof(Context));
        ctx->allocFunc = *strm;
        ctx->customMem = QUOR_customMem{KLEX_allocFunction, KLEX_freeFunction, &ctx->allocFunc};
    } else {
        ctx = static_cast<Context*>(std::calloc(1, sizeof(Context)));
    }
    return ctx;
}

// Little-endian 32-bit read at any alignment, on any host.
inline bool MEM_isLittleEndian() noexcept {
    const unsigned one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}
inline std::uint32_t MEM_read32(const void* memPtr) noexcept {
    std::uint32_t v;
    std::memcpy(&v, memPtr, sizeof v);
    return v;
}
inline std::uint32_t MEM_swap32(std::uint32_t v) noexcept { return __builtin_bswap32(v); }
inline std::uint32_t MEM_readLE32(const void* memPtr) noexcept {
    return MEM_isLittleEndian() ? MEM_read32(memPtr) : MEM_swap32(MEM_read32(memPtr));
}

// Error endings used by the refusals: store `message` in strm->msg, free the side's context
// (if any), clear strm->state and return Z_STREAM_ERROR. A stream that holds zlib's own state
// is not the library's to end: it gets Z_STREAM_ERROR and is left as it is. Defined with the
// compression and decompression streams.
int KLEXC_finishWithErrorMsg(z_streamp strm, const char* message) noexcept;
int KLEXD_finishWithErrorMsg(z_streamp strm, const char* message) noexcept;

// Decompression calls are wrapper-managed when the decompression type and the stream's marker
// are both nonzero (and the stream does not hold zlib's own state); every other one passes to
// zlib. Defined with the decompression stream.
bool KLEX_isWrapperManaged(z_const z_stream* strm) noexcept;
