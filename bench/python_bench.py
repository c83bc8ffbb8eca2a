#!/usr/bin/env python3
"""klex.zlib, klex.gzip against the standard zlib and gzip modules, measured in the same run.

    python3 bench/python_bench.py CORPUS_DIR [--rounds N] [--threads N]

Needs the klex package installed (python/README.md). Prints a Markdown table: for each case,
the standard module's speed and klex's as a ratio to it (above 1: klex is faster), and the
ratio of compressed sizes (klex's over the standard module's). Every figure is the best of
--rounds runs, the two sides alternating.
- whole files: the corpus's files one by one (summed) and all of them joined, at the modules'
  default levels (zlib 6, gzip 9), compress and decompress of each side's own output;
- 1 KiB messages: the corpus cut into 1 KiB pieces, one call (or one stream, one GzipFile)
  per piece: the time of each;
- files on threads: the joined corpus repeated to about 64 MB, written and read back through
  klex.gzip.open(..., threads=N) and gzip.open.
"""
import argparse
import gzip
import io
import os
import sys
import tempfile
import time
import zlib

import klex.gzip
import klex.zlib


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def pair(std_fn, klex_fn, rounds):
    """Best times of both, measured alternately so that both see the same machine."""
    s, k = [], []
    for _ in range(rounds):
        s.append(best(std_fn, 1))
        k.append(best(klex_fn, 1))
    return min(s), min(k)


def load(corpus):
    files = []
    for name in sorted(os.listdir(corpus)):
        path = os.path.join(corpus, name)
        if os.path.isfile(path) and not name.endswith(".md"):
            with open(path, "rb") as f:
                files.append(f.read())
    if not files:
        sys.exit(f"no files in {corpus}")
    return files


def row(rows, case, nbytes, std_t, klex_t, std_size=None, klex_size=None):
    mbs = nbytes / std_t / 1e6
    size = f"{klex_size / std_size:.3f}" if std_size else "-"
    rows.append(f"| {case} | {mbs:,.1f} MB/s | {std_t / klex_t:.2f}x | {size} |")


def whole_files(files, rounds, rows):
    joined = b"".join(files)
    total = sum(len(f) for f in files)
    cases = [
        ("zlib", zlib.compress, zlib.decompress, klex.zlib.compress, klex.zlib.decompress),
        ("gzip", gzip.compress, gzip.decompress, klex.gzip.compress, klex.gzip.decompress),
    ]
    for name, s_comp, s_dec, k_comp, k_dec in cases:
        for label, inputs, nbytes in (("files", files, total), ("joined", [joined], len(joined))):
            s_out = [s_comp(d) for d in inputs]
            k_out = [k_comp(d) for d in inputs]
            assert all(k_dec(c) == d for c, d in zip(k_out, inputs))
            st, kt = pair(lambda: [s_comp(d) for d in inputs],
                          lambda: [k_comp(d) for d in inputs], rounds)
            row(rows, f"{name}.compress, {label}", nbytes, st, kt,
                sum(map(len, s_out)), sum(map(len, k_out)))
            st, kt = pair(lambda: [s_dec(c) for c in s_out],
                          lambda: [k_dec(c) for c in k_out], rounds)
            row(rows, f"{name}.decompress, {label}", nbytes, st, kt)


