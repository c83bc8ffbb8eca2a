"""No memory kept over many calls: Python objects (tracemalloc) and the process (RSS)."""
import io
import os
import tracemalloc

import pytest

import klex.gzip as kg
import klex.quor as q
import klex.zlib as kz


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def round_trips(data, bad, lzma2):
    frame = kz.compress(data)
    assert kz.decompress(frame) == data
    co = kz.compressobj(3, workers=2)
    do = kz.decompressobj()
    assert do.decompress(co.compress(data) + co.flush()) == data
    assert q.decompress(q.compress(data, -3)) == data
    assert kg.decompress(kg.compress(data, format="gzip")) == data
    with kg.GzipFile(fileobj=io.BytesIO(kg.compress(data))) as f:
        assert f.read() == data
    for call in (kz.decompress, q.decompress, kg.decompress):
        try:
            call(bad)
        except (kz.error, EOFError):
            pass
    kz.compressobj().compress(data)  # dropped unfinished
    kz.decompressobj().decompress(frame[:100])
    co = kz.compressobj()
    co.compress(data[:1000])
    co.copy().compress(data)  # a copy holding input back, dropped
    do = kz.decompressobj()
    head = do.decompress(frame[:1000])
    assert head + do.copy().decompress(frame[1000:]) == data
    do = kz.decompressobj()
    do.decompress(lzma2, 100)
    with pytest.raises(kz.error):
        do.copy()  # refused: the LZMA2 frame has begun


def test_many_calls_keep_no_memory(text):
    data = text[:50_000]
    bad = kz.compress(data)[:-5]
    lzma2 = kz.compress(data, 10)
    for _ in range(50):
        round_trips(data, bad, lzma2)
    tracemalloc.start()
    before_rss = rss_kib()
    snap = tracemalloc.take_snapshot()
    for _ in range(400):
        round_trips(data, bad, lzma2)
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    assert grown < 256 * 1024
    assert rss_kib() - before_rss < 16 * 1024
