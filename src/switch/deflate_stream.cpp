// zlib's streaming compression interface. While the compression switch is on, a stream writes
// QUOR frames through a KLEX_CCtx kept in its state; while it is off, every call passes to the
// system zlib. A stream keeps the side it was initialised on: a call that meets zlib's state
// while the switch is on answers Z_STREAM_ERROR (zlib likewise refuses our contexts).
#include "switch/deflate_stream.h"

#include "switch/system_zlib.h"

namespace {

constexpr const char* kRefusedFlushMessage = "Z_FULL_FLUSH, Z_BLOCK and Z_TREES are not supported!";

bool quorSide() noexcept { return g_KLEX_useQUORcompression != 0; }

// A call the QUOR side cannot serve: no stream at all (zlib answers Z_STREAM_ERROR for it too),
// or one that holds zlib's own state.
bool notOurs(z_streamp strm) noexcept { return strm == nullptr || klex::system_zlib::holds_zlib_state(strm); }

KLEX_CCtx* contextOf(z_streamp strm) noexcept { return reinterpret_cast<KLEX_CCtx*>(strm->state); }

bool isRefusedFlush(int flush) noexcept {
    return flush == Z_FULL_FLUSH || flush == Z_BLOCK || flush == Z_TREES;
}

// The caller's level, unless _QUOR_COMPRESSION_LEVEL is set (even to an empty text, which reads
// as 0): read afresh at every initialisation, it overrides whatever the caller asked for.
int levelFor(int level) noexcept {
    if (level == Z_DEFAULT_COMPRESSION) level = KLEX_QUOR_DEFAULT_LEVEL;
    if (const char* env = std::getenv("_QUOR_COMPRESSION_LEVEL")) level = std::atoi(env);
    return level;
}

int initQuorStream(z_streamp strm, int level) noexcept {
    if (strm == nullptr) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = KLEX_createCCtx(strm);
    if (zwc == nullptr) return Z_MEM_ERROR;
    zwc->compressionLevel = levelFor(level);
    strm->state = reinterpret_cast<internal_state*>(zwc);
    strm->total_in = 0;
    strm->total_out = 0;
    strm->adler = 0;
    strm->msg = nullptr;  // as zlib's initialisations leave it: callers print msg after errors
    return Z_OK;
}

bool createStreamObject(KLEX_CCtx* zwc) noexcept {
    if (zwc->zbc == nullptr) zwc->zbc = QUOR_createCStream_advanced(zwc->customMem);
    return zwc->zbc != nullptr;
}

// Begins the current frame: by a reset that keeps the parameters and dictionary of the last
// initialisation when comprState says so, otherwise by a full initialisation. A Z_FINISH call
// pledges its whole input; a frame begun by initialisation with another flush pledges nothing,
// one begun by reset the stored size.
int beginFrame(KLEX_CCtx* zwc, z_streamp strm, int flush) noexcept {
    const bool finishing = flush == Z_FINISH;
    if (zwc->zbc != nullptr && zwc->comprState == KLEX_useReset) {
        const std::uint64_t pledged = finishing ? strm->avail_in : zwc->pledgedSrcSize;
        return QUOR_isError(QUOR_resetCStream(zwc->zbc, pledged)) ? Z_STREAM_ERROR : Z_OK;
    }
    if (!createStreamObject(zwc)) return Z_STREAM_ERROR;
    const int status =
        KLEX_initializeCStream(zwc, nullptr, 0, finishing ? strm->avail_in : KLEX_UNKNOWN_SIZE);
    if (status == Z_OK && !finishing) zwc->comprState = KLEX_useReset;
    return status;
}

void openOutput(KLEX_CCtx* zwc, z_streamp strm) noexcept {
    zwc->outBuffer = QUOR_outBuffer{strm->next_out, strm->avail_out, 0};
}

void advanceOutput(KLEX_CCtx* zwc, z_streamp strm) noexcept {
    const size_t produced = zwc->outBuffer.pos;
    strm->next_out += produced;
    strm->avail_out -= static_cast<uInt>(produced);
    strm->total_out += produced;
    zwc->totalOutBytes += produced;
}

// Compresses this call's input until it is all taken or the output is full (no more
// progress). Returns libquor's last result, an error code included.
size_t takeInput(KLEX_CCtx* zwc, z_streamp strm) noexcept {
    QUOR_inBuffer& in = zwc->inBuffer;
    QUOR_outBuffer& out = zwc->outBuffer;
    in = QUOR_inBuffer{strm->next_in, strm->avail_in, 0};
    openOutput(zwc, strm);
    size_t result;
    for (;;) {
        const size_t inBefore = in.pos;
        const size_t outBefore = out.pos;
        result = QUOR_compressStream(zwc->zbc, &out, &in);
        if (QUOR_isError(result) || in.pos == in.size) break;
        if (in.pos == inBefore && out.pos == outBefore) break;
    }
    advanceOutput(zwc, strm);
    strm->next_in += in.pos;
    strm->avail_in -= static_cast<uInt>(in.pos);
    strm->total_in += in.pos;
    zwc->totalInBytes += in.pos;
    return result;
}

// Runs QUOR_flushStream or QUOR_endStream while it writes and bytes remain. Returns its last
// result: 0 when nothing remains, else the bytes still to write, or an error code.
size_t drainOutput(KLEX_CCtx* zwc, z_streamp strm,
                   size_t (*step)(QUOR_CStream*, QUOR_outBuffer*) noexcept) noexcept {
    QUOR_outBuffer& out = zwc->outBuffer;
    openOutput(zwc, strm);
    size_t remaining;
    for (;;) {
        const size_t before = out.pos;
        remaining = step(zwc->zbc, &out);
        if (QUOR_isError(remaining) || remaining == 0) break;
        if (out.pos == before || out.pos == out.size) break;
    }
    advanceOutput(zwc, strm);
    return remaining;
}

int endFrame(KLEX_CCtx* zwc, z_streamp strm) noexcept {
    const size_t remaining = drainOutput(zwc, strm, QUOR_endStream);
    if (QUOR_isError(remaining)) return KLEXC_finishWithError(zwc, strm, Z_STREAM_ERROR);
    if (remaining != 0) return Z_OK;  // the caller calls again with Z_FINISH and more room
    zwc->streamEnd = 1;
    return Z_STREAM_END;
}

// A finished frame takes no more input until the stream is reset.
int afterFrameEnd(KLEX_CCtx* zwc, z_streamp strm, int flush) noexcept {
    if (isRefusedFlush(flush)) return KLEXC_finishWithErrorMsg(strm, kRefusedFlushMessage);
    if (strm->avail_in != 0) return KLEXC_finishWithError(zwc, strm, Z_STREAM_ERROR);
    return flush == Z_FINISH ? Z_STREAM_END : Z_OK;
}

// A window that has a size but no address: refused, as zlib refuses it, before anything is
// taken, and the stream goes on.
bool hasNullWindow(z_streamp strm) noexcept {
    return (strm->avail_in != 0 && strm->next_in == nullptr) ||
           (strm->avail_out != 0 && strm->next_out == nullptr);
}

int quorDeflate(KLEX_CCtx* zwc, z_streamp strm, int flush) noexcept {
    if (hasNullWindow(strm)) return Z_STREAM_ERROR;
    if (zwc->streamEnd) return afterFrameEnd(zwc, strm, flush);
    if (zwc->totalInBytes == 0 && zwc->totalOutBytes == 0) {
        const int status = beginFrame(zwc, strm, flush);
        if (status != Z_OK) return KLEXC_finishWithError(zwc, strm, status);
    }
    if (strm->avail_in != 0 && QUOR_isError(takeInput(zwc, strm))) {
        return KLEXC_finishWithError(zwc, strm, Z_STREAM_ERROR);
    }
    if (isRefusedFlush(flush)) return KLEXC_finishWithErrorMsg(strm, kRefusedFlushMessage);
    switch (flush) {
    case Z_FINISH:
        // The frame ends only once all of this call's input is in it; with the output full
        // first, the caller calls again with Z_FINISH, the rest of the input and more room.
        return strm->avail_in != 0 ? Z_OK : endFrame(zwc, strm);
    case Z_SYNC_FLUSH:
    case Z_PARTIAL_FLUSH:
        if (QUOR_isError(drainOutput(zwc, strm, QUOR_flushStream))) {
            return KLEXC_finishWithError(zwc, strm, Z_STREAM_ERROR);
        }
        return Z_OK;
    default:
        return Z_OK;
    }
}

// Starts the next frame afresh on a QUOR-side stream; the dictionary and parameters stay.
int resetKeepingDictionary(z_streamp strm) noexcept {
    if (notOurs(strm)) return Z_STREAM_ERROR;
    if (KLEX_CCtx* zwc = contextOf(strm)) {
        zwc->streamEnd = 0;
        zwc->totalInBytes = 0;
        zwc->totalOutBytes = 0;
    }
    strm->total_in = 0;
    strm->total_out = 0;
    strm->adler = 0;
    return Z_OK;
}

}  // namespace

