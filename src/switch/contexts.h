// The per-stream contexts of the switch layer: their phase, and their creation through the
// caller's allocator with the bridge that lets libquor allocate through zalloc/zfree too.
#pragma once

#include "switch/switches.h"

#include <klex.h>
#include <quor.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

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
