// The decompression stream: zlib's inflate calls over one record that may carry a QUOR frame
// or zlib, gzip or raw deflate data. The stream's first bytes decide: the QUOR magic keeps the
// stream here, where libquor decodes it; anything else hands the stream to the system zlib,
// which is shown the bytes already taken and keeps the stream from then on.
#include "switch/inflate_stream.h"

#include "switch/byte_order.h"
#include "switch/status_codes.h"
#include "switch/system_zlib.h"

#include <algorithm>
#include <cstring>

namespace {

// inflateSync() asks z_inflate() for this flush value, outside zlib's range (0 to Z_TREES).
constexpr int kSyncRequest = 8;
constexpr const char* kSyncNotSupported = "inflateSync is not supported!";

constexpr std::size_t kMagicSize = 4;
// A frame's first feed: libquor takes these six bytes even with no output room.
constexpr std::size_t kFrameStartSize = 6;

KLEX_DCtx* contextOf(z_const z_stream* strm) noexcept {
    return reinterpret_cast<KLEX_DCtx*>(strm->state);
}

// Whether the `size` bytes at `bytes`, found at `offset` in the stream, agree with the
// little-endian frame magic there.
bool continuesMagic(const Bytef* bytes, std::size_t size, std::size_t offset) noexcept {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != static_cast<Bytef>(QUOR_MAGICNUMBER >> (8 * (offset + i)))) return false;
    return true;
}

void takeInput(z_streamp strm, KLEX_DCtx* zwd, std::size_t size) noexcept {
    strm->next_in += size;
    strm->avail_in -= static_cast<uInt>(size);
    strm->total_in += size;
    zwd->totalInBytes += size;
}

void giveOutput(z_streamp strm, std::size_t size) noexcept {
    strm->next_out += size;
    strm->avail_out -= static_cast<uInt>(size);
    strm->total_out += size;
}

// Takes `size` of the caller's bytes into headerBuf, after those already gathered.
void gatherHeaderBytes(z_streamp strm, KLEX_DCtx* zwd, std::size_t size) noexcept {
    std::memcpy(zwd->headerBuf + zwd->totalInBytes, strm->next_in, size);
    takeInput(strm, zwd, size);
}

enum class StreamKind { undecided, quor, zlib };

// The kind test over the stream's first four bytes. A first call that brings all four reads them
// in place; smaller pieces are gathered into headerBuf while they agree with the magic. The
// stream goes to zlib as soon as a byte disagrees: zlib then needs at most the three gathered
// bytes replayed (a prefix of the magic, which zlib takes without output room), and a raw
// deflate stream shorter than four bytes still reaches its end.
StreamKind testStreamKind(z_streamp strm, KLEX_DCtx* zwd) noexcept {
    if (zwd->totalInBytes == 0 && strm->avail_in >= kMagicSize)
        return MEM_readLE32(strm->next_in) == QUOR_MAGICNUMBER ? StreamKind::quor : StreamKind::zlib;
    const std::size_t offset = zwd->totalInBytes;
    const std::size_t size = std::min<std::size_t>(kMagicSize - offset, strm->avail_in);
    if (!continuesMagic(strm->next_in, size, offset)) return StreamKind::zlib;
    gatherHeaderBytes(strm, zwd, size);
    return zwd->totalInBytes == kMagicSize ? StreamKind::quor : StreamKind::undecided;
}

int initSystemInflate(z_streamp strm, const KLEX_DCtx* zwd) noexcept {
    return zwd->windowBits != 0
               ? KLEX_ZLIB(inflateInit2_, strm, zwd->windowBits, zwd->version, zwd->stream_size)
               : KLEX_ZLIB(inflateInit_, strm, zwd->version, zwd->stream_size);
}

// Shows zlib the bytes gathered before the stream was found not to be a QUOR frame, so that it
// sees the stream from its first byte. They are a prefix of the magic, which zlib takes without
// output room; the caller's cursors are restored afterwards.
int replayGatheredBytes(z_streamp strm, KLEX_DCtx* zwd) noexcept {
    Bytef noRoom = 0;  // zlib wants an output pointer even when there is no room
    strm->next_in = zwd->headerBuf;
    strm->avail_in = static_cast<uInt>(zwd->totalInBytes);
    strm->next_out = &noRoom;
    strm->avail_out = 0;
    const int result = KLEX_ZLIB(inflate, strm, Z_NO_FLUSH);
    return result == Z_OK && strm->avail_in != 0 ? Z_STREAM_ERROR : result;
}

