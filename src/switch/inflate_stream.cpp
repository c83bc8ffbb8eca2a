// The decompression stream: zlib's inflate calls over one record that may carry a QUOR frame
// or zlib, gzip or raw deflate data. The stream's first bytes decide: the QUOR magic keeps the
// stream here, where libquor decodes it; anything else hands the stream to the system zlib,
// whose own stream record the context keeps and drives with the caller's cursors, after showing
// it the bytes already taken. A reset brings either back to looking at the next input.
#include "switch/inflate_stream.h"

#include "switch/byte_order.h"
#include "switch/oneshot_inflate.h"
#include "switch/status_codes.h"
#include "switch/system_zlib.h"

#include <algorithm>
#include <cstring>

namespace {

// inflateSync() asks z_inflate() for this flush value, outside zlib's range (0 to Z_TREES).
constexpr int kSyncRequest = 8;

constexpr std::size_t kMagicSize = 4;
// A frame's first feed: libquor takes these six bytes even with no output room.
constexpr std::size_t kFrameStartSize = 6;

// Whether the `size` bytes at `bytes`, found at `offset` in the stream, agree with the
// little-endian frame magic there.
bool continuesMagic(const Bytef* bytes, std::size_t size, std::size_t offset) noexcept {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != static_cast<Bytef>(QUOR_MAGICNUMBER >> (8 * (offset + i)))) return false;
    return true;
}

KLEX_DCtx* contextOf(z_const z_stream* strm) noexcept {
    return reinterpret_cast<KLEX_DCtx*>(strm->state);
}

bool waitsForDictionary(const KLEX_DCtx* zwd) noexcept { return zwd->errorCount != 0; }

// A frame given up (by a reset or a search) may have pieces bound for the caller's kept window:
// libquor's reset waits for their workers, so that the window is the caller's again on return.
void releaseKeptWindow(KLEX_DCtx* zwd) noexcept {
    if (zwd->stableOutput && zwd->zbd != nullptr) (void)QUOR_resetDStream(zwd->zbd);
}

// A stream without state that libklex managed (its marker says so) was ended: while the
// decompression type is not zlib's, libklex answers for it as for one an error ended, but for
// its End call (zlib's Z_STREAM_ERROR).
KLEX_owner ownerOf(z_const z_stream* strm) noexcept {
    if (strm != nullptr && strm->state == nullptr && strm->reserved != KLEX_ZLIB_STREAM && g_KLEXdecompressionType != 0)
        return KLEX_owner::ended;
    return KLEX_ownerOf(strm, KLEX_contextKind::decompression, KLEX_contextKind::endedDecompression);
}

// zlib's rule for windowBits: 8..15 for a zlib stream (0: the header says), plus 16 for gzip
// only, plus 32 for either, negative for raw deflate.
bool validWindowBits(int windowBits) noexcept {
    if (windowBits < 0) {
        if (windowBits < -MAX_WBITS) return false;
        windowBits = -windowBits;
    } else if (windowBits < 48) {
        windowBits &= 15;
    }
    return windowBits == 0 || (windowBits >= 8 && windowBits <= MAX_WBITS);
}

// libpng shrinks the window field of a small zlib stream's first two bytes after deflate wrote
// them (pngwutil.c's optimize_cmf): it lowers the high nibble of the first byte when the image
// data is small and recomputes the five check bits of the second, keeping its top three bits.
// The magic's first byte 0x28 reads as such a field (window 2, method 8), so a QUOR frame that
// libklex wrote into a small PNG comes back beginning 08 B8 or 18 B4. Such a start, with the
// rest of the magic and a valid frame header behind it, is read as the frame it was.
bool isRewrittenFrameStart(const Bytef* bytes, std::size_t size) noexcept {
    constexpr Bytef kFirst = QUOR_MAGICNUMBER & 0xff, kSecond = (QUOR_MAGICNUMBER >> 8) & 0xff;
    if (size < kMagicSize || (bytes[0] & 0x0f) != (kFirst & 0x0f) || (bytes[0] >> 4) >= (kFirst >> 4) ||
        (bytes[1] & 0xe0) != (kSecond & 0xe0) || ((bytes[0] << 8) | bytes[1]) % 31 != 0 ||
        !continuesMagic(bytes + 2, 2, 2))
        return false;
    Bytef header[QUOR_FRAMEHEADERSIZE_MAX];
    const std::size_t headerSize = std::min(size, sizeof header);
    std::memcpy(header, bytes, headerSize);
    header[0] = kFirst;
    header[1] = kSecond;
    return QUOR_getFrameContentSize(header, headerSize) != QUOR_CONTENTSIZE_ERROR;
}

