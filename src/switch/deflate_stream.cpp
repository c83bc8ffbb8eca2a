// zlib's streaming compression interface. A stream initialised while the compression switch is
// on (and, when only zlib streams are to be QUOR frames, asking for a zlib stream) writes QUOR
// frames through a KLEX_CCtx kept in its state; any other stream is the system zlib's. A stream
// keeps the side it was initialised on: every later call follows its state, not the switch.
#include "switch/deflate_stream.h"
#include "switch/inflate_stream.h"

#include "switch/status_codes.h"
#include "switch/system_zlib.h"

namespace {

// Callers of raw deflate use Z_BLOCK to join deflate streams bit by bit (with deflatePending and
// deflatePrime), which no QUOR frame can carry: refused, so that such a program stops rather than
// writing data that nothing reads.
constexpr const char* kRawBlockFlushMessage = "Z_BLOCK on a raw deflate stream is not supported!";

KLEX_CCtx* contextOf(z_streamp strm) noexcept { return reinterpret_cast<KLEX_CCtx*>(strm->state); }

// A stream without state was ended (or never opened): while the switch is on, the QUOR side
// answers for it as for one an error ended, but for its End call (zlib's Z_STREAM_ERROR).
KLEX_owner ownerOf(z_const z_stream* strm) noexcept {
    if (strm != nullptr && strm->state == nullptr && g_KLEX_useQUORcompression != 0) return KLEX_owner::ended;
    return KLEX_ownerOf(strm, KLEX_contextKind::compression, KLEX_contextKind::endedCompression);
}

// zlib's checks of deflateInit2's arguments, on the QUOR side too: a caller that asks for
// something zlib refuses gets zlib's refusal rather than a stream. The level may be any of
// libquor's (zlib's 0 to 9 among them) or Z_DEFAULT_COMPRESSION.
int checkInitArguments(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                       const char* version, int stream_size) noexcept {
    if (version == nullptr || version[0] != ZLIB_VERSION[0] || stream_size != static_cast<int>(sizeof(z_stream)))
        return Z_VERSION_ERROR;
    if (strm == nullptr) return Z_STREAM_ERROR;
    const bool zlibWrapper = windowBits >= 0 && windowBits <= MAX_WBITS;
    if (windowBits < 0) windowBits = windowBits < -MAX_WBITS ? 0 : -windowBits;
    else if (windowBits > MAX_WBITS) windowBits -= 16;
    const bool levelKnown = level == Z_DEFAULT_COMPRESSION || (level >= QUOR_minCLevel() && level <= QUOR_maxCLevel());
    if (memLevel < 1 || memLevel > MAX_MEM_LEVEL || method != Z_DEFLATED || windowBits < 8 || windowBits > MAX_WBITS ||
        !levelKnown || strategy < Z_DEFAULT_STRATEGY || strategy > Z_FIXED || (windowBits == 8 && !zlibWrapper))
        return Z_STREAM_ERROR;
    return Z_OK;
}

// The flushes that end the current block and deliver everything so far, the stream going on
// (Z_FULL_FLUSH also makes what follows refer to nothing before it).
bool endsTheBlock(int flush) noexcept {
    return flush == Z_SYNC_FLUSH || flush == Z_PARTIAL_FLUSH || flush == Z_BLOCK || flush == Z_FULL_FLUSH;
}

// zlib's order of flush strengths: Z_BLOCK ranks between Z_NO_FLUSH and Z_PARTIAL_FLUSH.
int flushRank(int flush) noexcept { return flush * 2 - (flush > Z_FINISH ? 9 : 0); }

// The caller's level, unless _QUOR_COMPRESSION_LEVEL is set (even to an empty text, which reads
// as 0): read afresh at every initialisation, it overrides whatever the caller asked for.
int levelFor(int level) noexcept {
    if (level == Z_DEFAULT_COMPRESSION) level = QUOR_defaultCLevel();
    if (const char* env = std::getenv("_QUOR_COMPRESSION_LEVEL")) level = std::atoi(env);
    return level;
}

int initQuorStream(z_streamp strm, int level, bool rawDeflateAsked = false) noexcept {
    KLEX_CCtx* zwc = KLEX_createCCtx(strm);
    if (zwc == nullptr) return Z_MEM_ERROR;
    zwc->compressionLevel = levelFor(level);
    zwc->lastFlush = -2;
    zwc->rawDeflateAsked = rawDeflateAsked;
    strm->state = reinterpret_cast<internal_state*>(zwc);
    strm->total_in = 0;
    strm->total_out = 0;
    strm->adler = 0;
    strm->msg = nullptr;  // as zlib's initialisations leave it: callers print msg after errors
    return Z_OK;
}

// Ends the stream after libquor failed with `result`, naming the cause in msg.
int failWith(KLEX_CCtx* zwc, z_streamp strm, size_t result) noexcept {
    strm->msg = KLEX_messageFor(result);
    return KLEXC_finishWithError(zwc, strm, KLEX_compressionStatus(result));
}

size_t createStreamObject(KLEX_CCtx* zwc) noexcept {
    if (zwc->zbc == nullptr) zwc->zbc = QUOR_createCStream_advanced(zwc->customMem);
    return zwc->zbc != nullptr ? 0 : KLEX_quorFailure(QUOR_error_memory_allocation);
}

// Begins the current frame: by a reset that keeps the parameters and dictionary of the last
// initialisation when comprState says so, otherwise by a full initialisation. A pledge waiting
// for a frame becomes this frame's; without one, a Z_FINISH call pledges its whole input, and
// any other call leaves the size undeclared. libquor's result: 0 or an error.
size_t beginFrame(KLEX_CCtx* zwc, z_streamp strm, int flush) noexcept {
    if (zwc->pledgedSrcSize != 0) {
        zwc->framePledgedSize = zwc->pledgedSrcSize;
        zwc->pledgedSrcSize = 0;
    }
    const bool finishing = flush == Z_FINISH;
    const std::uint64_t pledged = zwc->framePledgedSize != 0 ? zwc->framePledgedSize
                                  : finishing                ? strm->avail_in
                                                             : KLEX_UNKNOWN_SIZE;
    const bool byReset = zwc->zbc != nullptr && zwc->comprState == KLEX_useReset;
    if (const size_t created = createStreamObject(zwc); QUOR_isError(created)) return created;
    // libquor takes the count of workers at an init or a reset: this frame is the first to have it.
    if (const size_t set = QUOR_setNbWorkers(zwc->zbc, zwc->nbWorkers); QUOR_isError(set)) return set;
    // libquor reads a reset's pledge of 0 as "not declared": an empty frame then says so.
    if (byReset) return QUOR_resetCStream(zwc->zbc, pledged);
    const size_t result = KLEX_initializeCStream(zwc, nullptr, 0, pledged);
    if (!QUOR_isError(result) && !finishing) zwc->comprState = KLEX_useReset;
    return result;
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

// Z_STREAM_END once the whole frame is out; Z_OK while the output fills first (the caller calls
// again with Z_FINISH and more room); Z_BUF_ERROR when the call could write nothing.
int endFrame(KLEX_CCtx* zwc, z_streamp strm, uLong outBefore) noexcept {
    const size_t remaining = drainOutput(zwc, strm, QUOR_endStream);
    if (QUOR_isError(remaining)) return failWith(zwc, strm, remaining);
    if (remaining != 0) return strm->total_out != outBefore ? Z_OK : Z_BUF_ERROR;
    zwc->streamEnd = 1;
    zwc->framePledgedSize = 0;  // a pledge serves one frame
    return Z_STREAM_END;
}

// A window that has a size but no address: refused, as zlib refuses it, before anything is
// taken, and the stream goes on.
bool hasNullWindow(z_streamp strm) noexcept {
    return (strm->avail_in != 0 && strm->next_in == nullptr) ||
           (strm->avail_out != 0 && strm->next_out == nullptr);
}

// zlib's answers to a call that cannot do anything, checked in zlib's order before anything is
// taken: 0 when the call may go on. A finished frame accepts only Z_FINISH until a reset.
int refusal(KLEX_CCtx* zwc, z_streamp strm, int flush) noexcept {
    if (flush < Z_NO_FLUSH || flush > Z_BLOCK || hasNullWindow(strm)) return Z_STREAM_ERROR;  // zlib's range
    if (zwc->streamEnd && flush != Z_FINISH) return Z_STREAM_ERROR;
    if (strm->avail_out == 0) return Z_BUF_ERROR;
    if (zwc->streamEnd) return strm->avail_in != 0 ? Z_BUF_ERROR : Z_STREAM_END;
    if (flush == Z_BLOCK && zwc->rawDeflateAsked) return KLEXC_finishWithErrorMsg(strm, kRawBlockFlushMessage);
    const int lastFlush = zwc->lastFlush;
    zwc->lastFlush = flush;
    if (strm->avail_in == 0 && flushRank(flush) <= flushRank(lastFlush) && flush != Z_FINISH) return Z_BUF_ERROR;
    return 0;
}

int quorDeflate(KLEX_CCtx* zwc, z_streamp strm, int flush) noexcept {
    if (const int refused = refusal(zwc, strm, flush)) return refused;
    if (zwc->totalInBytes == 0 && zwc->totalOutBytes == 0) {
        if (const size_t begun = beginFrame(zwc, strm, flush); QUOR_isError(begun)) return failWith(zwc, strm, begun);
    }
    const uLong outBefore = strm->total_out;
    if (strm->avail_in != 0) {
        if (const size_t taken = takeInput(zwc, strm); QUOR_isError(taken)) return failWith(zwc, strm, taken);
    }
    int status = Z_OK;
    if (flush == Z_FINISH) {
        zwc->finishBegun = true;
        // The frame ends only once all of this call's input is in it; with the output full
        // first, the caller calls again with Z_FINISH, the rest of the input and more room.
        if (strm->avail_in == 0) status = endFrame(zwc, strm, outBefore);
    } else if (endsTheBlock(flush) && strm->avail_in == 0) {
        // Likewise a flush comes after all of the call's input, which the caller offers again
        // while the output fills first. Flushing where the input stopped would end a block
        // there, and a stream with workers stops wherever a coded block waits for room, so
        // the bytes would depend on the output windows and on the workers' timing.
        if (const size_t left = drainOutput(zwc, strm, flush == Z_FULL_FLUSH ? QUOR_fullFlushStream : QUOR_flushStream);
            QUOR_isError(left))
            return failWith(zwc, strm, left);
    }
    if (status == Z_OK && strm->avail_out == 0) zwc->lastFlush = -1;  // output full: the next call carries on
    return status;
}

// deflateParams as zlib does it: once the stream has been used, what it holds is written out
// first (the block ends; the frame goes on), and Z_BUF_ERROR tells that there was not room for
// all of it, the parameters then unchanged. The new level applies from there: to the blocks
// that follow as far as the frame's method allows (libquor), and wholly to later frames. A
// strategy has no QUOR meaning, so only a change of level writes anything.
int changeParameters(KLEX_CCtx* zwc, z_streamp strm, int level, int strategy) noexcept {
    const bool levelKnown = level == Z_DEFAULT_COMPRESSION || (level >= QUOR_minCLevel() && level <= QUOR_maxCLevel());
    if (!levelKnown || strategy < Z_DEFAULT_STRATEGY || strategy > Z_FIXED) return Z_STREAM_ERROR;
    level = levelFor(level);
    if (level == zwc->compressionLevel) return Z_OK;
    const bool frameUnderWay = (zwc->totalInBytes != 0 || zwc->totalOutBytes != 0) && !zwc->streamEnd;
    if (frameUnderWay) {
        if (zwc->finishBegun) return Z_STREAM_ERROR;  // as zlib refuses any flush but Z_FINISH then
        if (const int flushed = quorDeflate(zwc, strm, Z_SYNC_FLUSH); flushed == Z_STREAM_ERROR || flushed == Z_MEM_ERROR)
            return flushed;
        zwc->lastFlush = Z_BLOCK;  // as zlib's deflate(Z_BLOCK) leaves it
        QUOR_outBuffer none{nullptr, 0, 0};
        if (strm->avail_in != 0 || QUOR_flushStream(zwc->zbc, &none) != 0) return Z_BUF_ERROR;
    }
    zwc->compressionLevel = level;
    if (zwc->zbc != nullptr && (frameUnderWay || zwc->comprState == KLEX_useReset)) {
        if (const size_t set = QUOR_setCStreamLevel(zwc->zbc, level); QUOR_isError(set)) return failWith(zwc, strm, set);
    }
    return Z_OK;
}

// Starts the next frame afresh on a QUOR-side stream; the dictionary and parameters stay.
void resetKeepingDictionary(z_streamp strm, KLEX_CCtx* zwc) noexcept {
    zwc->streamEnd = 0;
    zwc->totalInBytes = 0;
    zwc->totalOutBytes = 0;
    zwc->framePledgedSize = 0;
    zwc->lastFlush = -2;
    zwc->finishBegun = false;
    strm->total_in = 0;
    strm->total_out = 0;
    strm->adler = 0;
}

}  // namespace

KLEX_CCtx* KLEX_createCCtx(z_streamp strm) noexcept { return KLEX_createContext<KLEX_CCtx>(strm); }

size_t KLEX_freeCCtx(KLEX_CCtx* zwc) noexcept {
    if (zwc == nullptr) return 0;
    QUOR_freeCStream(zwc->zbc);
    QUOR_free(zwc, zwc->customMem);
    return 0;
}

size_t KLEX_initializeCStream(KLEX_CCtx* zwc, const void* dict, size_t dictSize,
                              std::uint64_t pledgedSrcSize) noexcept {
    if (zwc == nullptr || zwc->zbc == nullptr) return KLEX_quorFailure(QUOR_error_stage_wrong);
    const QUOR_parameters params = QUOR_getParams(zwc->compressionLevel, pledgedSrcSize, dictSize);
    return QUOR_initCStream_advanced(zwc->zbc, dict, dictSize, params, pledgedSrcSize);
}

int KLEXC_finishWithError(KLEX_CCtx* zwc, z_streamp strm, int error) noexcept {
    KLEX_freeCCtx(zwc);
    if (strm != nullptr) KLEX_markEnded(strm, KLEX_endedCompressionStream);
    return error != 0 ? error : Z_STREAM_ERROR;
}

int KLEXC_finishWithErrorMsg(z_streamp strm, const char* message) noexcept {
    const KLEX_owner owner = ownerOf(strm);
    if (owner != KLEX_owner::context && owner != KLEX_owner::ended) return Z_STREAM_ERROR;  // not ours to end
    strm->msg = const_cast<char*>(message);
    return owner == KLEX_owner::context ? KLEXC_finishWithError(contextOf(strm), strm, 0) : Z_STREAM_ERROR;
}

bool KLEX_isQuorCompression(z_const z_stream* strm) noexcept {
    const KLEX_owner owner = ownerOf(strm);
    return owner == KLEX_owner::context || owner == KLEX_owner::ended;
}

bool KLEX_holdsDecompressionRecord(z_const z_stream* strm) noexcept {
    return ownerOf(strm) == KLEX_owner::otherSide;
}

extern "C" {

int z_deflateInit_(z_streamp strm, int level, const char* version, int stream_size) {
    if (!KLEX_writesQuorFrames(MAX_WBITS)) return KLEX_ZLIB(deflateInit_, strm, level, version, stream_size);
    const int checked = checkInitArguments(strm, level, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL - 1, Z_DEFAULT_STRATEGY,
                                           version, stream_size);
    return checked != Z_OK ? checked : initQuorStream(strm, level);
}

int z_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                    const char* version, int stream_size) {
    if (!KLEX_writesQuorFrames(windowBits)) {
        return KLEX_ZLIB(deflateInit2_, strm, level, method, windowBits, memLevel, strategy, version,
                         stream_size);
    }
    // Method, memory level and strategy have no QUOR counterpart, nor does the window once the
    // request is for QUOR frames: a request for gzip or raw deflate yields QUOR frames as well.
    // They are checked all the same, as zlib checks them.
    const int checked =
        checkInitArguments(strm, level, method, windowBits, memLevel, strategy, version, stream_size);
    return checked != Z_OK ? checked : initQuorStream(strm, level, windowBits < 0);
}

int z_deflate(z_streamp strm, int flush) {
    switch (ownerOf(strm)) {
        case KLEX_owner::context: return quorDeflate(contextOf(strm), strm, flush);
        case KLEX_owner::zlib: return KLEX_ZLIB(deflate, strm, flush);
        default: return Z_STREAM_ERROR;
    }
}

int z_deflateEnd(z_streamp strm) {
    switch (ownerOf(strm)) {
        case KLEX_owner::context: {
            // As zlib: a frame begun and never finished was given up, and the caller hears so.
            KLEX_CCtx* zwc = contextOf(strm);
            const bool givenUp = (zwc->totalInBytes != 0 || zwc->totalOutBytes != 0) && !zwc->streamEnd &&
                                 !zwc->finishBegun;
            strm->state = nullptr;
            KLEX_freeCCtx(zwc);
            return givenUp ? Z_DATA_ERROR : Z_OK;
        }
        case KLEX_owner::ended: return KLEX_endEndedStream(strm);
        case KLEX_owner::zlib: return KLEX_ZLIB(deflateEnd, strm);
        default: return Z_STREAM_ERROR;
    }
}

int KLEX_deflateReset_keepDict(z_streamp strm) noexcept {
    switch (ownerOf(strm)) {
        case KLEX_owner::context: resetKeepingDictionary(strm, contextOf(strm)); return Z_OK;
        case KLEX_owner::zlib: return KLEX_ZLIB(deflateReset, strm);
        default: return Z_STREAM_ERROR;
    }
}

int z_deflateReset(z_streamp strm) {
    switch (ownerOf(strm)) {
        case KLEX_owner::context: {
            KLEX_CCtx* zwc = contextOf(strm);
            resetKeepingDictionary(strm, zwc);
            zwc->comprState = KLEX_useInit;
            return Z_OK;
        }
        case KLEX_owner::zlib: return KLEX_ZLIB(deflateReset, strm);
        default: return Z_STREAM_ERROR;
    }
}

int z_deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
    const KLEX_owner owner = ownerOf(strm);
    if (owner == KLEX_owner::zlib) return KLEX_ZLIB(deflateSetDictionary, strm, dictionary, dictLength);
    if (owner != KLEX_owner::context) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    // Loading a dictionary restarts the stream object; once the current frame has taken input
    // or delivered bytes that would cut it short, so the call is refused (as zlib refuses it
    // after compression has begun) and the stream goes on unchanged.
    if (zwc->totalInBytes != 0 || zwc->totalOutBytes != 0) return Z_STREAM_ERROR;
    if (dictionary == nullptr && dictLength != 0) return Z_STREAM_ERROR;
    if (const size_t created = createStreamObject(zwc); QUOR_isError(created)) return failWith(zwc, strm, created);
    const size_t result = KLEX_initializeCStream(zwc, dictionary, dictLength, KLEX_UNKNOWN_SIZE);
    if (QUOR_isError(result)) return failWith(zwc, strm, result);
    zwc->comprState = KLEX_useReset;  // the frame begins by a reset, which keeps the dictionary
    return Z_OK;
}

