// zlib's other stream operations: copies of streams and the dictionaries they read back, which
// QUOR streams answer through libquor; tuning and priming the engines, gzip header data,
// pending output, the inflate mark, the reset-keeping and validation switches, and the
// callback-driven inflateBack interface. Setting a gzip header before compression begins is
// accepted and has no effect on a QUOR frame.
//
// On a stream that libklex drives through libquor, an operation with no QUOR counterpart
// refuses: it leaves the text "NAME is not supported!" in msg, ends the stream (frees the
// context, clears state) and answers Z_STREAM_ERROR. A copy that cannot be made never ends its
// source. On every other stream each passes to zlib. Compression streams are QUOR-side when
// they hold a libklex context; decompression streams while they are wrapper-managed
// (decompression type and marker both nonzero).
#include "switch/deflate_stream.h"
#include "switch/inflate_stream.h"
#include "switch/status_codes.h"
#include "switch/system_zlib.h"

#include <algorithm>
#include <cstring>

namespace {

// zlib's window, the most its GetDictionary calls report.
constexpr std::size_t kZlibWindow = 32 * 1024;

// Runs `passToZlib` unless `tested` is a QUOR-side stream, which is refused with `message`; the
// refusal is Z_STREAM_ERROR in the operation's own result type (-2 as a long for inflateMark).
// A record of the other side answers Z_STREAM_ERROR and is not touched.
template <class PassToZlib>
auto onCompressionStream(z_streamp tested, const char* message, PassToZlib passToZlib) noexcept {
    using Result = decltype(passToZlib());
    if (KLEX_isQuorCompression(tested)) return static_cast<Result>(KLEXC_finishWithErrorMsg(tested, message));
    if (KLEX_holdsDecompressionRecord(tested)) return static_cast<Result>(Z_STREAM_ERROR);
    return passToZlib();
}

// On a stream handed to zlib, `passToZlib` runs on zlib's own record in the context, with the
// caller's cursors.
template <class PassToZlib>
auto onDecompressionStream(z_streamp tested, const char* message, PassToZlib passToZlib) noexcept {
    using Result = decltype(passToZlib(tested));
    if (KLEX_DCtx* zwd = KLEX_decompressionContext(tested); zwd != nullptr && zwd->handedOver)
        return KLEX_throughZlib(tested, zwd, passToZlib);
    if (KLEX_isWrapperManaged(tested)) return static_cast<Result>(KLEXD_finishWithErrorMsg(tested, message));
    if (KLEX_holdsCompressionRecord(tested)) return static_cast<Result>(Z_STREAM_ERROR);
    return passToZlib(tested);
}

// The context of a stream that has not shown its kind yet (no QUOR frame begun, not handed to
// zlib), else null.
KLEX_DCtx* undecided(z_streamp strm) noexcept {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    return zwd != nullptr && !zwd->handedOver && strm->reserved == KLEX_UNKNOWN_STREAM ? zwd : nullptr;
}

// What a caller asks of a stream before it shows its kind (inflateGetHeader, inflateValidate,
// inflatePrime, as zlib users call them right after initialisation) goes to zlib's record, set
// up now, which keeps it for the hand-over; a QUOR frame then applies what it can.
template <class Call>
int beforeTheKind(z_streamp strm, KLEX_DCtx* zwd, Call call) noexcept {
    if (const int prepared = KLEX_prepareZlib(strm, zwd); prepared != Z_OK) return prepared;
    return call(&zwd->zlib);
}

// zlib's answers for a stream that cannot report: inflateMark's and inflateCodesUsed's for a
// state they do not know (a QUOR frame has no deflate blocks to place or count).
constexpr long kCannotMark = -(1L << 16);
constexpr unsigned long kCannotCount = ~0UL;

// The queries zlib streams answer about their deflate decoding: zlib's own on a stream handed to
// zlib (or one that zlib holds), `quorAnswer` on a stream still deciding or holding QUOR frames,
// which goes on; on an ended stream or a compression record, zlib's answer for a stream it does
// not know.
template <class Result, class Query>
Result asQuery(z_streamp strm, Result quorAnswer, Query query) noexcept {
    if (KLEX_DCtx* zwd = KLEX_decompressionContext(strm)) {
        return zwd->handedOver ? KLEX_throughZlib(strm, zwd, query) : quorAnswer;
    }
    if (KLEX_isWrapperManaged(strm) || KLEX_holdsCompressionRecord(strm)) {
        z_stream unknown{};
        return query(&unknown);
    }
    return query(strm);
}

template <class PassToZlib>
int onInflateBackStream(z_streamp strm, const char* message, PassToZlib passToZlib) noexcept {
    if (KLEX_DCtx* zwd = KLEX_decompressionContext(strm); zwd != nullptr && !zwd->handedOver)
        return KLEXD_finishWithErrorMsg(strm, message);
    if (KLEX_isWrapperManaged(strm) || KLEX_holdsCompressionRecord(strm)) return Z_STREAM_ERROR;
    return passToZlib();
}

// zlib's answer for a copy libquor could not make: Z_MEM_ERROR when memory ran out, else
// Z_STREAM_ERROR (a state that cannot be copied). The source goes on either way.
int copyFailure(size_t result) noexcept {
    return QUOR_getErrorCode(result) == QUOR_error_memory_allocation ? Z_MEM_ERROR : Z_STREAM_ERROR;
}

// A context for the copy of a stream, through the source's allocator: the fields of `context`
// but the allocator bridge, the copy's own (null on failure). The caller replaces what the
// context owns before anything can free it.
template <class Context>
Context* contextCopy(z_streamp source, const Context* context) noexcept {
    Context* copy = KLEX_createContext<Context>(source);
    if (copy == nullptr) return nullptr;
    const QUOR_customMem customMem = copy->customMem;  // (its bridge points into the copy)
    const z_stream allocFunc = copy->allocFunc;
    *copy = *context;
    copy->customMem = customMem;
    copy->allocFunc = allocFunc;
    return copy;
}

// The copy made: `dest` becomes `source` with the copy's context, as zlib's copies do.
int adopt(z_streamp dest, z_streamp source, void* copy) noexcept {
    *dest = *source;
    dest->state = static_cast<internal_state*>(copy);
    return Z_OK;
}

// deflateCopy of a QUOR-side stream: a context of its own for `dest`, through the source's
// allocator, with libquor's copy of the source's stream; `dest` is written only once it is made.
int copyCompression(z_streamp dest, z_streamp source) noexcept {
    if (dest == nullptr) return Z_STREAM_ERROR;
    const KLEX_CCtx* zwc = reinterpret_cast<const KLEX_CCtx*>(source->state);
    KLEX_CCtx* copy = contextCopy(source, zwc);
    if (copy == nullptr) return Z_MEM_ERROR;
    copy->zbc = nullptr;
    if (zwc->zbc != nullptr) {
        copy->zbc = QUOR_createCStream_advanced(copy->customMem);
        const size_t copied = copy->zbc != nullptr ? QUOR_copyCStream(copy->zbc, zwc->zbc)
                                                   : KLEX_quorFailure(QUOR_error_memory_allocation);
        if (QUOR_isError(copied)) {
            KLEX_freeCCtx(copy);
            return copyFailure(copied);
        }
    }
    return adopt(dest, source, copy);
}

// zlib's window of a compression stream: the last 32 KiB the frame took after its dictionary.
// A frame not yet begun after a full reset holds nothing, as zlib's reset window.
int compressionDictionary(z_streamp strm, Bytef* dictionary, uInt* dictLength) noexcept {
    const KLEX_CCtx* zwc = reinterpret_cast<const KLEX_CCtx*>(strm->state);
    const bool begun = zwc->totalInBytes != 0 || zwc->totalOutBytes != 0 || zwc->streamEnd;
    std::size_t size = 0;
    if (zwc->zbc != nullptr && (begun || zwc->comprState == KLEX_useReset))
        size = QUOR_getCStreamHistory(zwc->zbc, dictionary, kZlibWindow);
    if (dictLength != nullptr) *dictLength = static_cast<uInt>(size);
    return Z_OK;
}

// inflateCopy of a stream libklex drives (still deciding, holding QUOR frames, or handed to
// zlib): a context of its own for `dest`, through the source's allocator, with copies of what
// the source holds (libquor's stream, zlib's record, the version and a dictionary given early).
// A frame libquor cannot copy answers Z_STREAM_ERROR and goes on; `dest` is written only once
// the copy is made.
int copyDecompression(z_streamp dest, z_streamp source, const KLEX_DCtx* zwd) noexcept {
    if (dest == nullptr) return Z_STREAM_ERROR;
    KLEX_DCtx* copy = contextCopy(source, zwd);
    if (copy == nullptr) return Z_MEM_ERROR;
    copy->zbd = nullptr;  // what the copy owns is made below; until then it holds nothing to free
    copy->version = nullptr;
    copy->pendingDictionary = nullptr;
    copy->zlibReady = false;
    auto failed = [copy](int result) {
        KLEX_freeDCtx(copy);
        return result;
    };
    const std::size_t versionSize = std::strlen(zwd->version) + 1;
    copy->version = static_cast<char*>(QUOR_malloc(versionSize, copy->customMem));
    if (copy->version == nullptr) return failed(Z_MEM_ERROR);
    std::memcpy(copy->version, zwd->version, versionSize);
    if (zwd->pendingDictionary != nullptr) {
        copy->pendingDictionary = static_cast<Bytef*>(QUOR_malloc(zwd->pendingDictionarySize, copy->customMem));
        if (copy->pendingDictionary == nullptr) return failed(Z_MEM_ERROR);
        std::memcpy(copy->pendingDictionary, zwd->pendingDictionary, zwd->pendingDictionarySize);
    }
    if (zwd->zbd != nullptr) {
        copy->zbd = QUOR_createDStream_advanced(copy->customMem);
        if (copy->zbd == nullptr) return failed(Z_MEM_ERROR);
        if (const std::size_t copied = QUOR_copyDStream(copy->zbd, zwd->zbd); QUOR_isError(copied)) {
            // Outside a frame (before the next one, or handed to zlib) what libquor's stream
            // still holds of a frame left behind does not matter: the copy makes its own.
            if (KLEX_frameBegun(zwd) || QUOR_getErrorCode(copied) != QUOR_error_stage_wrong)
                return failed(copyFailure(copied));
            QUOR_freeDStream(copy->zbd);
            copy->zbd = nullptr;
        }
    }
    if (zwd->zlibReady) {
        if (const int copied = KLEX_ZLIB(inflateCopy, &copy->zlib, &const_cast<KLEX_DCtx*>(zwd)->zlib); copied != Z_OK)
            return failed(copied);
        copy->zlibReady = true;
    }
    return adopt(dest, source, copy);
}

// zlib's window of a decompression stream libklex drives: the last 32 KiB a QUOR frame delivered
// after its dictionary; before a frame begins, a dictionary given early (none: nothing).
int decompressionDictionary(const KLEX_DCtx* zwd, Bytef* dictionary, uInt* dictLength) noexcept {
    std::size_t size = 0;
    if (KLEX_frameBegun(zwd)) {
        size = QUOR_getDStreamHistory(zwd->zbd, dictionary, kZlibWindow);
    } else if (zwd->pendingDictionary != nullptr) {
        size = std::min<std::size_t>(zwd->pendingDictionarySize, kZlibWindow);
        if (dictionary != nullptr)
            std::memcpy(dictionary, zwd->pendingDictionary + zwd->pendingDictionarySize - size, size);
    }
    if (dictLength != nullptr) *dictLength = static_cast<uInt>(size);
    return Z_OK;
}

}  // namespace