void restoreMagic(Bytef* frameStart) noexcept {
    frameStart[0] = QUOR_MAGICNUMBER & 0xff;
    frameStart[1] = (QUOR_MAGICNUMBER >> 8) & 0xff;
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

enum class StreamKind { undecided, quor, rewrittenQuor, zlib };

// The kind test over the stream's first four bytes. A first call that brings all four reads them
// in place; smaller pieces are gathered into headerBuf while they agree with the magic. The
// stream goes to zlib as soon as a byte disagrees: zlib then needs at most the three gathered
// bytes replayed (a prefix of the magic, which zlib takes without output room), and a raw
// deflate stream shorter than four bytes still reaches its end. A frame start that libpng
// rewrote is recognised when this first call brings the whole frame header.
StreamKind testStreamKind(z_streamp strm, KLEX_DCtx* zwd) noexcept {
    if (zwd->primed) return StreamKind::zlib;  // bits primed begin deflate data
    if (zwd->totalInBytes == 0 && strm->avail_in >= kMagicSize) {
        if (MEM_readLE32(strm->next_in) == QUOR_MAGICNUMBER) return StreamKind::quor;
        return isRewrittenFrameStart(strm->next_in, strm->avail_in) ? StreamKind::rewrittenQuor : StreamKind::zlib;
    }
    const std::size_t offset = zwd->totalInBytes;
    const std::size_t size = std::min<std::size_t>(kMagicSize - offset, strm->avail_in);
    if (!continuesMagic(strm->next_in, size, offset)) return StreamKind::zlib;
    gatherHeaderBytes(strm, zwd, size);
    return zwd->totalInBytes == kMagicSize ? StreamKind::quor : StreamKind::undecided;
}

void dropPendingDictionary(KLEX_DCtx* zwd) noexcept;

// Sets up zlib's own stream record in the context, with the caller's allocator, as the caller
// asked at initialisation (or at the last inflateReset2).
int initSystemInflate(z_streamp strm, KLEX_DCtx* zwd) noexcept {
    z_stream& z = zwd->zlib;
    z = z_stream{};
    z.zalloc = strm->zalloc;
    z.zfree = strm->zfree;
    z.opaque = strm->opaque;
    const int result = KLEX_ZLIB(inflateInit2_, &z, zwd->windowBits, zwd->version, zwd->stream_size);
    zwd->zlibReady = result == Z_OK;
    if (result != Z_OK) strm->msg = z.msg;
    return result;
}

// Shows zlib the bytes gathered before the stream was found not to be a QUOR frame, so that it
// sees the stream from its first byte. They are a prefix of the magic, which zlib takes without
// output room. A search (inflateSync) goes over them as zlib's search would: a prefix of the
// magic holds no sync point, so it finds nothing there and goes on.
int replayGatheredBytes(KLEX_DCtx* zwd, int flush) noexcept {
    z_stream& z = zwd->zlib;
    Bytef noRoom = 0;  // zlib wants an output pointer even when there is no room
    z.next_in = zwd->headerBuf;
    z.avail_in = static_cast<uInt>(zwd->totalInBytes);
    z.next_out = &noRoom;
    z.avail_out = 0;
    if (flush == kSyncRequest) {
        const int searched = KLEX_ZLIB(inflateSync, &z);
        return searched == Z_DATA_ERROR ? Z_OK : searched;
    }
    return KLEX_ZLIB(inflate, &z, Z_NO_FLUSH);
}

// Hands the stream to zlib (its state set up now, or kept reset from an earlier hand-over) and
// lets zlib decode this call's input. zlib then answers every call as it would alone.
int handOverToZlib(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept {
    if (!zwd->zlibReady) {
        if (const int result = initSystemInflate(strm, zwd); result != Z_OK)
            return KLEXD_finishWithError(zwd, strm, result);
    }
    // A dictionary given early serves raw deflate from its first byte; zlib refuses it for a
    // zlib or gzip stream, which then asks for it with Z_NEED_DICT, as it would with zlib alone.
    if (zwd->pendingDictionary != nullptr)
        KLEX_ZLIB(inflateSetDictionary, &zwd->zlib, zwd->pendingDictionary, zwd->pendingDictionarySize);
    dropPendingDictionary(zwd);
    zwd->handedOver = true;
    strm->reserved = KLEX_ZLIB_STREAM;
    if (zwd->totalInBytes > 0) {
        // zlib judges these bytes as it would have alone (a prefix of the magic is no zlib header).
        if (const int replayed = replayGatheredBytes(zwd, flush); replayed != Z_OK) {
            strm->msg = zwd->zlib.msg;
            return replayed;
        }
    }
    if (const int whole = klex::oneshot::inflateWhole(strm, zwd, flush); whole != klex::oneshot::kNotTaken) return whole;
    return KLEX_throughZlib(strm, zwd, [flush](z_streamp z) {
        return flush == kSyncRequest ? KLEX_ZLIB(inflateSync, z) : KLEX_ZLIB(inflate, z, flush);
    });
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

// zlib's data_type after an inflate call, from where libquor's stream stopped: no unused bits
// (QUOR frames are whole bytes), 64 in the frame's last block, 128 stopped between blocks (after
// the header or a block's content, by Z_BLOCK or Z_TREES), 256 after a block's header (Z_TREES).
int dataTypeOf(unsigned blockState) noexcept {
    return ((blockState & QUOR_BLOCKSTATE_LAST) != 0 ? 64 : 0) + ((blockState & QUOR_BLOCKSTATE_BOUNDARY) != 0 ? 128 : 0) +
           ((blockState & QUOR_BLOCKSTATE_HEADER) != 0 ? 256 : 0);
}

// Feeds the frame's first six bytes, gathered in headerBuf, to the frame just begun. Writes no
// output. libquor's result: an error, or anything else once all six are taken.
std::size_t feedFrameStart(KLEX_DCtx* zwd, Bytef* next_out) noexcept {
    zwd->inBuffer = QUOR_inBuffer{zwd->headerBuf, kFrameStartSize, 0};
    zwd->outBuffer = QUOR_outBuffer{next_out, 0, 0};
    const std::size_t result = QUOR_decompressStream(zwd->zbd, &zwd->outBuffer, &zwd->inBuffer);
    if (QUOR_isError(result) || zwd->inBuffer.pos == kFrameStartSize) return result;
    return KLEX_quorFailure(QUOR_error_generic);
}

// One call of libquor over the caller's windows. A frame that records a dictionary the stream
// does not hold (none, or one kept from an earlier frame) answers Z_NEED_DICT, as zlib asks for
// the one its stream names: libquor keeps what it took of the frame, which waits for the
// dictionary and then goes on from there. Every other failure ends the stream with zlib's code
// for it.
int decodingStep(z_streamp strm, KLEX_DCtx* zwd, int flush) noexcept {
    zwd->inBuffer = QUOR_inBuffer{strm->next_in, strm->avail_in, 0};
    zwd->outBuffer = QUOR_outBuffer{strm->next_out, strm->avail_out, 0};
    QUOR_setDStreamBlockStops(zwd->zbd, flush == Z_BLOCK   ? QUOR_BLOCKSTOPS_ENDS
                                        : flush == Z_TREES ? QUOR_BLOCKSTOPS_HEADERS
                                                           : 0);
    const std::size_t result = QUOR_decompressStream(zwd->zbd, &zwd->outBuffer, &zwd->inBuffer);
    strm->data_type = dataTypeOf(QUOR_getDStreamBlockState(zwd->zbd));
    if (QUOR_isError(result)) {
        const QUOR_ErrorCode code = QUOR_getErrorCode(result);
        if (code != QUOR_error_dictionary_missing && code != QUOR_error_dictionary_wrong)
            return failWith(strm, zwd, result);
        takeInput(strm, zwd, zwd->inBuffer.pos);
        zwd->errorCount = 1;
        strm->msg = KLEX_messageFor(result);
        return Z_NEED_DICT;
    }
    giveOutput(strm, zwd->outBuffer.pos);
    takeInput(strm, zwd, zwd->inBuffer.pos);
    if (result == 0) {
        zwd->decompState = KLEX_streamEnd;  // bytes after the frame stay in the caller's input
        return Z_STREAM_END;
    }
    return unfinished(flush);
}

int decodeQuorFrame(z_streamp strm, KLEX_DCtx* zwd, int flush, bool rewrittenMagic) noexcept {
    strm->reserved = KLEX_QUOR_STREAM;
    if (zwd->gzipHeader != nullptr) {
        zwd->gzipHeader->done = -1;  // as zlib marks a stream without a gzip header
        zwd->gzipHeader = nullptr;
    }
    if (flush == kSyncRequest) return Z_OK;  // a frame begins here: where decoding may begin
    if (zwd->zbd == nullptr) {
        zwd->zbd = QUOR_createDStream_advanced(zwd->customMem);
        if (zwd->zbd == nullptr) return KLEXD_finishWithError(zwd, strm, Z_MEM_ERROR);
        zwd->decompState = KLEX_useInit;
    }
    if (zwd->totalInBytes < kFrameStartSize) {
        // The frame begins in this call: in place when the call brings its first six bytes at
        // once, otherwise once they are gathered (and a rewritten magic is mended in them).
        const bool inPlace = zwd->totalInBytes == 0 && strm->avail_in >= kFrameStartSize && !rewrittenMagic;
        if (!inPlace) {
            gatherHeaderBytes(strm, zwd, std::min<std::size_t>(kFrameStartSize - zwd->totalInBytes, strm->avail_in));
            if (rewrittenMagic) restoreMagic(zwd->headerBuf);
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
    zwd->syncMatched = 0;
    zwd->outBuffer.size = 0;
    zwd->outBuffer.pos = 0;
}

std::size_t KLEX_freeDCtx(KLEX_DCtx* zwd) noexcept {
    if (zwd == nullptr) return 0;
    if (zwd->zlibReady) KLEX_ZLIB(inflateEnd, &zwd->zlib);
    QUOR_freeDStream(zwd->zbd);
    QUOR_free(zwd->version, zwd->customMem);
    QUOR_free(zwd->pendingDictionary, zwd->customMem);
    QUOR_free(zwd, zwd->customMem);  // the record is passed by value, read before the release
    return 0;
}

int KLEXD_finishWithError(KLEX_DCtx* zwd, z_streamp strm, int error) noexcept {
    KLEX_freeDCtx(zwd);
    KLEX_markEnded(strm, KLEX_endedDecompressionStream);
    return error != 0 ? error : Z_STREAM_ERROR;
}

int KLEXD_finishWithErrorMsg(z_streamp strm, const char* message) noexcept {
    const KLEX_owner owner = ownerOf(strm);
    if (owner != KLEX_owner::context && owner != KLEX_owner::ended) return Z_STREAM_ERROR;  // not ours to end
    strm->msg = const_cast<char*>(message);
    return owner == KLEX_owner::context ? KLEXD_finishWithError(contextOf(strm), strm, 0) : Z_STREAM_ERROR;
}

bool KLEX_frameBegun(const KLEX_DCtx* zwd) noexcept {
    return zwd->zbd != nullptr && !zwd->handedOver && zwd->totalInBytes >= kFrameStartSize;
}

int KLEX_prepareZlib(z_streamp strm, KLEX_DCtx* zwd) noexcept {
    return zwd->zlibReady ? Z_OK : initSystemInflate(strm, zwd);
}

KLEX_DCtx* KLEX_decompressionContext(z_const z_stream* strm) noexcept {
    return ownerOf(strm) == KLEX_owner::context ? contextOf(strm) : nullptr;
}

bool KLEX_isWrapperManaged(z_const z_stream* strm) noexcept {
    const KLEX_owner owner = ownerOf(strm);
    return owner == KLEX_owner::context || owner == KLEX_owner::ended;
}

bool KLEX_holdsCompressionRecord(z_const z_stream* strm) noexcept { return ownerOf(strm) == KLEX_owner::otherSide; }

namespace {

// A decompression call's answer when the stream holds no context of its own side: an ended
// stream's or a compression record's Z_STREAM_ERROR, else zlib's (passToZlib).
template <class PassToZlib>
int withoutContext(z_streamp strm, PassToZlib passToZlib) noexcept {
    return ownerOf(strm) == KLEX_owner::zlib ? passToZlib() : Z_STREAM_ERROR;
}

// The stream goes on with a new frame whose first `gathered` bytes (of its magic) are taken: the
// frame under way (or ended, or waiting for its dictionary) is given up; totals go on.
void restartAtFrame(z_streamp strm, KLEX_DCtx* zwd, std::size_t gathered) noexcept {
    releaseKeptWindow(zwd);
    zwd->errorCount = 0;
    zwd->syncMatched = 0;
    if (zwd->decompState == KLEX_streamEnd) zwd->decompState = KLEX_useReset;
    zwd->totalInBytes = gathered;
    for (std::size_t i = 0; i < gathered; ++i) zwd->headerBuf[i] = static_cast<Bytef>(QUOR_MAGICNUMBER >> (8 * i));
    strm->reserved = KLEX_QUOR_STREAM;
}

// inflateSync on a QUOR stream: skips to the next frame start (QUOR_findFrameStart), where the
// next inflate call begins a frame. Z_OK when found (the skipped bytes taken and counted);
// Z_DATA_ERROR when the input ran out first, all of it taken (the magic's first bytes at its
// end are remembered, and the next search goes on with them), as zlib's search answers.
int syncToFrame(z_streamp strm, KLEX_DCtx* zwd) noexcept {
    const std::size_t size = strm->avail_in;
    if (zwd->syncMatched > 0) {
        const std::size_t offset = zwd->syncMatched;
        const std::size_t more = std::min(kMagicSize - offset, size);
        zwd->syncMatched = 0;
        if (continuesMagic(strm->next_in, more, offset)) {
            takeInput(strm, zwd, more);
            if (offset + more < kMagicSize) {
                zwd->syncMatched = static_cast<unsigned>(offset + more);
                return Z_DATA_ERROR;
            }
            restartAtFrame(strm, zwd, kMagicSize);
            return Z_OK;
        }
    }
    const std::size_t at = QUOR_findFrameStart(strm->next_in, size);
    takeInput(strm, zwd, at);
    if (size - at >= kMagicSize) {
        restartAtFrame(strm, zwd, 0);
        return Z_OK;
    }
    takeInput(strm, zwd, size - at);
    zwd->syncMatched = static_cast<unsigned>(size - at);
    return Z_DATA_ERROR;
}

// Brings a stream back to looking at its next input, as after initialisation: zlib's state,
// if any, is kept, reset, for the next hand-over.
int lookAgain(z_streamp strm, KLEX_DCtx* zwd, KLEX_state_t next) noexcept {
    releaseKeptWindow(zwd);
    if (zwd->zlibReady) {
        if (const int reset = KLEX_ZLIB(inflateReset, &zwd->zlib); reset != Z_OK) return reset;
    }
    if (zwd->handedOver) strm->reserved = KLEX_UNKNOWN_STREAM;
    zwd->handedOver = false;
    zwd->gzipHeader = nullptr;  // as zlib's resets forget it
    zwd->primed = false;
    KLEX_initDCtx(zwd);
    zwd->decompState = next;
    zwd->totalInBytes = 0;
    strm->total_in = 0;
    strm->total_out = 0;
    return Z_OK;
}

}  // namespace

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
    if (version[0] != ZLIB_VERSION[0] || stream_size != static_cast<int>(sizeof(z_stream))) return Z_VERSION_ERROR;
    if (strm == nullptr) return Z_STREAM_ERROR;
    strm->msg = nullptr;
    // version and stream_size are kept for zlib, which is given them if the stream is handed to it.
    KLEX_DCtx* zwd = KLEX_createDCtx(strm);
    if (zwd == nullptr) {
        strm->state = nullptr;
        return Z_MEM_ERROR;
    }
    const std::size_t versionSize = std::strlen(version) + 1;
    zwd->version = static_cast<char*>(QUOR_malloc(versionSize, zwd->customMem));
    if (zwd->version == nullptr) {
        KLEX_freeDCtx(zwd);
        strm->state = nullptr;
        return Z_MEM_ERROR;
    }
    std::memcpy(zwd->version, version, versionSize);
    zwd->stream_size = stream_size;
    zwd->windowBits = MAX_WBITS;  // inflateInit's; 0 from inflateInit2 is the header's window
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
    // zlib refuses a window it cannot have, whatever the stream turns out to hold.
    if (version != nullptr && version[0] == ZLIB_VERSION[0] && stream_size == static_cast<int>(sizeof(z_stream)) &&
        strm != nullptr && !validWindowBits(windowBits))
        return Z_STREAM_ERROR;
    const int result = z_inflateInit_(strm, version, stream_size);
    if (result != Z_OK) return result;
    contextOf(strm)->windowBits = windowBits;  // for zlib, if the stream is handed over
    return Z_OK;
}

int z_inflate(z_streamp strm, int flush) {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr) return withoutContext(strm, [&] { return KLEX_ZLIB(inflate, strm, flush); });
    if (zwd->handedOver) return KLEX_throughZlib(strm, zwd, [flush](z_streamp z) { return KLEX_ZLIB(inflate, z, flush); });
    // A window with a size but no address is refused before anything is read, as zlib does;
    // the stream goes on.
    if ((strm->next_in == nullptr && strm->avail_in != 0) || (strm->next_out == nullptr && strm->avail_out != 0))
        return Z_STREAM_ERROR;
    // Once a frame has ended, every call answers so and takes nothing until a reset.
    if (zwd->decompState == KLEX_streamEnd) return Z_STREAM_END;
    if (waitsForDictionary(zwd)) return Z_NEED_DICT;
    // Without input nothing can happen: libquor never reports all of its input taken while it
    // holds content it has not delivered, its workers' included.
    if (strm->avail_in == 0) return Z_BUF_ERROR;
    const uLong inBefore = strm->total_in, outBefore = strm->total_out;
    bool rewrittenMagic = false;
    if (zwd->totalInBytes < kMagicSize) {
        switch (testStreamKind(strm, zwd)) {
            // (A search that ran out of input in what may be the magic has found nothing yet.)
            case StreamKind::undecided: return flush == kSyncRequest ? Z_DATA_ERROR : unfinished(flush);
            case StreamKind::zlib: return handOverToZlib(strm, zwd, flush);
            case StreamKind::rewrittenQuor: rewrittenMagic = true; break;
            case StreamKind::quor: break;
        }
    }
    const int result = decodeQuorFrame(strm, zwd, flush, rewrittenMagic);
    // A call that took and gave nothing could not progress (no room, or input still owed); a
    // search finds a frame start where it is.
    if (result == Z_OK && strm->total_in == inBefore && strm->total_out == outBefore && flush != kSyncRequest)
        return Z_BUF_ERROR;
    return result;
}

int z_inflateEnd(z_streamp strm) {
    // A record of libklex's is released whatever the decompression type says meanwhile: zlib
    // would refuse it, and it would leak. An ended stream's End answers Z_OK, as zlib's does
    // after an error; the next one finds no state and gets zlib's Z_STREAM_ERROR.
    switch (ownerOf(strm)) {
        case KLEX_owner::context: KLEX_freeDCtx(contextOf(strm)); [[fallthrough]];
        case KLEX_owner::ended: return KLEX_endEndedStream(strm);
        case KLEX_owner::zlib: return KLEX_ZLIB(inflateEnd, strm);
        default: return Z_STREAM_ERROR;
    }
}

int KLEX_inflateReset_keepDict(z_streamp strm) noexcept {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr) return withoutContext(strm, [&] { return KLEX_ZLIB(inflateReset, strm); });
    return lookAgain(strm, zwd, KLEX_useReset);
}

int z_inflateReset(z_streamp strm) {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr) return withoutContext(strm, [&] { return KLEX_ZLIB(inflateReset, strm); });
    if (const int result = lookAgain(strm, zwd, KLEX_useInit); result != Z_OK) return result;
    dropPendingDictionary(zwd);
    return Z_OK;
}

int z_inflateReset2(z_streamp strm, int windowBits) {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr) return withoutContext(strm, [&] { return KLEX_ZLIB(inflateReset2, strm, windowBits); });
    if (!validWindowBits(windowBits)) return Z_STREAM_ERROR;
    if (zwd->zlibReady) {
        if (const int result = KLEX_ZLIB(inflateReset2, &zwd->zlib, windowBits); result != Z_OK) return result;
    }
    if (const int result = z_inflateReset(strm); result != Z_OK) return result;
    zwd->windowBits = windowBits;
    return Z_OK;
}

