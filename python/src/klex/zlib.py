"""zlib's interface over libklex.

compress() and compressobj() write QUOR frames by default: libklex (and this module, and the
klex command) read them back, the standard zlib does not. format="zlib" (per call) or
set_default_format("zlib") (for the process) writes what zlib writes instead: a zlib stream,
a gzip member or raw deflate as wbits asks. decompress() and decompressobj() read all of these
whatever the format: QUOR frames by their magic, the rest as wbits says.

Levels: with format "quor", -10 to 19 (-10..-2 LZ4, 0 stored, 1..9 deflate, 10..19 LZMA2;
-1 is Z_DEFAULT_COMPRESSION, libquor's default level 6); with format "zlib", zlib's -1 to 9.

Differences from the standard module: Decompress.copy() raises zlib.error, the stream going
on, inside an LZMA2 frame once decoding has begun and inside a frame whose pieces workers are
decoding; Compress/Decompress objects have a `quor` attribute that tells which kind they hold.
"""
from ._klex import (  # noqa: F401
    DEF_BUF_SIZE, DEF_MEM_LEVEL, DEFLATED, MAX_WBITS, ZLIB_RUNTIME_VERSION, ZLIB_VERSION,
    Z_BEST_COMPRESSION, Z_BEST_SPEED, Z_BLOCK, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY,
    Z_FILTERED, Z_FINISH, Z_FIXED, Z_FULL_FLUSH, Z_HUFFMAN_ONLY, Z_NO_COMPRESSION, Z_NO_FLUSH,
    Z_PARTIAL_FLUSH, Z_RLE, Z_SYNC_FLUSH, Z_TREES, adler32, compress, compressobj, crc32,
    decompress, decompressobj, error, get_default_format, set_default_format,
)
from ._klex import QUOR_MAX_LEVEL as MAX_LEVEL, QUOR_MIN_LEVEL as MIN_LEVEL  # noqa: F401

__all__ = [
    "DEF_BUF_SIZE", "DEF_MEM_LEVEL", "DEFLATED", "MAX_WBITS", "ZLIB_RUNTIME_VERSION",
    "ZLIB_VERSION", "Z_BEST_COMPRESSION", "Z_BEST_SPEED", "Z_BLOCK", "Z_DEFAULT_COMPRESSION",
    "Z_DEFAULT_STRATEGY", "Z_FILTERED", "Z_FINISH", "Z_FIXED", "Z_FULL_FLUSH", "Z_HUFFMAN_ONLY",
    "Z_NO_COMPRESSION", "Z_NO_FLUSH", "Z_PARTIAL_FLUSH", "Z_RLE", "Z_SYNC_FLUSH", "Z_TREES",
    "adler32", "compress", "compressobj", "crc32", "decompress", "decompressobj", "error",
    "get_default_format", "set_default_format", "MIN_LEVEL", "MAX_LEVEL",
]