uLong z_deflateBound(z_streamp strm, uLong sourceLen) {
    // zlib's bound for a stream that is not ours (or none) is never below the QUOR bound.
    if (ownerOf(strm) == KLEX_owner::zlib) return KLEX_ZLIB(deflateBound, strm, sourceLen);
    return QUOR_compressBound(sourceLen);
}

int z_deflateParams(z_streamp strm, int level, int strategy) {
    const KLEX_owner owner = ownerOf(strm);
    if (owner == KLEX_owner::zlib) return KLEX_ZLIB(deflateParams, strm, level, strategy);
    if (owner != KLEX_owner::context) return Z_STREAM_ERROR;
    return changeParameters(contextOf(strm), strm, level, strategy);
}

int KLEX_isQUORcompressionStream(z_streamp strm) noexcept {
    return ownerOf(strm) == KLEX_owner::context ? 1 : 0;
}

int KLEX_setPledgedSrcSize(z_streamp strm, unsigned long long pledgedSrcSize) noexcept {
    if (ownerOf(strm) != KLEX_owner::context) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    // Waits for the next frame to begin: the current one, when it has taken no input and
    // delivered nothing (it is begun anew at the next call), else the one after it.
    zwc->pledgedSrcSize = pledgedSrcSize;
    return Z_OK;
}

int KLEX_setNbWorkers(z_streamp strm, unsigned nbWorkers) noexcept {
    static_assert(KLEX_WORKERS_MAX == QUOR_WORKERS_MAX);
    const KLEX_owner owner = ownerOf(strm);
    if (owner == KLEX_owner::otherSide) return KLEX_setInflateNbWorkers(strm, nbWorkers);  // a decompression stream
    if (owner != KLEX_owner::context || nbWorkers > KLEX_WORKERS_MAX) return Z_STREAM_ERROR;
    KLEX_CCtx* zwc = contextOf(strm);
    // Like a pledge, the count waits for the next frame to begin (beginFrame): the current one
    // when it has taken no input and delivered nothing, else the one after it.
    zwc->nbWorkers = nbWorkers;
    return Z_OK;
}

}  // extern "C"
