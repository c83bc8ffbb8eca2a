"""Damaged input of every reader: the right data or a clear error, never a crash or a partial
result given as success (random cuts and byte changes of real frames and members)."""
import io
import random

import pytest

import klex.gzip as kg
import klex.quor as q
import klex.zlib as kz

ERRORS = (kz.error, EOFError, kg.BadGzipFile)


def samples(text):
    piece = text[:40_000]
    return piece, [kz.compress(piece, 1), kz.compress(piece, -3), kz.compress(piece, 12),
                   q.compress(piece, 6, workers=2), kg.compress(piece, format="gzip"),
                   kz.compress(piece, format="zlib")]


def mutations(blob, rng, count):
    for _ in range(count):
        b = bytearray(blob)
        kind = rng.randrange(3)
        if kind == 0:
            b = b[:rng.randrange(len(b))]
        else:
            for _ in range(rng.randrange(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        yield bytes(b)


def stream_read(blob):
    do = kz.decompressobj(47 if blob[:1] != b"\x28" else 15)
    out = b""
    data = blob
    while True:
        out += do.decompress(data, 4096)
        data = do.unconsumed_tail
        if do.eof or not data:
            break
    if not do.eof:
        raise EOFError("cut")
    return out


READERS = {
    "zlib.decompress": lambda b: kz.decompress(b, 47 if b[:1] != b"\x28" else 15),
    "decompressobj": stream_read,
    "quor.decompress": q.decompress,
    "gzip.decompress": kg.decompress,
    "GzipFile": lambda b: kg.GzipFile(fileobj=io.BytesIO(b)).read(),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
def test_damaged_input_gives_the_data_or_an_error(text, reader):
    piece, blobs = samples(text)
    rng = random.Random(5)
    for blob in blobs:
        for bad in mutations(blob, rng, 60):
            try:
                out = reader(bad)
            except ERRORS:
                continue
            except q.error:
                continue
            # Only a change the checks cannot see (a gzip header's name or time, a zlib
            # stream's level bits) may still decode, and then to the right data.
            assert out == piece