int z_inflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr)
        return withoutContext(strm, [&] { return KLEX_ZLIB(inflateSetDictionary, strm, dictionary, dictLength); });
    if (zwd->handedOver) {
        return KLEX_throughZlib(strm, zwd,
                                [&](z_streamp z) { return KLEX_ZLIB(inflateSetDictionary, z, dictionary, dictLength); });
    }
    if (dictionary == nullptr && dictLength != 0) return Z_STREAM_ERROR;
    // Before the stream has shown its kind (no QUOR frame begun yet), the dictionary waits for
    // whatever the stream turns out to hold.
    if (zwd->zbd == nullptr || (zwd->totalInBytes == 0 && !waitsForDictionary(zwd)))
        return keepPendingDictionary(zwd, dictionary, dictLength);
    // Within a frame, only one that asked for its dictionary takes one, as zlib takes it only
    // once it has answered Z_NEED_DICT; the stream goes on.
    if (!waitsForDictionary(zwd)) return Z_STREAM_ERROR;
    // The waiting frame goes on where it stopped. Another dictionary than the one it records is
    // refused at once when libquor has seen the id, as zlib refuses a dictionary whose adler32
    // is not its stream's; the frame still waits for its own.
    if (const std::size_t result = QUOR_resumeDStream_usingDict(zwd->zbd, dictionary, dictLength); QUOR_isError(result))
        return QUOR_getErrorCode(result) == QUOR_error_dictionary_wrong ? Z_DATA_ERROR : failWith(strm, zwd, result);
    zwd->errorCount = 0;
    zwd->decompState = KLEX_useReset;  // later frames go on using this dictionary
    return Z_OK;
}

