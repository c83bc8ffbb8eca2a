#!/usr/bin/env python3
"""An ordinary zlib program that knows nothing of klex.

Run as `klex run -- python3 scripts/demo_zlib_client.py FILE... -- COMPRESSED...`: its zlib
calls then reach libklex, so zlib.compress writes QUOR frames, and zlib.decompress reads QUOR
frames as well as zlib and gzip data. It compresses and decompresses each FILE, and decodes each
COMPRESSED file (QUOR or gzip) made by the command-line tools.
"""
import sys
import zlib

QUOR_MAGIC = bytes.fromhex("28b52ffd")


def kind_of(data):
    if data.startswith(QUOR_MAGIC):
        return "QUOR frame"
    if data.startswith(b"\x1f\x8b"):
        return "gzip member"
    return "zlib stream"


def main(argv):
    split = argv.index("--") if "--" in argv else len(argv)
    plain_files, compressed_files = argv[:split], argv[split + 1:]
    failures = 0
    for path in plain_files:
        data = open(path, "rb").read()
        packed = zlib.compress(data)
        back = zlib.decompress(packed)
        ok = back == data
        failures += not ok
        print(f"  zlib.compress   {path}: {len(data)} -> {len(packed)} bytes as a {kind_of(packed)}, "
              f"zlib.decompress gives it back: {'yes' if ok else 'NO'}")
    for path in compressed_files:
        packed = open(path, "rb").read()
        # 47 = 32 + 15: zlib or gzip, whichever the data holds; libklex takes QUOR frames first.
        data = zlib.decompressobj(47).decompress(packed)
        print(f"  zlib.decompress {path}: a {kind_of(packed)} of {len(packed)} bytes -> {len(data)} bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
