// zlib's interface that takes no stream and has no QUOR side, passed to zlib: the checksums
// (QUOR frames carry their own) and zError.
#include "switch/system_zlib.h"

extern "C" {

// Each function hands its arguments on through KLEX_ZLIB and returns the result as it comes,
// keeping no state between calls.
uLong z_adler32(uLong adler, const Bytef* buf, uInt len) { return KLEX_ZLIB(adler32, adler, buf, len); }

uLong z_crc32(uLong crc, const Bytef* buf, uInt len) { return KLEX_ZLIB(crc32, crc, buf, len); }

const z_crc_t* z_get_crc_table(void) { return KLEX_ZLIB(get_crc_table); }

const char* z_zError(int err) { return KLEX_ZLIB(zError, err); }

// The _z forms take a z_size_t length, so a buffer longer than uInt can hold needs no splitting.
uLong z_adler32_z(uLong adler, const Bytef* buf, z_size_t len) { return KLEX_ZLIB(adler32_z, adler, buf, len); }

uLong z_crc32_z(uLong crc, const Bytef* buf, z_size_t len) { return KLEX_ZLIB(crc32_z, crc, buf, len); }

// Gives the checksum of two joined blocks from their separate checksums; len2 is the second
// block's length, and the data is not read again.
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

// The operator depends on len2 alone, so one result serves z_crc32_combine_op for many pairs whose
// second block has that length.
uLong z_crc32_combine_gen(z_off_t len2) { return KLEX_ZLIB(crc32_combine_gen, len2); }

uLong z_crc32_combine_gen64(z_off64_t len2) { return KLEX_ZLIB(crc32_combine_gen64, len2); }

uLong z_crc32_combine_op(uLong crc1, uLong crc2, uLong op) { return KLEX_ZLIB(crc32_combine_op, crc1, crc2, op); }

}  // extern "C"