def small_messages(files, rounds, rows):
    joined = b"".join(files)
    msgs = [joined[i:i + 1024] for i in range(0, len(joined) - 1024, 1024)][:4000]
    nbytes = sum(map(len, msgs))
    s_out = [zlib.compress(m) for m in msgs]
    k_out = [klex.zlib.compress(m) for m in msgs]
    st, kt = pair(lambda: [zlib.compress(m) for m in msgs],
                  lambda: [klex.zlib.compress(m) for m in msgs], rounds)
    row(rows, f"zlib.compress, 1 KiB messages ({st / len(msgs) * 1e6:.1f} us vs "
              f"{kt / len(msgs) * 1e6:.1f} us a call)", nbytes, st, kt,
        sum(map(len, s_out)), sum(map(len, k_out)))
    st, kt = pair(lambda: [zlib.decompress(c) for c in s_out],
                  lambda: [klex.zlib.decompress(c) for c in k_out], rounds)
    row(rows, f"zlib.decompress, 1 KiB messages ({st / len(msgs) * 1e6:.1f} us vs "
              f"{kt / len(msgs) * 1e6:.1f} us a call)", nbytes, st, kt)
    def stream(mod, m):
        co = mod.compressobj()
        return co.compress(m) + co.flush()

    st, kt = pair(lambda: [stream(zlib, m) for m in msgs],
                  lambda: [stream(klex.zlib, m) for m in msgs], rounds)
    row(rows, f"zlib.compressobj, a stream a message ({st / len(msgs) * 1e6:.1f} us vs "
              f"{kt / len(msgs) * 1e6:.1f} us)", nbytes, st, kt)

    def small_file(mod, m):
        with mod.GzipFile(fileobj=io.BytesIO(), mode="wb") as f:
            f.write(m)

    st, kt = pair(lambda: [small_file(gzip, m) for m in msgs],
                  lambda: [small_file(klex.gzip, m) for m in msgs], rounds)
    row(rows, f"gzip.GzipFile, a file a message ({st / len(msgs) * 1e6:.1f} us vs "
              f"{kt / len(msgs) * 1e6:.1f} us)", nbytes, st, kt)
    s_gz = [gzip.compress(m) for m in msgs]
    k_gz = [klex.gzip.compress(m) for m in msgs]
    st, kt = pair(lambda: [gzip.compress(m) for m in msgs],
                  lambda: [klex.gzip.compress(m) for m in msgs], rounds)
    row(rows, "gzip.compress, 1 KiB messages", nbytes, st, kt,
        sum(map(len, s_gz)), sum(map(len, k_gz)))
    st, kt = pair(lambda: [gzip.decompress(c) for c in s_gz],
                  lambda: [klex.gzip.decompress(c) for c in k_gz], rounds)
    row(rows, "gzip.decompress, 1 KiB messages", nbytes, st, kt)


def threaded_files(files, rounds, threads, rows):
    joined = b"".join(files)
    data = joined * max(1, (64 << 20) // len(joined))
    chunk = 1 << 20
    with tempfile.TemporaryDirectory() as tmp:
        s_path, k_path = os.path.join(tmp, "s.gz"), os.path.join(tmp, "k.quor")

        def write(opener, path, **kw):
            with opener(path, "wb", **kw) as f:
                for i in range(0, len(data), chunk):
                    f.write(data[i:i + chunk])

        def read(opener, path, **kw):
            with opener(path, "rb", **kw) as f:
                while f.read(chunk):
                    pass

        st, kt = pair(lambda: write(gzip.open, s_path, compresslevel=6),
                      lambda: write(klex.gzip.open, k_path, compresslevel=6, threads=threads),
                      rounds)
        row(rows, f"gzip.open write, level 6, {threads} threads, {len(data) >> 20} MB",
            len(data), st, kt, os.path.getsize(s_path), os.path.getsize(k_path))
        with klex.gzip.open(k_path, threads=threads) as f:
            assert f.read() == data
        st, kt = pair(lambda: read(gzip.open, s_path),
                      lambda: read(klex.gzip.open, k_path, threads=threads), rounds)
        row(rows, f"gzip.open read, {threads} threads", len(data), st, kt)
        st, kt = pair(lambda: read(gzip.open, s_path), lambda: read(klex.gzip.open, k_path),
                      rounds)
        row(rows, "gzip.open read, the caller's thread", len(data), st, kt)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    files = load(args.corpus)
    rows = ["| case | standard module | klex speed | klex size / standard size |",
            "|---|---:|---:|---:|"]
    whole_files(files, args.rounds, rows)
    small_messages(files, args.rounds, rows)
    threaded_files(files, max(1, args.rounds // 2), args.threads, rows)
    print(f"Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION}, "
          f"{len(files)} files, {sum(map(len, files)):,} bytes, {os.cpu_count()} processors")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
