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

// What a record of libklex in z_stream.state is. Every record begins with its kind, so that every
// call can tell a context of its own side from one of the other side, from zlib's own state
// (which begins with a pointer back to its stream) and from a stream that an error ended. An
// ended stream keeps one of the two static records below in `state` until its End call, which
// answers Z_OK as zlib's End does after an error; a second End finds no record and answers
// Z_STREAM_ERROR, as zlib does.
enum class KLEX_contextKind : std::uint64_t {
    compression = 0x4b4c4558'43435458,     // a KLEX_CCtx
    decompression = 0x4b4c4558'44435458,   // a KLEX_DCtx
    endedCompression = 0x4b4c4558'43454e44,
    endedDecompression = 0x4b4c4558'44454e44,
};

// The record that stands in `state` for an ended stream of either side.
struct KLEX_endedStream {
    KLEX_contextKind kind;
};
inline constexpr KLEX_endedStream KLEX_endedCompressionStream{KLEX_contextKind::endedCompression};
inline constexpr KLEX_endedStream KLEX_endedDecompressionStream{KLEX_contextKind::endedDecompression};

// The kind of libklex record `strm` holds; false when it holds none (no state, zlib's own state,
// or anything else).
inline bool KLEX_kindOf(z_const z_stream* strm, KLEX_contextKind& kind) noexcept {
    if (strm == nullptr || strm->state == nullptr) return false;
    std::uint64_t first;
    std::memcpy(&first, static_cast<const void*>(strm->state), sizeof first);
    switch (static_cast<KLEX_contextKind>(first)) {
        case KLEX_contextKind::compression:
        case KLEX_contextKind::decompression:
        case KLEX_contextKind::endedCompression:
        case KLEX_contextKind::endedDecompression: kind = static_cast<KLEX_contextKind>(first); return true;
    }
    return false;
}

// Who answers a call of one side (a context of kind `live`, ended as `ended`) on `strm`: its
// context, the ended stream's rule, nobody (a record of the other side: Z_STREAM_ERROR, nothing
// touched), or the system zlib (zlib's own state, no state, or a record libklex does not know).
enum class KLEX_owner { context, ended, otherSide, zlib };
inline KLEX_owner KLEX_ownerOf(z_const z_stream* strm, KLEX_contextKind live, KLEX_contextKind ended) noexcept {
    KLEX_contextKind kind;
    if (!KLEX_kindOf(strm, kind)) return KLEX_owner::zlib;
    return kind == live ? KLEX_owner::context : kind == ended ? KLEX_owner::ended : KLEX_owner::otherSide;
}

// The End call of a stream libklex ended: Z_OK while it holds the ended record, as zlib's End
// answers after an error; Z_STREAM_ERROR once it holds no state (ended already).
inline int KLEX_endEndedStream(z_streamp strm) noexcept {
    if (strm->state == nullptr) return Z_STREAM_ERROR;
    strm->state = nullptr;
    return Z_OK;
}

// Marks `strm` ended by an error: its context is already released.
inline void KLEX_markEnded(z_streamp strm, const KLEX_endedStream& ended) noexcept {
    strm->state = reinterpret_cast<internal_state*>(const_cast<KLEX_endedStream*>(&ended));
}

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
        ctx->kind = Context::kKind;
        ctx->allocFunc = *strm;
        ctx->customMem = QUOR_customMem{KLEX_allocFunction, KLEX_freeFunction, &ctx->allocFunc};
    } else {
        ctx = static_cast<Context*>(std::calloc(1, sizeof(Context)));
        if (ctx != nullptr) ctx->kind = Context::kKind;
    }
    return ctx;
}