int z_inflateSync(z_streamp strm) {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr) return withoutContext(strm, [&] { return KLEX_ZLIB(inflateSync, strm); });
    if (zwd->handedOver) return KLEX_throughZlib(strm, zwd, [](z_streamp z) { return KLEX_ZLIB(inflateSync, z); });
    if (strm->avail_in == 0) return Z_BUF_ERROR;  // as zlib answers a search without input
    // A stream with a frame under way or ended searches for the next; one still deciding is at
    // a frame start when its input begins with the magic, and any other is zlib's.
    if (zwd->totalInBytes >= kMagicSize || zwd->syncMatched > 0) return syncToFrame(strm, zwd);
    if (zwd->totalInBytes == 0 && strm->avail_in >= kMagicSize && MEM_readLE32(strm->next_in) == QUOR_MAGICNUMBER)
        return Z_OK;
    return z_inflate(strm, kSyncRequest);
}

}  // extern "C"

int KLEX_setInflateNbWorkers(z_streamp strm, unsigned nbWorkers) noexcept {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr || zwd->handedOver || nbWorkers > KLEX_WORKERS_MAX) return Z_STREAM_ERROR;
    // Waits for the next frame to begin (beginFrame): the current one when its first bytes
    // have not all arrived, else the one after it.
    zwd->nbWorkers = nbWorkers;
    return Z_OK;
}

int KLEX_setInflateStableOutput(z_streamp strm, int stable) noexcept {
    KLEX_DCtx* zwd = KLEX_decompressionContext(strm);
    if (zwd == nullptr || zwd->handedOver || (stable != 0 && stable != 1)) return Z_STREAM_ERROR;
    zwd->stableOutput = stable == 1;  // from the next frame on, like the count of workers
    return Z_OK;
}
