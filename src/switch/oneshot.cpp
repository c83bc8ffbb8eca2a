// One-shot compression and decompression. Compression follows the compression switch;
// decompression follows the data (a QUOR frame or not). On the QUOR side the answers are zlib's: Z_BUF_ERROR for a destination too
// small, Z_DATA_ERROR for data that cannot be decoded, Z_MEM_ERROR when memory runs out.
#include "switch/oneshot_inflate.h"
#include "switch/status_codes.h"
#include "switch/switches.h"
#include "switch/system_zlib.h"

namespace {

// Frames that record content up to this size are decoded by the thread's cached decoder: small
// messages then skip creating one each time, while a large frame (which amortises that) gets a
// decoder of its own, freed with its buffers when the call returns.
constexpr unsigned long long kCachedDecoderContentLimit = 64 << 10;
// The cached decoder's memory limit: room for any frame of that content whose writer sized its
// buffers to it, and far below what a header may ask for (an LZMA2 dictionary of 64 MiB, say), so
// that a thread never keeps a large buffer from one call to the next. A frame that asks for more
// is decoded again by a decoder of its own, with the default limit.
constexpr size_t kCachedDecoderMemoryLimit = 1 << 20;

// The thread's decoder for one-shot calls (malloc'd, as zlib's one-shot calls allocate), freed
// when the thread ends. `busy` keeps a nested call (from an allocator) off the one in use.
struct CachedDecoder {
    QUOR_DStream* stream = nullptr;
    bool busy = false;
    ~CachedDecoder() { QUOR_freeDStream(stream); }
};
thread_local CachedDecoder t_decoder;

// A decoder for the frame at the front of `source`: the thread's cached one when the frame is
// small and that one is free (created on first use), else a new one; null when memory runs out.
// Return it with releaseDecoder().
QUOR_DStream* acquireDecoder(const Bytef* source, uLong sourceLen) noexcept {
    if (t_decoder.busy || QUOR_getFrameContentSize(source, sourceLen) > kCachedDecoderContentLimit)
        return QUOR_createDStream();
    if (t_decoder.stream == nullptr) {
        t_decoder.stream = QUOR_createDStream();
        if (t_decoder.stream == nullptr) return nullptr;
        QUOR_setDStreamMemoryLimit(t_decoder.stream, kCachedDecoderMemoryLimit);
    }
    t_decoder.busy = true;
    return t_decoder.stream;
}

// Keeps the cached decoder for the next call after a frame decoded without error; frees it (and
// any other) otherwise, so that no failed state carries over.
void releaseDecoder(QUOR_DStream* zds, bool keep) noexcept {
    if (zds != t_decoder.stream) {
        QUOR_freeDStream(zds);
        return;
    }
    t_decoder.busy = false;
    if (!keep) {
        QUOR_freeDStream(zds);
        t_decoder.stream = nullptr;
    }
}

int compressFrame(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) noexcept {
    if (destLen == nullptr || (dest == nullptr && *destLen != 0) || (source == nullptr && sourceLen != 0))
        return Z_STREAM_ERROR;
    const size_t result = QUOR_compress(dest, *destLen, source, sourceLen, level);
    if (QUOR_isError(result)) return KLEX_compressionStatus(result);
    *destLen = result;
    return Z_OK;
}

// zlib's one-shot answer for a frame that failed with libquor's `result`: a missing dictionary
// is damaged data here, as zlib's uncompress reports it.
int uncompressFailure(size_t result) noexcept {
    const int status = KLEX_decompressionStatus(result);
    return status == Z_NEED_DICT || status == Z_BUF_ERROR ? Z_DATA_ERROR : status;
}

// Runs a decoder over the first frame of `input`: every byte of input and room is offered at
// once, so a call that stops short of the frame's end and takes or gives nothing more has run out
// of one or the other. Returns libquor's last result (0: the frame ended).
size_t decodeFirstFrame(QUOR_DStream* zds, QUOR_outBuffer& output, QUOR_inBuffer& input) noexcept {
    size_t result = QUOR_initDStream(zds);
    while (!QUOR_isError(result)) {
        const size_t takenBefore = input.pos;
        const size_t writtenBefore = output.pos;
        result = QUOR_decompressStream(zds, &output, &input);
        if (result == 0) break;
        if (input.pos == takenBefore && output.pos == writtenBefore) break;
    }
    return result;
}

// Decodes the one QUOR frame at the front of `source` into `dest`, as zlib's uncompress2 decodes
// one zlib stream: bytes after the frame are left alone, *destLen becomes the bytes written and
// *sourceLen the bytes read, whatever the outcome. A frame that stops short is Z_BUF_ERROR when
// the destination is full (it is too small) and Z_DATA_ERROR when the input ran out (truncated).
int uncompressFrame(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) noexcept {
    // With no room at all, one byte of scratch tells an empty frame from a destination too small.
    Bytef scratch;
    const bool noRoom = *destLen == 0;
    QUOR_outBuffer output{noRoom ? &scratch : dest, noRoom ? 1 : static_cast<size_t>(*destLen), 0};
    QUOR_inBuffer input{source, *sourceLen, 0};
    QUOR_DStream* const zds = acquireDecoder(source, *sourceLen);
    if (zds == nullptr) return Z_MEM_ERROR;
    const bool cached = zds == t_decoder.stream;
    size_t result = decodeFirstFrame(zds, output, input);
    releaseDecoder(zds, !QUOR_isError(result));
    if (cached && QUOR_getErrorCode(result) == QUOR_error_memory_limit) {
        output.pos = input.pos = 0;
        QUOR_DStream* const own = QUOR_createDStream();
        if (own == nullptr) return Z_MEM_ERROR;
        result = decodeFirstFrame(own, output, input);
        QUOR_freeDStream(own);
    }
    *sourceLen = input.pos;
    *destLen = noRoom ? 0 : output.pos;
    if (QUOR_isError(result)) return uncompressFailure(result);
    if (result == 0 && !(noRoom && output.pos != 0)) return Z_OK;
    return output.pos == output.size ? Z_BUF_ERROR : Z_DATA_ERROR;
}

// A frame that records its content size and makes up the whole source, as compress2 writes
// it, decodes in one QUOR_decompress() call with no stream to drive; true when it did, with
// *destLen set. Anything else (a destination too small, bytes after the frame, damage) is left
// to uncompressFrame(), which gives zlib's answer for each case.
bool uncompressWholeFrame(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) noexcept {
    const unsigned long long content = QUOR_getFrameContentSize(source, sourceLen);
    if (content > *destLen) return false;  // (also when no size is recorded)
    // Room for the first frame's content alone: a later frame with content fails here rather than
    // be written past it (uncompress reads the first frame alone).
    const size_t result = QUOR_decompress(dest, static_cast<size_t>(content), source, sourceLen);
    if (QUOR_isError(result) || result != content) return false;
    *destLen = result;
    return true;
}

}  // namespace