KLEX_CCtx* KLEX_createCCtx(z_streamp strm) noexcept { return KLEX_createContext<KLEX_CCtx>(strm); }

size_t KLEX_freeCCtx(KLEX_CCtx* zwc) noexcept {
    if (zwc == nullptr) return 0;
    QUOR_freeCStream(zwc->zbc);
    QUOR_free(zwc, zwc->customMem);
    return 0;
}

int KLEX_initializeCStream(KLEX_CCtx* zwc, const void* dict, size_t dictSize,
                           std::uint64_t pledgedSrcSize) noexcept {
    if (zwc == nullptr || zwc->zbc == nullptr) return Z_STREAM_ERROR;
    if (pledgedSrcSize == 0) pledgedSrcSize = zwc->pledgedSrcSize;
    const QUOR_parameters params = QUOR_getParams(zwc->compressionLevel, pledgedSrcSize, dictSize);
    const size_t result = QUOR_initCStream_advanced(zwc->zbc, dict, dictSize, params, pledgedSrcSize);
    return QUOR_isError(result) ? Z_STREAM_ERROR : Z_OK;
}

int KLEXC_finishWithError(KLEX_CCtx* zwc, z_streamp strm, int error) noexcept {
    KLEX_freeCCtx(zwc);
    if (strm != nullptr) strm->state = nullptr;
    return error != 0 ? error : Z_STREAM_ERROR;
}