// Hands the stream to zlib, initialised as the caller asked at initialisation, and lets zlib
// decode this call's input.
int handOverToZlib(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept {
    const z_stream caller = *strm;
    int result = initSystemInflate(strm, zwd);
    // A dictionary given early serves raw deflate from its first byte; zlib refuses it for a
    // zlib or gzip stream, which then asks for it with Z_NEED_DICT, as it would with zlib alone.
    if (result == Z_OK && zwd->pendingDictionary != nullptr)
        KLEX_ZLIB(inflateSetDictionary, strm, zwd->pendingDictionary, zwd->pendingDictionarySize);
    if (result == Z_OK && zwd->totalInBytes > 0) {
        result = replayGatheredBytes(strm, zwd);
        if (result != Z_OK) KLEX_ZLIB(inflateEnd, strm);
    }
    if (result != Z_OK) {
        // Nothing of zlib's stays behind: the record is the caller's again, but for zlib's message.
        char* const message = strm->msg;
        *strm = caller;
        strm->msg = message;
        return KLEXD_finishWithError(zwd, strm, result);
    }
    strm->next_in = caller.next_in;
    strm->avail_in = caller.avail_in;
    strm->next_out = caller.next_out;
    strm->avail_out = caller.avail_out;
    strm->reserved = KLEX_ZLIB_STREAM;
    KLEX_freeDCtx(zwd);
    return flush == kSyncRequest ? KLEX_ZLIB(inflateSync, strm) : KLEX_ZLIB(inflate, strm, flush);
}

void dropPendingDictionary(KLEX_DCtx* zwd) noexcept {
    QUOR_free(zwd->pendingDictionary, zwd->customMem);
    zwd->pendingDictionary = nullptr;
    zwd->pendingDictionarySize = 0;
}

// Begins a frame: with the dictionary given before the stream showed its kind, which later
// frames then keep, or as decompState says.
std::size_t beginFrame(KLEX_DCtx* zwd) noexcept {
    // libquor takes the count of workers at an init or a reset: this frame is the first to have it.
    if (const std::size_t set = QUOR_setDStreamNbWorkers(zwd->zbd, zwd->nbWorkers); QUOR_isError(set)) return set;
    zwd->frameNbWorkers = zwd->nbWorkers;
    if (const std::size_t set = QUOR_setDStreamStableOutput(zwd->zbd, zwd->stableOutput ? 1 : 0); QUOR_isError(set))
        return set;
    if (zwd->pendingDictionary != nullptr) {
        const std::size_t result =
            QUOR_initDStream_usingDict(zwd->zbd, zwd->pendingDictionary, zwd->pendingDictionarySize);
        dropPendingDictionary(zwd);
        zwd->decompState = KLEX_useReset;
        return result;
    }
    return zwd->decompState == KLEX_useInit ? QUOR_initDStream(zwd->zbd) : QUOR_resetDStream(zwd->zbd);
}

// Keeps a copy of a dictionary given before the stream showed its kind, replacing one given
// before it.
int keepPendingDictionary(KLEX_DCtx* zwd, const Bytef* dictionary, uInt dictLength) noexcept {
    Bytef* copy = static_cast<Bytef*>(QUOR_malloc(dictLength == 0 ? 1 : dictLength, zwd->customMem));
    if (copy == nullptr) return Z_MEM_ERROR;
    if (dictLength != 0) std::memcpy(copy, dictionary, dictLength);
    dropPendingDictionary(zwd);
    zwd->pendingDictionary = copy;
    zwd->pendingDictionarySize = dictLength;
    return Z_OK;
}

// Ends the stream after libquor failed with `result`, naming the cause in msg.
int failWith(z_streamp strm, KLEX_DCtx* zwd, std::size_t result) noexcept {
    strm->msg = KLEX_messageFor(result);
    return KLEXD_finishWithError(zwd, strm, KLEX_decompressionStatus(result));
}

// zlib's answer for a call that made progress but did not reach the end: Z_OK, except that
// Z_FINISH promised the whole stream and gets Z_BUF_ERROR, as zlib answers it.
int unfinished(int flush) noexcept { return flush == Z_FINISH ? Z_BUF_ERROR : Z_OK; }

// Feeds the frame's first six bytes, held in headerBuf, to the frame just begun. Writes no output.
// libquor's result: an error, or anything else once all six are taken.
std::size_t feedFrameStart(KLEX_DCtx* zwd, Bytef* next_out) noexcept {
    zwd->inBuffer = QUOR_inBuffer{zwd->headerBuf, kFrameStartSize, 0};
    zwd->outBuffer = QUOR_outBuffer{next_out, 0, 0};
    const std::size_t result = QUOR_decompressStream(zwd->zbd, &zwd->outBuffer, &zwd->inBuffer);
    if (QUOR_isError(result) || zwd->inBuffer.pos == kFrameStartSize) return result;
    return KLEX_quorFailure(QUOR_error_generic);
}

// One call of libquor over the caller's windows. A frame that asks for a dictionary the stream
// was not given answers Z_NEED_DICT and applies nothing, so the caller can give the dictionary
// and repeat; every other failure ends the stream with zlib's code for it.
int decodingStep(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept {
    zwd->inBuffer = QUOR_inBuffer{strm->next_in, strm->avail_in, 0};
    zwd->outBuffer = QUOR_outBuffer{strm->next_out, strm->avail_out, 0};
    const std::size_t result = QUOR_decompressStream(zwd->zbd, &zwd->outBuffer, &zwd->inBuffer);
    if (QUOR_isError(result)) {
        if (QUOR_getErrorCode(result) != QUOR_error_dictionary_missing) return failWith(strm, zwd, result);
        zwd->errorCount = 1;
        strm->msg = KLEX_messageFor(result);
        return Z_NEED_DICT;
    }
    const bool nothingTakenBefore = zwd->totalInBytes == 0;
    giveOutput(strm, zwd->outBuffer.pos);
    takeInput(strm, zwd, zwd->inBuffer.pos);
    // Whenever exactly six bytes are taken, headerBuf holds them, gathered or not: a dictionary
    // given after the next step fails is fed them (z_inflateSetDictionary).
    if (nothingTakenBefore && zwd->totalInBytes == kFrameStartSize)
        std::memcpy(zwd->headerBuf, strm->next_in - kFrameStartSize, kFrameStartSize);
    if (result == 0) {
        zwd->decompState = KLEX_streamEnd;  // bytes after the frame stay in the caller's input
        return Z_STREAM_END;
    }
    return unfinished(flush);
}

int decodeQuorFrame(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept {
    strm->reserved = KLEX_QUOR_STREAM;
    if (flush == kSyncRequest) {
        strm->msg = const_cast<char*>(kSyncNotSupported);
        return KLEXD_finishWithError(zwd, strm, 0);
    }
    if (zwd->zbd == nullptr) {
        zwd->zbd = QUOR_createDStream_advanced(zwd->customMem);
        if (zwd->zbd == nullptr) return KLEXD_finishWithError(zwd, strm, Z_MEM_ERROR);
        zwd->decompState = KLEX_useInit;
    }
    if (zwd->totalInBytes < kFrameStartSize) {
        // The frame begins in this call: in place when the call brings its first six bytes at
        // once, otherwise once they are gathered.
        const bool inPlace = zwd->totalInBytes == 0 && strm->avail_in >= kFrameStartSize;
        if (!inPlace) {
            gatherHeaderBytes(strm, zwd, std::min<std::size_t>(kFrameStartSize - zwd->totalInBytes, strm->avail_in));
            if (zwd->totalInBytes < kFrameStartSize) return unfinished(flush);
        }
        if (const std::size_t begun = beginFrame(zwd); QUOR_isError(begun)) return failWith(strm, zwd, begun);
        if (!inPlace) {
            if (const std::size_t fed = feedFrameStart(zwd, strm->next_out); QUOR_isError(fed))
                return failWith(strm, zwd, fed);
        }
    }
    return decodingStep(strm, zwd, flush);
}

}  // namespace

KLEX_DCtx* KLEX_createDCtx(z_streamp strm) noexcept {
    KLEX_DCtx* zwd = KLEX_createContext<KLEX_DCtx>(strm);
    if (zwd != nullptr) KLEX_initDCtx(zwd);
    return zwd;
}

void KLEX_initDCtx(KLEX_DCtx* zwd) noexcept {
    zwd->errorCount = 0;
    zwd->outBuffer.size = 0;
    zwd->outBuffer.pos = 0;
}

std::size_t KLEX_freeDCtx(KLEX_DCtx* zwd) noexcept {
    if (zwd == nullptr) return 0;
    QUOR_freeDStream(zwd->zbd);
    QUOR_free(zwd->version, zwd->customMem);
    QUOR_free(zwd->pendingDictionary, zwd->customMem);
    QUOR_free(zwd, zwd->customMem);  // the record is passed by value, read before the release
    return 0;
}

int KLEXD_finishWithError(KLEX_DCtx* zwd, z_streamp strm, int error) noexcept {
    KLEX_freeDCtx(zwd);
    strm->state = nullptr;
    return error != 0 ? error : Z_STREAM_ERROR;
}

int KLEXD_finishWithErrorMsg(z_streamp strm, const char* message) noexcept {
    KLEX_DCtx* zwd = contextOf(strm);
    strm->msg = const_cast<char*>(message);
    return zwd == nullptr ? Z_STREAM_ERROR : KLEXD_finishWithError(zwd, strm, 0);
}

// Wrapper-managed: the decompression type and the stream's marker are nonzero. A stream that
// holds zlib's own state is zlib's whatever its marker says (a switch turned while it was open).
bool KLEX_isWrapperManaged(z_const z_stream* strm) noexcept {
    return g_KLEXdecompressionType != 0 && strm != nullptr && strm->reserved != 0 &&
           !klex::system_zlib::holds_zlib_state(strm);
}

extern "C" {

int z_inflateInit_(z_streamp strm, const char* version, int stream_size) {
    if (version == nullptr) return Z_VERSION_ERROR;  // as zlib answers it, on either side
    if (g_KLEXdecompressionType == 0) {
        if (strm != nullptr) strm->reserved = KLEX_ZLIB_STREAM;
        // The zlib interface version and record size this library is built for, whatever the
        // caller passed.
        static_assert(sizeof(z_stream) == KLEX_ZLIB_STREAM_SIZE, "z_stream has the size of the interface");
        return KLEX_ZLIB(inflateInit_, strm, KLEX_ZLIB_INTERFACE_VERSION, KLEX_ZLIB_STREAM_SIZE);
    }
    if (strm == nullptr) return Z_STREAM_ERROR;
    strm->msg = nullptr;
    // version and stream_size are kept for zlib, which checks them if the stream is handed to it.
    KLEX_DCtx* zwd = KLEX_createDCtx(strm);
    if (zwd == nullptr) {
        strm->state = nullptr;
        return Z_MEM_ERROR;
    }
    const std::size_t versionSize = std::strlen(version) + 1;
    zwd->version = static_cast<char*>(QUOR_malloc(versionSize, zwd->customMem));
    if (zwd->version == nullptr) return KLEXD_finishWithError(zwd, strm, Z_MEM_ERROR);
    std::memcpy(zwd->version, version, versionSize);
    zwd->stream_size = stream_size;
    zwd->totalInBytes = 0;
    strm->state = reinterpret_cast<decltype(strm->state)>(zwd);
    strm->total_in = 0;
    strm->total_out = 0;
    strm->reserved = KLEX_UNKNOWN_STREAM;
    strm->adler = 0;
    return Z_OK;
}

int z_inflateInit2_(z_streamp strm, int windowBits, const char* version, int stream_size) {
    if (g_KLEXdecompressionType == 0) return KLEX_ZLIB(inflateInit2_, strm, windowBits, version, stream_size);
    const int result = z_inflateInit_(strm, version, stream_size);
    if (result != Z_OK) return result;
    contextOf(strm)->windowBits = windowBits;  // zlib judges it if the stream is handed over
    return Z_OK;
}

int z_inflate(z_streamp strm, int flush) {
    if (!KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflate, strm, flush);
    KLEX_DCtx* zwd = contextOf(strm);
    if (zwd == nullptr) return Z_STREAM_ERROR;
    // A window with a size but no address is refused before anything is read, as zlib does;
    // the stream goes on.
    if ((strm->next_in == nullptr && strm->avail_in != 0) || (strm->next_out == nullptr && strm->avail_out != 0))
        return Z_STREAM_ERROR;
    // Once a frame has ended, every call answers so and takes nothing until a reset.
    if (zwd->decompState == KLEX_streamEnd) return Z_STREAM_END;
    if (zwd->errorCount != 0) return Z_NEED_DICT;  // still waiting for the dictionary
    // Without input nothing can happen, except with workers in the middle of a frame: libquor
    // holds no decoded bytes back once it has taken all of its input, but its workers may still
    // be decoding parts of the frame that it has taken whole (the count the frame began with
    // counts: one set since applies from the next frame).
    const bool workersUnderWay =
        zwd->frameNbWorkers >= 2 && zwd->zbd != nullptr && zwd->totalInBytes >= kFrameStartSize;
    if (strm->avail_in == 0 && !workersUnderWay) return Z_BUF_ERROR;
    const uLong inBefore = strm->total_in, outBefore = strm->total_out;
    if (zwd->totalInBytes < kMagicSize) {
        switch (testStreamKind(strm, zwd)) {
            case StreamKind::undecided: return unfinished(flush);
            case StreamKind::zlib: return handOverToZlib(strm, zwd, flush);
            case StreamKind::quor: break;
        }
    }
    const int result = decodeQuorFrame(strm, zwd, flush);
    // A call that took and gave nothing could not progress (no room, or input still owed).
    if (result == Z_OK && strm->total_in == inBefore && strm->total_out == outBefore) return Z_BUF_ERROR;
    return result;
}

int z_inflateEnd(z_streamp strm) {
    // A context of libklex's is released whatever the decompression type says meanwhile: zlib
    // would refuse it, and it would leak.
    const bool ours = strm != nullptr && strm->reserved != KLEX_ZLIB_STREAM && strm->state != nullptr &&
                      !klex::system_zlib::holds_zlib_state(strm);
    if (!ours && !KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflateEnd, strm);
    KLEX_freeDCtx(contextOf(strm));
    strm->state = nullptr;
    return Z_OK;
}

int KLEX_inflateReset_keepDict(z_streamp strm) noexcept {
    if (!KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflateReset, strm);
    KLEX_DCtx* zwd = contextOf(strm);
    if (zwd == nullptr) return Z_STREAM_ERROR;
    KLEX_initDCtx(zwd);
    zwd->decompState = KLEX_useReset;
    zwd->totalInBytes = 0;
    strm->total_in = 0;
    strm->total_out = 0;
    return Z_OK;
}

int z_inflateReset(z_streamp strm) {
    if (!KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflateReset, strm);
    const int result = KLEX_inflateReset_keepDict(strm);
    if (result != Z_OK) return result;
    contextOf(strm)->decompState = KLEX_useInit;
    dropPendingDictionary(contextOf(strm));
    return Z_OK;
}

int z_inflateReset2(z_streamp strm, int windowBits) {
    if (!KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflateReset2, strm, windowBits);
    const int result = z_inflateReset(strm);
    if (result != Z_OK) return result;
    contextOf(strm)->windowBits = windowBits;
    return Z_OK;
}

int z_inflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
    if (!KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflateSetDictionary, strm, dictionary, dictLength);
    KLEX_DCtx* zwd = contextOf(strm);
    if (zwd == nullptr || (dictionary == nullptr && dictLength != 0)) return Z_STREAM_ERROR;
    // Before the stream has shown its kind (no QUOR frame begun yet), the dictionary waits for
    // whatever the stream turns out to hold.
    if (zwd->zbd == nullptr || (zwd->totalInBytes == 0 && zwd->errorCount == 0))
        return keepPendingDictionary(zwd, dictionary, dictLength);
    // Within a frame, only one that asked for its dictionary takes one, as zlib takes it only
    // once it has answered Z_NEED_DICT; the stream goes on.
    if (zwd->errorCount == 0) return Z_STREAM_ERROR;
    if (const std::size_t result = QUOR_initDStream_usingDict(zwd->zbd, dictionary, dictLength); QUOR_isError(result))
        return failWith(strm, zwd, result);
    zwd->errorCount = 0;
    zwd->decompState = KLEX_useReset;  // later frames go on using this dictionary
    // A frame that failed after taking exactly its first six bytes has them in headerBuf: feed
    // them to the frame begun with the dictionary, as z_inflate fed them to the one that failed.
    if (zwd->totalInBytes == kFrameStartSize) {
        if (const std::size_t fed = feedFrameStart(zwd, strm->next_out); QUOR_isError(fed))
            return failWith(strm, zwd, fed);
    }
    return Z_OK;
}

int z_inflateSync(z_streamp strm) {
    if (!KLEX_isWrapperManaged(strm)) return KLEX_ZLIB(inflateSync, strm);
    if (strm->avail_in == 0) return Z_BUF_ERROR;  // as zlib answers a search without input
    return z_inflate(strm, kSyncRequest);
}

}  // extern "C"

int KLEX_setInflateNbWorkers(z_streamp strm, unsigned nbWorkers) noexcept {
    if (!KLEX_isWrapperManaged(strm) || strm->state == nullptr || nbWorkers > KLEX_WORKERS_MAX) return Z_STREAM_ERROR;
    // Waits for the next frame to begin (beginFrame): the current one when its first bytes
    // have not all arrived, else the one after it.
    contextOf(strm)->nbWorkers = nbWorkers;
    return Z_OK;
}

int KLEX_setInflateStableOutput(z_streamp strm, bool stable) noexcept {
    if (!KLEX_isWrapperManaged(strm) || strm->state == nullptr) return Z_STREAM_ERROR;
    contextOf(strm)->stableOutput = stable;  // from the next frame on, like the count of workers
    return Z_OK;
}
