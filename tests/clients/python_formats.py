#!/usr/bin/env python3
"""Python's zlib, gzip, zipfile and tarfile modules as real zlib clients.

    python_formats.py write DIR       round trips in this process; leaves files in DIR
    python_formats.py read DIR [FILE...]   reads those files back (all of them by default)
    python_formats.py errors          damaged and truncated data, one outcome per case

Run with libklex preloaded, or without it to see what zlib itself answers.

`write` prints "ok NAME" or "FAIL NAME: reason" for each round trip, then "format FILE quor"
or "format FILE zlib" for each file it left in DIR (whether a QUOR frame is inside), so that
the caller can check that each compression request went where the compression mode sends it.
`read` prints "ok FILE" or "FAIL FILE: reason" for each file. Both exit 1 when any failed.

`errors` prints "CASE: OUTCOME" for each case, made on data that this process compressed
(QUOR frames under libklex, zlib's streams without it). The outcome of a Z_DATA_ERROR keeps
the code and drops the reason, whose wording is the decoder's own; every other outcome is kept
whole, so the two runs must print the same lines.
"""
import gzip
import io
import os
import random
import sys
import tarfile
import zipfile
import zlib

QUOR_MAGIC = b"\x28\xb5\x2f\xfd"
DATA_ERROR = "Error -3 while decompressing data: "


def payloads():
    """A text of repeated words and a binary mixing runs with noise, the same on every run."""
    rng = random.Random(1950)
    words = ["".join(rng.choice("etaoinshrdlucmfw") for _ in range(rng.randint(2, 9)))
             for _ in range(700)]
    text = " ".join(rng.choice(words) for _ in range(50000)).encode()
    binary = b"".join(rng.randbytes(rng.randint(1, 300)) + bytes([rng.randrange(256)]) * rng.randint(1, 300)
                      for _ in range(400))
    return {"text": text, "binary": binary}


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


# ---- write: round trips, and files for other programs -------------------------------------