int KLEXC_finishWithErrorMsg(z_streamp strm, const char* message) noexcept {
    if (notOurs(strm)) return Z_STREAM_ERROR;  // not ours to end
    strm->msg = const_cast<char*>(message);
    KLEX_CCtx* zwc = contextOf(strm);
    if (zwc == nullptr) return Z_STREAM_ERROR;
    return KLEXC_finishWithError(zwc, strm, 0);
}

extern "C" {

int z_deflateInit_(z_streamp strm, int level, const char* version, int stream_size) {
    if (!quorSide()) return KLEX_ZLIB(deflateInit_, strm, level, version, stream_size);
    if (version == nullptr) return Z_VERSION_ERROR;  // as zlib answers it
    return initQuorStream(strm, level);
}

int z_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                    const char* version, int stream_size) {
    if (!quorSide()) {
        return KLEX_ZLIB(deflateInit2_, strm, level, method, windowBits, memLevel, strategy, version,
                         stream_size);
    }
    // Method, window, memory level and strategy have no QUOR counterpart: a request for gzip
    // or raw deflate yields QUOR frames as well.
    if (version == nullptr) return Z_VERSION_ERROR;  // as zlib answers it
    return initQuorStream(strm, level);
}

int z_deflate(z_streamp strm, int flush) {
    if (!quorSide()) return KLEX_ZLIB(deflate, strm, flush);
    if (notOurs(strm)) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    if (zwc == nullptr) return Z_STREAM_ERROR;
    return quorDeflate(zwc, strm, flush);
}

int z_deflateEnd(z_streamp strm) {
    if (!quorSide()) return KLEX_ZLIB(deflateEnd, strm);
    if (notOurs(strm)) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    strm->state = nullptr;
    KLEX_freeCCtx(zwc);
    return Z_OK;
}

int KLEX_deflateReset_keepDict(z_streamp strm) noexcept {
    if (!quorSide()) return KLEX_ZLIB(deflateReset, strm);
    return resetKeepingDictionary(strm);
}

int z_deflateReset(z_streamp strm) {
    if (!quorSide()) return KLEX_ZLIB(deflateReset, strm);
    const int status = resetKeepingDictionary(strm);
    if (status != Z_OK) return status;
    if (KLEX_CCtx* zwc = contextOf(strm)) zwc->comprState = KLEX_useInit;
    return Z_OK;
}

int z_deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
    if (!quorSide()) return KLEX_ZLIB(deflateSetDictionary, strm, dictionary, dictLength);
    if (notOurs(strm)) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    if (zwc == nullptr) return Z_STREAM_ERROR;
    // Loading a dictionary restarts the stream object; once the current frame has taken input
    // or delivered bytes that would cut it short, so the call is refused (as zlib refuses it
    // after compression has begun) and the stream goes on unchanged.
    if (zwc->totalInBytes != 0 || zwc->totalOutBytes != 0) return Z_STREAM_ERROR;
    if (!createStreamObject(zwc)) return KLEXC_finishWithError(zwc, strm, Z_STREAM_ERROR);
    const int status = KLEX_initializeCStream(zwc, dictionary, dictLength, KLEX_UNKNOWN_SIZE);
    if (status != Z_OK) return KLEXC_finishWithError(zwc, strm, status);
    zwc->comprState = KLEX_useReset;
    return Z_OK;
}

uLong z_deflateBound(z_streamp strm, uLong sourceLen) {
    if (!quorSide()) return KLEX_ZLIB(deflateBound, strm, sourceLen);
    return QUOR_compressBound(sourceLen);
}

int z_deflateParams(z_streamp strm, int level, int strategy) {
    if (!quorSide()) return KLEX_ZLIB(deflateParams, strm, level, strategy);
    // The level of a QUOR-side stream is fixed at initialisation.
    return notOurs(strm) ? Z_STREAM_ERROR : Z_OK;
}

int KLEX_setPledgedSrcSize(z_streamp strm, unsigned long long pledgedSrcSize) noexcept {
    // Reads no switch: the stream must have been initialised on the QUOR side.
    if (notOurs(strm)) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    if (zwc == nullptr) return Z_STREAM_ERROR;
    zwc->pledgedSrcSize = pledgedSrcSize;
    zwc->comprState = KLEX_useInit;
    return Z_OK;
}

}  // extern "C"