extern "C" {

int z_compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
    if (g_KLEX_useQUORcompression == 0) return KLEX_ZLIB(compress, dest, destLen, source, sourceLen);
    // The level is fixed here; _QUOR_COMPRESSION_LEVEL concerns streams only.
    return compressFrame(dest, destLen, source, sourceLen, QUOR_defaultCLevel());
}

int z_compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) {
    if (g_KLEX_useQUORcompression == 0) {
        return KLEX_ZLIB(compress2, dest, destLen, source, sourceLen, level);
    }
    if (level == Z_DEFAULT_COMPRESSION) level = QUOR_defaultCLevel();
    return compressFrame(dest, destLen, source, sourceLen, level);
}

uLong z_compressBound(uLong sourceLen) {
    if (g_KLEX_useQUORcompression == 0) return KLEX_ZLIB(compressBound, sourceLen);
    return QUOR_compressBound(sourceLen);
}

// QUOR frames are recognised by their magic whatever the decompression type.
int z_uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
    if (source == nullptr || !QUOR_isFrame(source, sourceLen)) {
        if (destLen != nullptr && klex::oneshot::uncompressWhole(dest, destLen, source, &sourceLen)) return Z_OK;
        return KLEX_ZLIB(uncompress, dest, destLen, source, sourceLen);
    }
    if (destLen == nullptr || (dest == nullptr && *destLen != 0)) return Z_STREAM_ERROR;
    if (uncompressWholeFrame(dest, destLen, source, sourceLen)) return Z_OK;
    return uncompressFrame(dest, destLen, source, &sourceLen);
}

int z_uncompress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) {
    if (destLen == nullptr || sourceLen == nullptr) return Z_STREAM_ERROR;  // zlib would crash
    if (source == nullptr || !QUOR_isFrame(source, *sourceLen)) {
        if (klex::oneshot::uncompressWhole(dest, destLen, source, sourceLen)) return Z_OK;
        return KLEX_ZLIB(uncompress2, dest, destLen, source, sourceLen);
    }
    if (dest == nullptr && *destLen != 0) return Z_STREAM_ERROR;
    return uncompressFrame(dest, destLen, source, sourceLen);
}

}  // extern "C"