def stream_round_trip(data, wbits, level):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits)
    parts = pieces(data, 7001)
    out = [c.compress(p) for p in parts[:len(parts) // 2]]
    out.append(c.flush(zlib.Z_SYNC_FLUSH))
    out += [c.compress(p) for p in parts[len(parts) // 2:]]
    out.append(c.flush())
    compressed = b"".join(out)
    d = zlib.decompressobj(wbits)
    result = b"".join(d.decompress(p) for p in pieces(compressed, 997)) + d.flush()
    if not d.eof:
        raise AssertionError("the decompressor did not reach the end of the stream")
    return result


def bounded_output_round_trip(data):
    """decompress() with max_length: the rest of the input waits in unconsumed_tail."""
    compressed = zlib.compress(data, 6)
    d = zlib.decompressobj()
    out, pending = [], compressed
    while not d.eof:
        chunk = d.decompress(pending, 4096)
        if len(chunk) > 4096:
            raise AssertionError(f"decompress gave {len(chunk)} bytes, more than the 4096 asked")
        if not chunk and d.unconsumed_tail == pending:
            raise AssertionError("no progress before the end of the stream")
        out.append(chunk)
        pending = d.unconsumed_tail
    return b"".join(out)


def write_files(folder, data):
    """Files meant for other programs; returns their names."""
    with gzip.open(os.path.join(folder, "data.gz"), "wb") as f:
        for p in pieces(data["text"], 10000):
            f.write(p)
    # gzip.compress writes its own gzip header around raw deflate, except with mtime 0, where
    # it asks zlib for the gzip format (window bits 31).
    with open(os.path.join(folder, "oneshot.gz"), "wb") as f:
        f.write(gzip.compress(data["binary"]) + gzip.compress(data["text"]))
    with open(os.path.join(folder, "mtime0.gz"), "wb") as f:
        f.write(gzip.compress(data["binary"], mtime=0))
    with zipfile.ZipFile(os.path.join(folder, "data.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, payload in data.items():
            z.writestr(name + ".dat", payload)
    with tarfile.open(os.path.join(folder, "data.tar.gz"), "w:gz") as t:
        for name, payload in data.items():
            info = tarfile.TarInfo(name + ".dat")
            info.size = len(payload)
            t.addfile(info, io.BytesIO(payload))
    with open(os.path.join(folder, "data.zlib"), "wb") as f:
        f.write(zlib.compress(data["text"], 6))
    for name, payload in data.items():
        with open(os.path.join(folder, name + ".dat"), "wb") as f:
            f.write(payload)
    return ["data.gz", "oneshot.gz", "mtime0.gz", "data.zip", "data.tar.gz", "data.zlib"]


def write(folder):
    data = payloads()
    checks = []
    for name, payload in data.items():
        for level in (1, 6, 9):
            checks.append((f"zlib.compress level {level} {name}",
                           lambda p=payload, lv=level: zlib.decompress(zlib.compress(p, lv)), payload))
        for wbits in (15, -15, 31):
            checks.append((f"compressobj wbits {wbits} {name}",
                           lambda p=payload, w=wbits: stream_round_trip(p, w, 6), payload))
        checks.append((f"gzip.compress {name}", lambda p=payload: gzip.decompress(gzip.compress(p)), payload))
    checks.append(("decompress max_length", lambda: bounded_output_round_trip(data["text"]), data["text"]))
    checks.append(("two gzip members", lambda: gzip.decompress(gzip.compress(b"one ") + gzip.compress(b"two")),
                   b"one two"))
    failed = report(checks)

    try:
        files = write_files(folder, data)
    except Exception as e:
        print(f"FAIL writing the files: {type(e).__name__}: {e}")
        return 1
    for name in files:
        with open(os.path.join(folder, name), "rb") as f:
            print("format", name, "quor" if QUOR_MAGIC in f.read() else "zlib")
    return failed


def report(checks):
    failed = 0
    for name, run, expected in checks:
        try:
            result = run()
            problem = None if result == expected else f"{len(result)} bytes back, not the {len(expected)} given"
        except Exception as e:
            problem = f"{type(e).__name__}: {e}"
        if problem:
            print(f"FAIL {name}: {problem}")
            failed = 1
        else:
            print(f"ok {name}")
    return failed


# ---- read: the files another process wrote -------------------------------------------------

def read_gz(path):
    with gzip.open(path, "rb") as f:
        return f.read()


def read_zip(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad:
            raise AssertionError(f"member {bad} fails its CRC")
        return {n[:-4]: z.read(n) for n in z.namelist()}


def read_tar(path):
    with tarfile.open(path, "r:gz") as t:
        return {m.name[:-4]: t.extractfile(m).read() for m in t.getmembers()}


def read_zlib(path):
    with open(path, "rb") as f:
        return zlib.decompress(f.read())


def read(folder, names):
    data = payloads()
    readers = {
        "data.gz": (read_gz, data["text"]),
        "oneshot.gz": (read_gz, data["binary"] + data["text"]),
        "mtime0.gz": (read_gz, data["binary"]),
        "data.zip": (read_zip, data),
        "data.tar.gz": (read_tar, data),
        "data.zlib": (read_zlib, data["text"]),
    }
    return report([(name, lambda r=readers[name][0], n=name: r(os.path.join(folder, n)), readers[name][1])
                   for name in names or readers])


# ---- errors: what a damaged or truncated stream gives ---------------------------------------

def outcome(run):
    try:
        result = run()
    except zlib.error as e:
        message = str(e)
        if message.startswith(DATA_ERROR) and len(message) > len(DATA_ERROR):
            return "zlib.error " + DATA_ERROR + "<reason>"
        return "zlib.error " + message
    except Exception as e:
        return f"{type(e).__name__} {e}"
    return "returned " + result


def decompress_in_pieces(data, size):
    d = zlib.decompressobj()
    for p in pieces(data, size):
        d.decompress(p)
    return f"eof={d.eof}"


def truncated_then_flush(data):
    d = zlib.decompressobj()
    d.decompress(data)
    d.flush()
    return f"eof={d.eof}"


def trailing_data(compressed, original):
    d = zlib.decompressobj()
    out = d.decompress(compressed + b"tail")
    out += d.decompress(b"more")
    return f"same={out == original} eof={d.eof} unused={d.unused_data!r}"


def damaged(data, positions):
    out = bytearray(data)
    for p in positions:
        out[p] ^= 0xA5
    return bytes(out)


def errors():
    text = payloads()["text"][:60000]
    c = zlib.compress(text, 6)
    g = gzip.compress(text)
    middle = len(c) // 2
    cases = [
        ("whole stream", lambda: f"same={zlib.decompress(c) == text}"),
        ("empty input", lambda: zlib.decompress(b"")),
        ("first two bytes", lambda: zlib.decompress(c[:2])),
        ("first half", lambda: zlib.decompress(c[:middle])),
        ("all but the last byte", lambda: zlib.decompress(c[:-1])),
        ("first half, then flush", lambda: truncated_then_flush(c[:middle])),
        ("bytes damaged in the middle", lambda: zlib.decompress(damaged(c, range(middle, middle + 40, 3)))),
        ("bytes damaged in the middle, fed in pieces of 5",
         lambda: decompress_in_pieces(damaged(c, range(middle, middle + 40, 3)), 5)),
        ("checksum damaged", lambda: zlib.decompress(damaged(c, [len(c) - 1]))),
        ("data after the end, and more after that", lambda: trailing_data(c, text)),
        ("gzip member cut short", lambda: gzip.decompress(g[:-20])),
    ]
    for name, run in cases:
        print(f"{name}: {outcome(run)}")
    return 0


def main():
    command = sys.argv[1]
    if command == "write":
        return write(sys.argv[2])
    if command == "read":
        return read(sys.argv[2], sys.argv[3:])
    if command == "errors":
        return errors()
    sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    sys.exit(main())
