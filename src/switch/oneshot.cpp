// One-shot compression and decompression. Compression follows the compression switch;
// decompression follows the data (a QUOR frame or not). On the QUOR side the answers are zlib's: Z_BUF_ERROR for a destination too
// small, Z_DATA_ERROR for data that cannot be decoded, Z_MEM_ERROR when memory runs out.
#include "switch/status_codes.h"
#include "switch/switches.h"
#include "switch/system_zlib.h"

namespace {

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
    QUOR_DStream* const zds = QUOR_createDStream();
    if (zds == nullptr) return Z_MEM_ERROR;
    size_t result = QUOR_initDStream(zds);
    // Every byte of input and room is offered at once: a call that stops short of the frame's end
    // and takes or gives nothing more has run out of one or the other.
    while (!QUOR_isError(result)) {
        const size_t takenBefore = input.pos;
        const size_t writtenBefore = output.pos;
        result = QUOR_decompressStream(zds, &output, &input);
        if (result == 0) break;
        if (input.pos == takenBefore && output.pos == writtenBefore) break;
    }
    QUOR_freeDStream(zds);
    *sourceLen = input.pos;
    *destLen = noRoom ? 0 : output.pos;
    if (QUOR_isError(result)) return uncompressFailure(result);
    if (result == 0 && !(noRoom && output.pos != 0)) return Z_OK;
    return output.pos == output.size ? Z_BUF_ERROR : Z_DATA_ERROR;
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
    if (source == nullptr || !QUOR_isFrame(source, sourceLen))
        return KLEX_ZLIB(uncompress, dest, destLen, source, sourceLen);
    if (destLen == nullptr || (dest == nullptr && *destLen != 0)) return Z_STREAM_ERROR;
    return uncompressFrame(dest, destLen, source, &sourceLen);
}

int z_uncompress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) {
    if (destLen == nullptr || sourceLen == nullptr) return Z_STREAM_ERROR;  // zlib would crash
    if (source == nullptr || !QUOR_isFrame(source, *sourceLen)) {
        return KLEX_ZLIB(uncompress2, dest, destLen, source, sourceLen);
    }
    if (dest == nullptr && *destLen != 0) return Z_STREAM_ERROR;
    return uncompressFrame(dest, destLen, source, sourceLen);
}

}  // extern "C"
