#!/usr/bin/env python3
"""Python's zlib module, with libklex preloaded, round-tripping data on several threads at once.

    LD_PRELOAD=libklex.so.1 python3 zlib_threads.py FILE...

Each task compresses one of the files (or a slice of it) with compressobj for window bits 15,
-15 and 31, fed in pieces with a sync flush in the middle, checks that the output is a QUOR
frame (libklex answered, not the system zlib), decompresses it with decompressobj fed in pieces,
and decodes a gzip copy made by the gzip command, which reaches the system zlib through
libklex. The module releases the interpreter lock around every zlib call, so the tasks run in
libklex at the same time. Exits 0 when every result is exact.
"""
import os
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor

QUOR_MAGIC = b"\x28\xb5\x2f\xfd"
WINDOW_BITS = (15, -15, 31)
THREADS = 8
TASKS = 48


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def round_trip(data, wbits, level, piece):
    compressor = zlib.compressobj(level, zlib.DEFLATED, wbits)
    half = len(data) // 2
    packed = b"".join(compressor.compress(p) for p in pieces(data[:half], piece))
    packed += compressor.flush(zlib.Z_SYNC_FLUSH)
    packed += b"".join(compressor.compress(p) for p in pieces(data[half:], piece))
    packed += compressor.flush()
    if packed[:4] != QUOR_MAGIC:
        raise AssertionError(f"wbits {wbits}: not a QUOR frame: {packed[:4].hex()}")
    decompressor = zlib.decompressobj(wbits)
    back = b"".join(decompressor.decompress(p) for p in pieces(packed, piece // 3 + 1))
    back += decompressor.flush()
    if back != data or not decompressor.eof:
        raise AssertionError(f"wbits {wbits}: {len(back)} bytes back of {len(data)}, eof {decompressor.eof}")


def task(number, data, gzip_data):
    # A different slice, level and piece size for each task.
    start = (number * 7919) % max(1, len(data) // 2)
    chunk = data[start:start + 50000 + 9000 * (number % 7)]
    level = number % 10
    for wbits in WINDOW_BITS:
        round_trip(chunk, wbits, level, 1000 + 777 * (number % 5))
    if zlib.decompress(zlib.compress(chunk, level)) != chunk:
        raise AssertionError("one-shot round trip")
    decompressor = zlib.decompressobj(31)
    if decompressor.decompress(gzip_data) + decompressor.flush() != data:
        raise AssertionError("gzip data made by the gzip command")
    return len(chunk)


def main():
    with open("/proc/self/maps") as maps:
        if "libklex" not in maps.read():
            print("libklex is not loaded: run with LD_PRELOAD=libklex.so.1")
            return 1
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    files = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        gzip_data = subprocess.run(["gzip", "-c", "-6", path], env=env, check=True, capture_output=True).stdout
        files.append((data, gzip_data))
    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        futures = [pool.submit(task, n, *files[n % len(files)]) for n in range(TASKS)]
        total = sum(f.result() for f in futures)
    print(f"{TASKS} tasks on {THREADS} threads, {total} bytes round-tripped through 3 window sizes each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
