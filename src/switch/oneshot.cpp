// One-shot compression and decompression, and zlib's checksums. Compression follows the
// compression switch; decompression follows the data (a QUOR frame or not); the checksums are
// always zlib's.
#include "switch/deflate_stream.h"

#include "switch/system_zlib.h"

namespace {

// On the QUOR side every failure, a destination too small included, is Z_STREAM_ERROR, and
// *destLen changes only on success.
int storeResult(size_t result, uLongf* destLen) noexcept {
    if (QUOR_isError(result)) return Z_STREAM_ERROR;
    *destLen = result;
    return Z_OK;
}

int compressFrame(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) noexcept {
    return storeResult(QUOR_compress(dest, *destLen, source, sourceLen, level), destLen);
}

}  // namespace

extern "C" {

int z_compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
    if (g_KLEX_useQUORcompression == 0) return KLEX_ZLIB(compress, dest, destLen, source, sourceLen);
    // The level is fixed here; _QUOR_COMPRESSION_LEVEL concerns streams only.
    return compressFrame(dest, destLen, source, sourceLen, KLEX_QUOR_DEFAULT_LEVEL);
}

int z_compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) {
    if (g_KLEX_useQUORcompression == 0) {
        return KLEX_ZLIB(compress2, dest, destLen, source, sourceLen, level);
    }
    // Z_DEFAULT_COMPRESSION goes to libquor as it is: -1 is a QUOR level too.
    return compressFrame(dest, destLen, source, sourceLen, level);
}

uLong z_compressBound(uLong sourceLen) {
    if (g_KLEX_useQUORcompression == 0) return KLEX_ZLIB(compressBound, sourceLen);
    return QUOR_compressBound(sourceLen);
}

int z_uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
    if (!QUOR_isFrame(source, sourceLen)) return KLEX_ZLIB(uncompress, dest, destLen, source, sourceLen);
    return storeResult(QUOR_decompress(dest, *destLen, source, sourceLen), destLen);
}

uLong z_adler32(uLong adler, const Bytef* buf, uInt len) { return KLEX_ZLIB(adler32, adler, buf, len); }

uLong z_crc32(uLong crc, const Bytef* buf, uInt len) { return KLEX_ZLIB(crc32, crc, buf, len); }

const z_crc_t* z_get_crc_table(void) { return KLEX_ZLIB(get_crc_table); }

}  // extern "C"