extern "C" {

// ---- compression side -----------------------------------------------------------------------

int z_deflateCopy(z_streamp dest, z_streamp source) {
    if (KLEX_isQUORcompressionStream(source)) return copyCompression(dest, source);
    if (KLEX_isQuorCompression(source) || KLEX_holdsDecompressionRecord(source)) return Z_STREAM_ERROR;
    return KLEX_ZLIB(deflateCopy, dest, source);
}

// zlib's match-finder settings have no QUOR counterpart: accepted, as zlib accepts them, and
// the stream goes on as it was.
int z_deflateTune(z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain) {
    if (KLEX_isQUORcompressionStream(strm)) return Z_OK;
    if (KLEX_isQuorCompression(strm) || KLEX_holdsDecompressionRecord(strm)) return Z_STREAM_ERROR;
    return KLEX_ZLIB(deflateTune, strm, good_length, max_lazy, nice_length, max_chain);
}

// What the stream holds ready to be written, as zlib reports its pending output; QUOR frames
// are written in whole bytes, so no bits are held.
int z_deflatePending(z_streamp strm, unsigned* pending, int* bits) {
    if (KLEX_isQUORcompressionStream(strm)) {
        const auto* zwc = reinterpret_cast<const KLEX_CCtx*>(strm->state);
        if (pending != nullptr) *pending = static_cast<unsigned>(QUOR_getCStreamPending(zwc->zbc));
        if (bits != nullptr) *bits = 0;
        return Z_OK;
    }
    if (KLEX_isQuorCompression(strm) || KLEX_holdsDecompressionRecord(strm)) return Z_STREAM_ERROR;
    return KLEX_ZLIB(deflatePending, strm, pending, bits);
}

int z_deflatePrime(z_streamp strm, int bits, int value) {
    return onCompressionStream(strm, "deflatePrime is not supported!",
                               [&] { return KLEX_ZLIB(deflatePrime, strm, bits, value); });
}

// A QUOR frame has no gzip header to put the fields in: before the frame has begun the call is
// answered Z_OK and the header is not written (git and others treat a refusal here as a bug and
// abort); once compression has begun it is refused as zlib refuses it then, and the stream goes on.
int z_deflateSetHeader(z_streamp strm, gz_headerp head) {
    if (!KLEX_isQuorCompression(strm) && !KLEX_holdsDecompressionRecord(strm))
        return KLEX_ZLIB(deflateSetHeader, strm, head);
    if (!KLEX_isQUORcompressionStream(strm)) return Z_STREAM_ERROR;
    const KLEX_CCtx* zwc = reinterpret_cast<const KLEX_CCtx*>(strm->state);
    if (zwc->totalInBytes != 0 || zwc->totalOutBytes != 0) return Z_STREAM_ERROR;
    return Z_OK;
}

int z_deflateGetDictionary(z_streamp strm, Bytef* dictionary, uInt* dictLength) {
    if (KLEX_isQUORcompressionStream(strm)) return compressionDictionary(strm, dictionary, dictLength);
    if (KLEX_isQuorCompression(strm) || KLEX_holdsDecompressionRecord(strm)) return Z_STREAM_ERROR;
    return KLEX_ZLIB(deflateGetDictionary, strm, dictionary, dictLength);
}

// KLEX_deflateReset_keepDict is the QUOR-side counterpart.
int z_deflateResetKeep(z_streamp strm) {
    return onCompressionStream(strm, "deflateResetKeep is not supported!",
                               [&] { return KLEX_ZLIB(deflateResetKeep, strm); });
}

// ---- decompression side ---------------------------------------------------------------------

int z_inflateGetDictionary(z_streamp strm, Bytef* dictionary, uInt* dictLength) {
    if (KLEX_DCtx* zwd = KLEX_decompressionContext(strm); zwd != nullptr && !zwd->handedOver)
        return decompressionDictionary(zwd, dictionary, dictLength);
    return onDecompressionStream(strm, "inflateGetDictionary is not supported!", [&](z_streamp z) {
        return KLEX_ZLIB(inflateGetDictionary, z, dictionary, dictLength);
    });
}

int z_inflateCopy(z_streamp dest, z_streamp source) {
    if (KLEX_DCtx* zwd = KLEX_decompressionContext(source))
        return copyDecompression(dest, source, zwd);
    return onDecompressionStream(source, "inflateCopy is not supported!",
                                 [&](z_streamp z) { return KLEX_ZLIB(inflateCopy, dest, z); });
}

long z_inflateMark(z_streamp strm) {
    return asQuery(strm, kCannotMark, [&](z_streamp z) { return KLEX_ZLIB(inflateMark, z); });
}

int z_inflatePrime(z_streamp strm, int bits, int value) {
    if (KLEX_DCtx* zwd = undecided(strm)) {
        const int primed = beforeTheKind(strm, zwd, [&](z_streamp z) { return KLEX_ZLIB(inflatePrime, z, bits, value); });
        if (primed == Z_OK && bits > 0) zwd->primed = true;
        return primed;
    }
    return onDecompressionStream(strm, "inflatePrime is not supported!",
                                 [&](z_streamp z) { return KLEX_ZLIB(inflatePrime, z, bits, value); });
}

int z_inflateGetHeader(z_streamp strm, gz_headerp head) {
    if (KLEX_DCtx* zwd = undecided(strm)) {
        const int kept = beforeTheKind(strm, zwd, [&](z_streamp z) { return KLEX_ZLIB(inflateGetHeader, z, head); });
        if (kept == Z_OK) zwd->gzipHeader = head;
        return kept;
    }
    return onDecompressionStream(strm, "inflateGetHeader is not supported!",
                                 [&](z_streamp z) { return KLEX_ZLIB(inflateGetHeader, z, head); });
}

int z_inflateSyncPoint(z_streamp strm) {
    return asQuery(strm, 0, [&](z_streamp z) { return KLEX_ZLIB(inflateSyncPoint, z); });
}

// zlib as built here never lets a distance reach past the window: Z_DATA_ERROR says so.
int z_inflateUndermine(z_streamp strm, int subvert) {
    return asQuery(strm, Z_DATA_ERROR, [&](z_streamp z) { return KLEX_ZLIB(inflateUndermine, z, subvert); });
}

// A QUOR frame is checked whatever was asked: its checksum is libquor's to verify.
int z_inflateValidate(z_streamp strm, int check) {
    if (KLEX_DCtx* zwd = undecided(strm))
        return beforeTheKind(strm, zwd, [&](z_streamp z) { return KLEX_ZLIB(inflateValidate, z, check); });
    return onDecompressionStream(strm, "inflateValidate is not supported!",
                                 [&](z_streamp z) { return KLEX_ZLIB(inflateValidate, z, check); });
}

// KLEX_inflateReset_keepDict is the QUOR-side counterpart.
int z_inflateResetKeep(z_streamp strm) {
    return onDecompressionStream(strm, "inflateResetKeep is not supported!",
                                 [&](z_streamp z) { return KLEX_ZLIB(inflateResetKeep, z); });
}

unsigned long z_inflateCodesUsed(z_streamp strm) {
    return asQuery(strm, kCannotCount, [&](z_streamp z) { return KLEX_ZLIB(inflateCodesUsed, z); });
}

// An initialisation: the record may be one that nothing prepared (a z_stream on the stack with
// leftovers in reserved and state), so nothing it holds is followed or freed. inflateBack
// streams are always zlib's; the marker says so, and the two calls below then pass to zlib.
int z_inflateBackInit_(z_streamp strm, int windowBits, unsigned char* window, const char* version,
                       int stream_size) {
    if (strm != nullptr) strm->reserved = KLEX_ZLIB_STREAM;
    const int result = KLEX_ZLIB(inflateBackInit_, strm, windowBits, window, version, stream_size);
    // zlib's inflateBackInit leaves its state's first field, the pointer back to the stream that
    // zlib's other initialisations set, unwritten: set it as they do, so that every call that
    // asks what a state is reads a written field (and finds zlib's).
    if (result == Z_OK) *reinterpret_cast<z_stream**>(strm->state) = strm;
    return result;
}

// zlib's inflateBack calls work on any state they are given without checking it, so no record
// of libklex's reaches them: one still deciding or holding QUOR frames is refused and ended, any
// other (a stream handed to zlib is an inflate stream, not an inflateBack one) answers
// Z_STREAM_ERROR.
int z_inflateBack(z_streamp strm, in_func in, void* in_desc, out_func out, void* out_desc) {
    return onInflateBackStream(strm, "inflateBack is not supported!",
                               [&] { return KLEX_ZLIB(inflateBack, strm, in, in_desc, out, out_desc); });
}

int z_inflateBackEnd(z_streamp strm) {
    return onInflateBackStream(strm, "inflateBackEnd is not supported!", [&] { return KLEX_ZLIB(inflateBackEnd, strm); });
}

}  // extern "C"
