#!/usr/bin/env python3
"""Python's zlib module: a full flush inside a stream, and copies of streams half-way.

    python_flush_copy.py write DIR CASE   compresses into DIR/CASE*.z, reads it back here
    python_flush_copy.py read DIR CASE    reads those files back (another process, or no libklex)

Cases:
  full-flush         compressobj().flush(Z_FULL_FLUSH) between two halves, then the rest and
                     the finish; the bytes up to the flush decode to the first half alone
  compressobj-copy   compressobj().copy() half-way; the two streams end differently
  decompressobj-copy decompressobj().copy() half-way through a stream; both copies finish it
Exits 0 when every stream gave its data back; otherwise prints the reason on standard error
and exits 1.
"""
import os
import struct
import sys
import zlib

DATA = b"".join(b"python line %d, %s\n" % (i, b"ab" * (i % 17)) for i in range(40000)) + bytes(range(256)) * 200
MIDDLE = len(DATA) // 2
ENDINGS = {"a": b" and one ending", "b": b" and another, longer ending" * 50}


def expect(got, wanted, what):
    if got != wanted:
        raise AssertionError(f"{what}: {len(got)} bytes back, not the {len(wanted)} written")


def path(folder, case, part=""):
    return os.path.join(folder, f"{case}{part}.z")


# ---- full flush: the file holds the flush's offset (4 bytes), then the stream ----------------

def write_full_flush(folder):
    c = zlib.compressobj()
    packed = c.compress(DATA[:MIDDLE]) + c.flush(zlib.Z_FULL_FLUSH)
    flushed = len(packed)
    packed += c.compress(DATA[MIDDLE:]) + c.flush()
    with open(path(folder, "full-flush"), "wb") as f:
        f.write(struct.pack(">I", flushed) + packed)


def read_full_flush(folder):
    with open(path(folder, "full-flush"), "rb") as f:
        content = f.read()
    flushed, packed = struct.unpack(">I", content[:4])[0], content[4:]
    expect(zlib.decompressobj().decompress(packed[:flushed]), DATA[:MIDDLE], "the bytes up to the full flush")
    expect(zlib.decompress(packed), DATA, "the whole stream")


# ---- compressobj().copy(): one stream, two endings ------------------------------------------

def write_compress_copy(folder):
    c = zlib.compressobj(6)
    head = c.compress(DATA)
    twin = c.copy()
    streams = {"a": head + c.compress(ENDINGS["a"]) + c.flush(), "b": head + twin.compress(ENDINGS["b"]) + twin.flush()}
    for part, packed in streams.items():
        with open(path(folder, "compressobj-copy", "-" + part), "wb") as f:
            f.write(packed)


def read_compress_copy(folder):
    for part, ending in ENDINGS.items():
        with open(path(folder, "compressobj-copy", "-" + part), "rb") as f:
            expect(zlib.decompress(f.read()), DATA + ending, f"the stream ending with copy {part}")


# ---- decompressobj().copy(): a plain stream, decoded by a stream and its copy -----------------

def write_decompress_copy(folder):
    with open(path(folder, "decompressobj-copy"), "wb") as f:
        f.write(zlib.compress(DATA))


def read_decompress_copy(folder):
    with open(path(folder, "decompressobj-copy"), "rb") as f:
        packed = f.read()
    d = zlib.decompressobj()
    head = d.decompress(packed[:len(packed) // 2])
    twin = d.copy()
    for name, stream in (("the original", d), ("the copy", twin)):
        expect(head + stream.decompress(packed[len(packed) // 2:]) + stream.flush(), DATA, name)
        if not stream.eof:
            raise AssertionError(f"{name} did not reach the end of the stream")


CASES = {
    "full-flush": (write_full_flush, read_full_flush),
    "compressobj-copy": (write_compress_copy, read_compress_copy),
    "decompressobj-copy": (write_decompress_copy, read_decompress_copy),
}


def main(argv):
    if len(argv) != 3 or argv[0] not in ("write", "read") or argv[2] not in CASES:
        print(f"usage: python_flush_copy.py write|read DIR {'|'.join(CASES)}")
        return 2
    action, folder, case = argv
    write, read = CASES[case]
    try:
        if action == "write":
            write(folder)
        read(folder)
    except Exception as e:
        print(f"{case}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
