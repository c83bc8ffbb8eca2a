// The rest of zlib's interface that takes no stream: the checksum variants, zError, and
// uncompress2, which reads QUOR frames itself and passes everything else to zlib.
#include "switch/switch_common.h"
#include "switch/system_zlib.h"

namespace {

// Decodes the one QUOR frame at the front of `source` into `dest`; on success stores the bytes
// written and the frame's compressed length, else leaves both counts alone.
int uncompressFrame(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) noexcept {
    QUOR_DStream* const zds = QUOR_createDStream();
    if (zds == nullptr) return Z_STREAM_ERROR;
    QUOR_outBuffer output{dest, *destLen, 0};
    QUOR_inBuffer input{source, *sourceLen, 0};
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
    if (result != 0) return Z_STREAM_ERROR;
    *destLen = output.pos;
    *sourceLen = input.pos;
    return Z_OK;
}

}  // namespace

extern "C" {

const char* z_zError(int err) { return KLEX_ZLIB(zError, err); }

uLong z_adler32_z(uLong adler, const Bytef* buf, z_size_t len) { return KLEX_ZLIB(adler32_z, adler, buf, len); }

uLong z_crc32_z(uLong crc, const Bytef* buf, z_size_t len) { return KLEX_ZLIB(crc32_z, crc, buf, len); }

uLong z_adler32_combine(uLong adler1, uLong adler2, z_off_t len2) {
    return KLEX_ZLIB(adler32_combine, adler1, adler2, len2);
}

uLong z_adler32_combine64(uLong adler1, uLong adler2, z_off64_t len2) {
    return KLEX_ZLIB(adler32_combine64, adler1, adler2, len2);
}

uLong z_crc32_combine(uLong crc1, uLong crc2, z_off_t len2) { return KLEX_ZLIB(crc32_combine, crc1, crc2, len2); }

uLong z_crc32_combine64(uLong crc1, uLong crc2, z_off64_t len2) {
    return KLEX_ZLIB(crc32_combine64, crc1, crc2, len2);
}

uLong z_crc32_combine_gen(z_off_t len2) { return KLEX_ZLIB(crc32_combine_gen, len2); }

uLong z_crc32_combine_gen64(z_off64_t len2) { return KLEX_ZLIB(crc32_combine_gen64, len2); }

uLong z_crc32_combine_op(uLong crc1, uLong crc2, uLong op) { return KLEX_ZLIB(crc32_combine_op, crc1, crc2, op); }

// As uncompress, QUOR frames are recognised by their magic whatever the decompression type; the
// first frame is decoded and *sourceLen becomes its compressed length, as zlib reports the length
// of the one zlib stream it decodes.
int z_uncompress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) {
    if (destLen == nullptr || sourceLen == nullptr) return Z_STREAM_ERROR;  // zlib would crash
    if (source == nullptr || !QUOR_isFrame(source, *sourceLen)) {
        return KLEX_ZLIB(uncompress2, dest, destLen, source, sourceLen);
    }
    if (dest == nullptr && *destLen != 0) return Z_STREAM_ERROR;
    return uncompressFrame(dest, destLen, source, sourceLen);
}

}  // extern "C"
