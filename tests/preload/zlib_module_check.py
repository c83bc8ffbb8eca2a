#!/usr/bin/env python3
"""Python's zlib module, run with libklex preloaded, gives correct results.

    LD_PRELOAD=libklex.so.1 python3 zlib_module_check.py DATA DATA.gz

DATA.gz is DATA written as gzip by the system zlib. Compression objects for zlib, raw and gzip
window bits write QUOR frames (so libklex is the one answering), Z_SYNC_FLUSH makes everything
given so far decodable, decompression objects give the data back and leave the bytes after the
end in unused_data, gzip data is decoded through zlib, and threads decompress at once (the
module releases its lock around inflate).
"""
import sys
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

QUOR_MAGIC = b"\x28\xb5\x2f\xfd"
WINDOW_BITS = {"zlib": 15, "raw": -15, "gzip": 31}
TRAILER = b"bytes after the end"


class ZlibModuleWithLibklex(unittest.TestCase):
    data = b""
    gzip_data = b""

    def compress(self, wbits, data):
        half = len(data) // 2
        compressor = zlib.compressobj(6, zlib.DEFLATED, wbits)
        first = compressor.compress(data[:half]) + compressor.flush(zlib.Z_SYNC_FLUSH)
        rest = compressor.compress(data[half:]) + compressor.flush()
        return first, first + rest

    def test_compress_objects_round_trip(self):
        for name, wbits in WINDOW_BITS.items():
            with self.subTest(window=name):
                first, whole = self.compress(wbits, self.data)
                self.assertEqual(whole[:4], QUOR_MAGIC)
                decompressor = zlib.decompressobj(wbits)
                self.assertEqual(decompressor.decompress(whole + TRAILER), self.data)
                self.assertTrue(decompressor.eof)
                self.assertEqual(decompressor.unused_data, TRAILER)

    def test_sync_flush_makes_everything_given_decodable(self):
        for name, wbits in WINDOW_BITS.items():
            with self.subTest(window=name):
                first, _ = self.compress(wbits, self.data)
                decompressor = zlib.decompressobj(wbits)
                self.assertEqual(decompressor.decompress(first), self.data[: len(self.data) // 2])
                self.assertFalse(decompressor.eof)

    def test_decompress_in_small_pieces(self):
        _, whole = self.compress(15, self.data)
        for packed, wbits in ((whole, 15), (self.gzip_data, 31)):
            with self.subTest(wbits=wbits):
                decompressor = zlib.decompressobj(wbits)
                pieces = []
                for i in range(0, len(packed), 777):
                    pending = decompressor.unconsumed_tail + packed[i:i + 777]
                    pieces.append(decompressor.decompress(pending, 4096))
                while decompressor.unconsumed_tail:
                    pieces.append(decompressor.decompress(decompressor.unconsumed_tail, 4096))
                pieces.append(decompressor.flush())
                self.assertEqual(b"".join(pieces), self.data)
                self.assertTrue(decompressor.eof)

    def test_one_shot_calls(self):
        packed = zlib.compress(self.data, 9)
        self.assertEqual(packed[:4], QUOR_MAGIC)
        self.assertEqual(zlib.decompress(packed), self.data)
        self.assertEqual(zlib.decompress(self.gzip_data, 31), self.data)
        decompressor = zlib.decompressobj(31)
        self.assertEqual(decompressor.decompress(self.gzip_data + TRAILER), self.data)
        self.assertEqual(decompressor.unused_data, TRAILER)

    def test_damaged_input_raises(self):
        _, whole = self.compress(15, self.data)
        damaged = bytearray(whole)
        damaged[len(damaged) // 2] ^= 0xFF
        with self.assertRaises(zlib.error):
            zlib.decompress(bytes(damaged))

    def test_threads_decompress_at_once(self):
        _, quor = self.compress(15, self.data)
        inputs = [(quor, 15), (self.gzip_data, 31)] * 16
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda job: zlib.decompress(*job), inputs))
        self.assertTrue(all(result == self.data for result in results))


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        ZlibModuleWithLibklex.data = f.read()
    with open(sys.argv[2], "rb") as f:
        ZlibModuleWithLibklex.gzip_data = f.read()
    unittest.main(argv=sys.argv[:1], verbosity=2)
